/*
 * Runs quote over a table of inputs and compares the whole result: short escapes, hex and Unicode
 * escapes, invalid UTF-8 and text kept as it is.
 */
#include "vorlane/core/quote.hpp"

#include <gtest/gtest.h>

namespace vorlane {
namespace {

TEST(Quote, EscapesLikeTheMessageFormat) {
  struct Case { std::string in, want; };
  // The explicit length 3 keeps the input that begins with a zero byte whole, and 0xff is split
  // from the a because a hex escape would swallow that letter.
  const Case cases[] = {
      {"", R"("")"},
      {"abc def", R"("abc def")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"h\xc3\xa9llo \xe2\x82\xac", "\"h\xc3\xa9llo \xe2\x82\xac\""},  // é and € stay
      {"\xff" "a", R"("\xffa")"},                                       // invalid byte
      {"\xc2\xa0", R"("\u00a0")"},                                      // no-break space
      {"\xe2\x80\x8b", R"("\u200b")"},                                  // zero width space
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},                          // language tag
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vorlane
