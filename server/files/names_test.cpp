/*
 * Checks name cleaning, header decoding, download headers and error replies, mostly with tables of
 * inputs and the exact bytes wanted. Non-ASCII text is written as hexadecimal escapes, and a
 * literal is split where the next letter would read as another hex digit, as in "b\x1f" "c". Rows
 * with an embedded NUL carry the s suffix, since a plain literal would end there when converted to
 * std::string.
 */
#include "files/names.hpp"

#include <gtest/gtest.h>

#include "files/mediatype.hpp"
#include "files/replies.hpp"

namespace vorlane::files {
namespace {
using namespace std::string_literals;

// Rows run from plain paths through dropped characters to the length limit. ". name ." shows the
// order of trimming: dots first, leaving " name ", then the spaces. The last row is the exact fit,
// 196 + 4 = 200 bytes, and stays whole, while 198 + 4 = 202 loses the entire four-byte character.
TEST(SanitizeNameTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"photo.png", "photo.png"},
      {"a/b/c.txt", "c.txt"},
      {"C:\\Users\\me\\x.png", "x.png"},
      {"../../etc/passwd", "passwd"},
      {"dir/say \"hi\".txt", "say hi.txt"},
      {"dir/", "file"},
      {"", "file"},
      {"...", "file"},
      {" .. ", "file"},
      {". . .", "file"},
      {".hidden", "hidden"},
      {". name .", "name"},
      {"  spaced.txt \t", "spaced.txt"},
      {"\xe3\x80\x80wide\xc2\xa0", "wide"},                                  // ideographic space, no-break space
      {"a\x00" "b\x1f" "c\x7f" "d\xc2\x85" "e\xc2\x9f.txt"s, "abcde.txt"},   // C0, DEL, C1
      {"tab\there\nline\r.txt", "tabhereline.txt"},
      {"a\xc2\xad" "b\xe2\x80\x8b" "c\xe2\x80\x8f" "d\xef\xbb\xbf.txt", "abcd.txt"},  // soft hyphen, ZWSP, RLM, BOM
      {"invoice\xe2\x80\xae" "fdp.exe", "invoicefdp.exe"},                     // right-to-left override
      {"x\xe2\x80\xa8y\xe2\x80\xa9z", "xyz"},                                  // line and paragraph separators
      {"a\xff" "b\xc3.txt", "ab.txt"},                                         // invalid UTF-8
      {"\xed\xa0\x80surrogate", "surrogate"},                                  // encoded surrogate
      {"\xc0\xaf" "overlong", "overlong"},
      {"\xef\xbf\xbd" "replacement", "replacement"},
      {"\xe6\x97\xa5\xe6\x9c\xac.png", "\xe6\x97\xa5\xe6\x9c\xac.png"},        // CJK kept
      {"\xf0\x9f\x98\x80.gif", "\xf0\x9f\x98\x80.gif"},                        // emoji kept
      {"\xe2\x80\x8b\xe2\x80\x8b", "file"},
      {std::string(250, 'a'), std::string(200, 'a')},
      {std::string(199, 'a') + "\xc3\xa9", std::string(199, 'a')},            // never cut inside a character
      {std::string(198, 'a') + "\xf0\x9f\x98\x80", std::string(198, 'a')},
      {std::string(196, 'a') + "\xf0\x9f\x98\x80", std::string(196, 'a') + "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeName(c.in), c.want) << ::testing::PrintToString(c.in);
}

// A failed escape returns the whole header undecoded: in "50%2.txt" the "." after "2" is no hex
// digit, and a lone "%" has nothing after it.
TEST(DecodeXFilenameTest, PercentDecodingLikeAPathSegment) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"caf%C3%A9.txt", "caf\xc3\xa9.txt"},
      {"a+b%20c", "a+b c"},        // "+" is not a space in a path segment
      {"%2e%2E%2Fetc", "../etc"},  // decoded; SanitizeName deals with the slash
      {"100%.txt", "100%.txt"},    // a bad escape keeps the name as sent
      {"50%2.txt", "50%2.txt"},
      {"%zz", "%zz"},
      {"%", "%"},
      {"%00x", "\0x"s},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeXFilename(c.in), c.want) << c.in;
}

