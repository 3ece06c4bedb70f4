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
  EXPECT_EQ(RuneCount("\xff\xfe"), 2u);
}

}  // namespace
}  // namespace vorlane
