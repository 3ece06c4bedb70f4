/*
 * Pins the exact results of the text helpers for blanks, multi-byte characters, invalid UTF-8 and
 * durations around the unit boundaries.
 */
#include "vorlane/core/text.hpp"

#include <gtest/gtest.h>

namespace vorlane {
namespace {

TEST(Text, TrimSpaceIsUnicodeAware) {
  EXPECT_EQ(TrimSpace("  a b\t\n"), "a b");
  EXPECT_EQ(TrimSpace("\xc2\xa0x\xe3\x80\x80"), "x");  // no-break space, ideographic space
  EXPECT_EQ(TrimSpace(" \t "), "");
  EXPECT_EQ(TrimSpace("\xff "), "\xff");  // invalid UTF-8 is kept
}

TEST(Text, RuneCount) {
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("h\xc3\xa9llo"), 5u);
  EXPECT_EQ(RuneCount("\xf0\x9f\x98\x80"), 1u);
  // Neither byte can start a UTF-8 sequence, so each counts as one.
  EXPECT_EQ(RuneCount("\xff\xfe"), 2u);
}

}  // namespace
}  // namespace vorlane

namespace vorlane {
namespace {

TEST(Text, FormatDuration) {
  using std::chrono::milliseconds;
  // 10001 shows that leading zeros of the fraction stay, 10500 that trailing ones go, and 3600000
  // that zero minutes and seconds are still written.
  const struct { int64_t ms; const char* want; } cases[] = {
      {0, "0s"}, {5, "5ms"}, {999, "999ms"}, {1000, "1s"}, {10001, "10.001s"}, {10500, "10.5s"},
      {60000, "1m0s"}, {90500, "1m30.5s"}, {3723000, "1h2m3s"}, {3600000, "1h0m0s"}, {-5, "-5ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(milliseconds(c.ms)), c.want) << c.ms;
}

}  // namespace
}  // namespace vorlane
