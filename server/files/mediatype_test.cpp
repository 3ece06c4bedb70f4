/*
 * Runs tables of header values through the parser, and type and parameter lists through the
 * formatter. The accepted table compares the whole result, the refused one only that parsing
 * fails, and the formatter checks compare exact text.
 */
#include "files/mediatype.hpp"

#include <gtest/gtest.h>

namespace vorlane::files {
namespace {

using Params = std::map<std::string, std::string>;

// The parameters are compared as a complete map, so a starred name such as filename*0 left in the
// result would fail its case as well.
TEST(ParseMediaTypeTest, Accepted) {
  struct Case {
    std::string_view in;
    std::string type;
    Params params;
  } cases[] = {
      {"text/plain", "text/plain", {}},
      {"  Multipart/Form-Data ; Boundary=abc", "multipart/form-data", {{"boundary", "abc"}}},
      {"form-data; name=\"file\"; filename=\"a b.png\"", "form-data", {{"name", "file"}, {"filename", "a b.png"}}},
      {"form-data;name=file;filename=x.txt;", "form-data", {{"name", "file"}, {"filename", "x.txt"}}},
      {"form-data; filename=\"q\\\"uote\"", "form-data", {{"filename", "q\"uote"}}},
      {"form-data; filename=\"C:\\dir\\a.txt\"", "form-data", {{"filename", "C:\\dir\\a.txt"}}},  // raw backslashes
      {"form-data; filename=\"\"", "form-data", {{"filename", ""}}},
      {"attachment; filename*=UTF-8''%e2%82%ac%20rates", "attachment", {{"filename", "\xe2\x82\xac rates"}}},
      {"attachment; filename*=us-ascii'en'a%20b", "attachment", {{"filename", "a b"}}},
      // The extended form wins over the plain one.
      {"attachment; filename=plain.txt; filename*=utf-8''fancy.txt", "attachment", {{"filename", "fancy.txt"}}},
      // An unknown character set leaves only the plain form.
      {"attachment; filename=plain.txt; filename*=koi8-r''x", "attachment", {{"filename", "plain.txt"}}},
      // Continuations, plain and encoded.
      {"attachment; filename*0=\"long \"; filename*1=name.txt", "attachment", {{"filename", "long name.txt"}}},
      {"attachment; filename*0*=utf-8''%C3%A9; filename*1*=%C3%A9; filename*2=.txt", "attachment",
       {{"filename", "\xc3\xa9\xc3\xa9.txt"}}},
      {"attachment; filename*0=a; filename*2=c", "attachment", {{"filename", "a"}}},  // a gap ends the value
  };
  for (const auto& c : cases) {
    auto got = ParseMediaType(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().text();
    EXPECT_EQ(got->type, c.type) << c.in;
    EXPECT_EQ(got->params, c.params) << c.in;
  }
}

// Some inputs fail one step later than they seem to. In name=caf followed by raw UTF-8 the token
// ends at "caf", and the next pass finds a byte where a semicolon must stand; a=1 b=2 fails the
// same way at the b.
TEST(ParseMediaTypeTest, Refused) {
  for (std::string_view in : {
           "", ";", "text/", "/plain", "text/plain/x", "text plain", "form-data; name", "form-data; name=",
           "form-data; name=\"unterminated", "form-data; name=\"a\r\nb\"", "form-data; =x", "form-data; a=1; A=2",
           "form-data; name=caf\xc3\xa9", "form-data name=x", "form-data; a=1 b=2",
       }) {
    // The input is printed through PrintToString so that line breaks and raw bytes show up as
    // escapes in a failure message.
    EXPECT_FALSE(ParseMediaType(in)) << ::testing::PrintToString(std::string(in));
  }
}

TEST(FormatMediaTypeTest, ValuesInTheirForm) {
  EXPECT_EQ(FormatMediaType("Attachment", {{"filename", "a.txt"}}), "attachment; filename=a.txt");
  EXPECT_EQ(FormatMediaType("attachment", {{"filename", ""}}), "attachment; filename=\"\"");
  // A space is allowed inside quotes and stays as it is; only the quote and the backslash get a
  // backslash before them.
  EXPECT_EQ(FormatMediaType("attachment", {{"filename", "a\"b\\c d"}}), "attachment; filename=\"a\\\"b\\\\c d\"");
  EXPECT_EQ(FormatMediaType("attachment", {{"filename", "\xc3\xa9 *'%;.txt"}}),
            "attachment; filename*=utf-8''%C3%A9%20%2A%27%25%3B.txt");
  // CR and LF are ASCII but not printable, so this value takes the extended form although the rest
  // of it is plain.
  EXPECT_EQ(FormatMediaType("attachment", {{"filename", "a\r\nb"}}), "attachment; filename*=utf-8''a%0D%0Ab");
  EXPECT_EQ(FormatMediaType("text/plain", {{"charset", "utf-8"}, {"format", "flowed"}}),
            "text/plain; charset=utf-8; format=flowed");
  // Type and names are checked, not repaired: a space in either makes the whole result empty.
  EXPECT_EQ(FormatMediaType("bad type", {}), "");
  EXPECT_EQ(FormatMediaType("attachment", {{"bad name", "x"}}), "");
}

}  // namespace
}  // namespace vorlane::files
