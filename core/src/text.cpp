/*
 * Trims, counts and lower-cases text and formats durations. The UTF-8 functions walk the bytes
 * with ICU's U8_NEXT and U8_PREV, which give a negative code point for an invalid sequence.
 */
#include "vorlane/core/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vorlane {

std::string_view TrimSpace(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  int32_t begin = 0;
  while (begin < n) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(p, next, n, c);
    // An invalid byte counts as text, so trimming stops there and keeps it.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = n;
  // Going no further back than begin gives all-blank input an empty view.
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(p, 0, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return s.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

size_t RuneCount(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  size_t count = 0;
  for (int32_t i = 0; i < n; ++count) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // Resume one byte after the bad start, so FF FE counts as two.
    if (c < 0) i = start + 1;
  }
  return count;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace vorlane

namespace vorlane {

std::string FormatDuration(std::chrono::milliseconds d) {
  int64_t ms = d.count();
  std::string out;
  if (ms < 0) {
    out = "-";
    ms = -ms;
  }
  if (ms == 0) return "0s";
  if (ms < 1000) return out + std::to_string(ms) + "ms";
  const int64_t h = ms / 3600000, m = ms / 60000 % 60, s = ms / 1000 % 60, frac = ms % 1000;
  if (h > 0) out += std::to_string(h) + "h";
  // Once there are hours, minutes are written even at 0: 3600000 gives 1h0m0s.
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(s);
  if (frac > 0) {
    // Adding 1000 keeps leading zeros: 1 becomes 1001, then 001. As frac is above 0, the trimming
    // below stops at a nonzero digit.
    std::string f = std::to_string(frac + 1000).substr(1);  // three digits
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "s";
}

}  // namespace vorlane
