// Content sniffing: the media type of an upload is decided from its first bytes
// alone, following the WHATWG MIME Sniffing standard's rules for a resource of unknown
// type (scriptable types included), extended with its font patterns. What the client
// declared and the file's name play no part, so a file cannot present itself as an
// image it is not.
#pragma once

#include <cstddef>
#include <string_view>

namespace vorlane::files {

// How many leading bytes decide the type.
inline constexpr std::size_t kSniffLen = 512;

// The media type of content that begins with head (only the first kSniffLen bytes
// are looked at). Text types carry their character set ("text/plain;
// charset=utf-8"); anything unrecognised is "application/octet-stream".
std::string_view SniffContentType(std::string_view head);

}  // namespace vorlane::files
