// MIME header values with parameters: Content-Type ("multipart/form-data;
// boundary=...") and Content-Disposition ("form-data; name=\"file\";
// filename=\"a.png\""), read and written. Values may be tokens or quoted strings;
// RFC 2231 extended ("filename*=utf-8''%C3%A9") and continued ("filename*0=")
// parameters are decoded when reading and used when writing names that are not
// plain ASCII.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlane/core/error.hpp"

namespace vorlane::files {

struct MediaType {
  std::string type;                           // lower case: "multipart/form-data", "form-data"
  std::map<std::string, std::string> params;  // lower-case names, decoded values
};

// Parses "type/subtype" or a bare disposition type followed by "; name=value"
// parameters. A trailing ";" is tolerated; a duplicate or malformed parameter fails.
Result<MediaType> ParseMediaType(std::string_view value);

// The lower-case type of a header value, whatever its parameters look like: so that
// "multipart/form-data; broken" is still known to be a form (and refused as a
// malformed one) rather than taken for a raw body. Empty when the type itself is
// malformed.
std::string BaseMediaType(std::string_view value);

// Formats a media type or disposition with its parameters, in the order given: token
// values as they are, other ASCII values quoted, values with bytes outside printable
// ASCII in the RFC 2231 extended form (name*=utf-8''percent-encoded). Returns an
// empty string when type or a parameter name is not a valid token.
std::string FormatMediaType(std::string_view type,
                            const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace vorlane::files
