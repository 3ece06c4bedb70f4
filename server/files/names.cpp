/*
 * Turns a client's file name into one fit to store and later puts it into a download header. Names
 * are filtered one code point at a time with ICU's U8_NEXT, then trimmed and cut as views into the
 * filtered copy. Decoding a header does not clean the name: "%2Fa" becomes "/a", so SanitizeName
 * has to run after DecodeXFilename, not before.
 */
#include "files/names.hpp"

#include <algorithm>
#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "files/imagesize.hpp"
#include "files/mediatype.hpp"
#include "files/percent.hpp"

namespace vorlane::files {
namespace {

// U8_NEXT reports ill-formed bytes as a negative value, hence c < 0. U+2028 and U+2029 are
// separators, not format characters, so the category test alone would miss them.
bool dropped(UChar32 c) {
  return c < 0 || c == 0xfffd || c <= 0x1f || (c >= 0x7f && c <= 0x9f) || c == '"' ||
         c == 0x2028 || c == 0x2029 || u_charType(c) == U_FORMAT_CHAR;
}

// Decodes the code point that starts at s[i] (text known to be valid UTF-8).
UChar32 codePointAt(std::string_view s, std::size_t i, std::size_t& next) {
  int32_t at = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(s.data(), at, static_cast<int32_t>(s.size()), c);
  next = static_cast<std::size_t>(at);
  return c;
}

std::string_view trimWhiteSpace(std::string_view s) {
  while (!s.empty()) {
    std::size_t next;
    if (!u_isUWhiteSpace(codePointAt(s, 0, next))) break;
    s.remove_prefix(next);
  }
  // Steps back over continuation bytes (10xxxxxx) to the lead byte, so U+3000 goes as one
  // three-byte character.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    std::size_t next;
    if (!u_isUWhiteSpace(codePointAt(s, start, next))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

}  // namespace

std::string SanitizeName(std::string_view name) {
  if (const std::size_t slash = name.find_last_of("/\\"); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  // The UTF-8 decoder indexes with int32_t; no header comes near that length.
  if (name.size() > INT32_MAX) name = name.substr(0, INT32_MAX);

  std::string kept;
  kept.reserve(name.size());
  const auto size = static_cast<int32_t>(name.size());
  // U8_NEXT moves i past each sequence, so the loop has no increment.
  for (int32_t i = 0; i < size;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(name.data(), i, size, c);
    if (!dropped(c)) kept.append(name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }

  std::string_view s = kept;
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  // Dots go first: ". name ." becomes " name ", then "name".
  s = trimWhiteSpace(s);
  // Dots and spaces alone (" .. ", ". . .") survive the two trims in part; they are
  // no name.
  if (std::all_of(s.begin(), s.end(), [](char c) { return c == '.' || c == ' '; })) s = {};
  // Drops whole characters: 199 letters plus a two-byte one make 201 bytes and end as 199.
  while (s.size() > kMaxNameBytes) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    s.remove_suffix(s.size() - start);
  }
  return s.empty() ? std::string("file") : std::string(s);
}

std::string DecodeXFilename(std::string_view header) {
  if (header.find('%') == std::string_view::npos) return std::string(header);
  if (auto decoded = PercentDecode(header)) return std::move(*decoded);
  return std::string(header);
}

std::string ContentDisposition(std::string_view mediaType, std::string_view name) {
  return FormatMediaType(IsInlineImageType(mediaType) ? "inline" : "attachment",
                         {{"filename", std::string(name)}});
}

}  // namespace vorlane::files
