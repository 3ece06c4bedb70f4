// Client text through the nickname and text rules: nothing may crash, and what the
// rules accept must be a fixed point (cleaning it again changes nothing) within
// its limit, and valid UTF-8.
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hub/validate.hpp"
#include "vorlane/core/text.hpp"

namespace {

bool validUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorlane::hub;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto nick = cleanNick(text)) {
    check(validUTF8(*nick) && vorlane::RuneCount(*nick) <= MaxNickLen);
    check(cleanNick(*nick) == nick);
    (void)nickSkeleton(*nick);
  }
  if (auto line = cleanLine(text, 64)) {
    check(validUTF8(*line) && vorlane::RuneCount(*line) <= 64);
    check(cleanLine(*line, 64) == line);
  }
  if (auto multi = cleanMultiline(text, 200)) check(validUTF8(*multi) && cleanMultiline(*multi, 200) == multi);
  const std::string cut = truncate(text, 10);
  check(validUTF8(cut) && vorlane::RuneCount(cut) <= 10);
  (void)equalFold(text, cut);
  return 0;
}
