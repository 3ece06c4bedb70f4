// File names: what a client sends, what is stored, and how a stored name is given
// back in a download's Content-Disposition header.
#pragma once

#include <string>
#include <string_view>

namespace vorlane::files {

// The longest stored file name, in bytes.
inline constexpr std::size_t kMaxNameBytes = 200;

// The name as stored: the part after the last "/" or "\"; without invalid UTF-8,
// U+FFFD, control characters (C0, DEL and C1), double quotes, format characters
// (category Cf: soft hyphen, zero-width and bidirectional controls, BOM) and the
// line and paragraph separators; dots and then white space trimmed from both ends;
// cut to at most 200 bytes on a character boundary; "file" when nothing but dots and
// spaces is left.
std::string SanitizeName(std::string_view name);

// The name of a raw-body upload from its X-Filename header: percent-decoded like a
// URL path segment when it contains "%" ("+" stays "+"), and taken as it stands when
// that decoding fails.
std::string DecodeXFilename(std::string_view header);

// The Content-Disposition value for a stored file: "inline" for the image types shown
// inline, "attachment" for everything else, with the name as the filename parameter
// (a token as it is, other ASCII quoted, non-ASCII in the RFC 2231 extended form).
std::string ContentDisposition(std::string_view mediaType, std::string_view name);

}  // namespace vorlane::files
