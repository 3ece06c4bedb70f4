/*
 * Pins down the JSON text layer from both ends. The append functions add to a string the caller
 * owns, and Parse yields either a Node or an error. Most tests walk a table of inputs with the
 * exact bytes wanted, so a change of escaping, number format or nesting limit shows up as a
 * differing string. Two tests join the ends: plain strings are read back with Parse, and a parsed
 * tree goes out again through AppendNode.
 */
#include "json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vorlane::proto::json {
namespace {

// Starts from an empty string, so the result is exactly what AppendString added, quotes included.
std::string str(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

TEST(JsonWriter, StringEscapesLikeTheWireForm) {
  struct Case { std::string in, want; };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},                                             // DEL as it is
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},              // line/paragraph separators
      {"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a\xff" "b", R"("a\ufffdb")"},                                   // invalid byte
      {"\xe2\x82", R"("\ufffd\ufffd")"},                                // cut sequence: one per byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},                      // encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                                // overlong form
      {"\x1b[0m", R"("\u001b[0m")"},
  };
  for (const auto& c : cases) EXPECT_EQ(str(c.in), c.want) << c.in;
}

// Here <, > and & stay as they are, and so does U+2028, while quotes, backslashes and control
// characters are still escaped.
TEST(JsonWriter, PlainStringsEscapeOnlyWhatJsonRequires) {
  struct Case { std::string in, want; };
  const Case cases[] = {
      {"a<b>c&d", R"("a<b>c&d")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x1f", 2), R"("\u0000\u001f")"},
      {"\xe2\x80\xa8 h\xc3\xa9", "\"\xe2\x80\xa8 h\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendPlainString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
    // Reading the text back shows that the lighter escaping loses nothing. This works because
    // every input is valid UTF-8; Parse would replace invalid bytes.
    auto back = Parse(out);
    ASSERT_TRUE(back) << out;
    EXPECT_EQ(back->text, c.in);
  }
}

// The switch points are tested from both sides: 1e-6 is written out as 0.000001 but 9.99e-7 takes
// an exponent, and 1e20 has all its digits but 1e21 becomes 1e+21. Negative zero keeps its sign.
TEST(JsonWriter, DoublesAreShortestWithExponentOnlyAtTheExtremes) {
  struct Case { double in; std::string want; };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {12.34, "12.34"},
      {1.0 / 3, "0.3333333333333333"},
      {1e-6, "0.000001"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-1e100, "-1e+100"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendDouble(out, c.in).has_value());
    EXPECT_EQ(out, c.want);
  }
  // JSON has no form for NaN or the infinities, so the writer must report an error.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    std::string out;
    EXPECT_FALSE(AppendDouble(out, bad).has_value());
  }
}

// Nothing is merged or overwritten: the second "a" stays a member of its own, and "A" is a
// different key.
TEST(JsonParser, KeepsMembersInOrderWithDuplicates) {
  auto n = Parse(R"( {"a":1, "A":2, "a":3} )");
  ASSERT_TRUE(n) << n.error().text();
  ASSERT_EQ(n->kind, Node::Kind::Object);
  ASSERT_EQ(n->members.size(), 3u);
  EXPECT_EQ(n->members[0].key, "a");
  EXPECT_EQ(n->members[1].key, "A");
  EXPECT_EQ(n->members[2].key, "a");
  EXPECT_EQ(n->members[2].value.text, "3");
}

TEST(JsonParser, StringsBecomeValidUTF8) {
  struct Case { std::string in, want; };
  const Case cases[] = {
      {"\"a\xff" "b\"", "a\xef\xbf\xbd" "b"},
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},                // a pair is one character
      {R"("\ud83dx")", "\xef\xbf\xbdx"},                         // lone high surrogate
      {R"("\ude00")", "\xef\xbf\xbd"},                           // lone low surrogate
      {R"("\ud83d\u0041")", "\xef\xbf\xbd" "A"},                 // high then no low
      {R"("\\ud83d")", R"(\ud83d)"},                             // an escaped backslash
      {R"("\u003c\n")", "<\n"},
  };
  for (const auto& c : cases) {
    auto n = Parse(c.in);
    ASSERT_TRUE(n) << c.in << ": " << n.error().text();
    EXPECT_EQ(n->text, c.want) << c.in;
  }
  // Keys are repaired in the same way as string values.
  auto key = Parse("{\"k\xff\":1}");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->members[0].key, "k\xef\xbf\xbd");
}

// Numbers stay text in the tree, so no precision is lost before the target type is known:
// 18446744073709551616 is one more than 64 unsigned bits hold, and 1.50 keeps its zero.
TEST(JsonParser, KeepsNumbersAsWritten) {
  auto n = Parse(R"([0,-12,18446744073709551616,1.50,-2E+3])");
  ASSERT_TRUE(n);
  std::vector<std::string> got;
  for (const auto& item : n->items) got.push_back(item.text);
  EXPECT_EQ(got, (std::vector<std::string>{"0", "-12", "18446744073709551616", "1.50", "-2E+3"}));
}

TEST(JsonParser, RefusesMalformedText) {
  const std::string bad[] = {
      "", "{", "{\"a\":}", "{\"a\":1,}", "[1 2]", "{\"a\":1} x", "nul", "01", "+1", "1.",
      "'a'", "{a:1}", "// c\n1", "\"\x01\"", "\xef\xbb\xbf{}", "\"\\x\"", "[\\ud800]",
      std::string(33, '[') + std::string(33, ']'),
  };
  for (const auto& text : bad) EXPECT_FALSE(Parse(text).has_value()) << text;
  // 32 open arrays are the deepest text accepted; the last entry above has 33 and is refused.
  EXPECT_TRUE(Parse(std::string(32, '[') + std::string(32, ']')).has_value());
}

TEST(JsonWriter, NodeIsWrittenBackCompact) {
  auto n = Parse(" { \"a\" : [ 1 , 2.50 , true , null ] , \"b\" : { } , \"c\":\"<\" } ");
  ASSERT_TRUE(n);
  std::string out;
  AppendNode(out, *n);
  EXPECT_EQ(out, R"({"a":[1,2.50,true,null],"b":{},"c":"\u003c"})");
}

}  // namespace
}  // namespace vorlane::proto::json