// The type alone picks inline or attachment, so image/bmp is attached although it is an image. The
// name alone picks the form: spaces and parentheses need quotes, a backslash inside quotes is
// doubled, and non-ASCII goes to filename*.
TEST(DownloadHeadersTest, DispositionByTypeAndNameForm) {
  struct Case {
    std::string_view type, name, want;
  } cases[] = {
      {"image/png", "a.png", "inline; filename=a.png"},
      {"image/jpeg", "a.jpg", "inline; filename=a.jpg"},
      {"image/gif", "a.gif", "inline; filename=a.gif"},
      {"image/webp", "a.webp", "inline; filename=a.webp"},
      {"image/bmp", "a.bmp", "attachment; filename=a.bmp"},
      {"text/html; charset=utf-8", "page.html", "attachment; filename=page.html"},
      {"application/octet-stream", "my file (1).png", "attachment; filename=\"my file (1).png\""},
      {"application/octet-stream", "back\\slash", "attachment; filename=\"back\\\\slash\""},
      {"image/png", "\xc3\xa9t\xc3\xa9 1.png", "inline; filename*=utf-8''%C3%A9t%C3%A9%201.png"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ContentDisposition(c.type, c.name), c.want) << c.name;
  }
  // Token characters that RFC 2231 must escape are left alone in a plain value.
  EXPECT_EQ(ContentDisposition("application/pdf", "it's_100%*.pdf"), "attachment; filename=it's_100%*.pdf");
}

// Formats each name and parses it back, which must give the same bytes. Some, such as the ones
// with a double quote or a tab, could not come out of SanitizeName; the header must carry them all
// the same.
TEST(DownloadHeadersTest, EveryStoredNameSurvivesTheHeader) {
  const std::string names[] = {
      "a.png", "with space.txt", "quote\\\"d", "semi;colon=eq", "caf\xc3\xa9.txt", "\xe6\x97\xa5\xe6\x9c\xac",
      "it's 100% *fine*", "tab\tinside", "(paren) [bracket] {brace}",
  };
  for (const auto& name : names) {
    const std::string value = ContentDisposition("text/plain; charset=utf-8", name);
    EXPECT_EQ(value.find_first_of("\r\n"), std::string::npos);
    auto parsed = ParseMediaType(value);
    // ASSERT leaves the test on failure, so parsed is not dereferenced when empty.
    ASSERT_TRUE(parsed) << value;
    EXPECT_EQ(parsed->type, "attachment");
    EXPECT_EQ(parsed->params["filename"], name) << value;
  }
}

TEST(DownloadHeadersTest, FullSet) {
  const Headers want = {
      {"Content-Type", "image/webp"},
      {"Content-Disposition", "inline; filename=cat.webp"},
      {"X-Content-Type-Options", "nosniff"},
      {"Content-Security-Policy", "default-src 'none'; sandbox"},
      {"Cache-Control", "private, max-age=31536000, immutable"},
  };
  EXPECT_EQ(DownloadHeaders("image/webp", "cat.webp"), want);
  // Reads the disposition by position, second in the list above.
  EXPECT_EQ(DownloadHeaders("text/plain; charset=utf-8", "cat.webp")[1].second, "attachment; filename=cat.webp");
}

TEST(ErrorReplyTest, BodyHeadersAndRetryAfter) {
  EXPECT_EQ(ErrorBody(reply::kFileFieldMissing), "multipart field \"file\" missing\n");
  const Headers want = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  EXPECT_EQ(ErrorHeaders(), want);
  using namespace std::chrono_literals;
  // The four values fit whole seconds rounded down plus one, never below 1: 1999 ms gives 1 + 1 =
  // 2, 0 s gives 1, and a negative wait also gives 1.
  EXPECT_EQ(RetryAfterSeconds(2s), 3);
  EXPECT_EQ(RetryAfterSeconds(1999ms), 2);
  EXPECT_EQ(RetryAfterSeconds(0s), 1);
  EXPECT_EQ(RetryAfterSeconds(-5s), 1);
}

}  // namespace
}  // namespace vorlane::files
