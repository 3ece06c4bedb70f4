/*
 * Feeds hand-built form bodies to the reader and compares what reaches the sink, the file name and
 * the kind of failure with what is expected. part builds the bodies around one fixed boundary, and
 * run cuts them into pieces and folds the results of Feed and Finish into an Outcome. The main
 * table repeats its bodies at several piece sizes, because a network read may split a boundary, a
 * header or a line end at any byte. The remaining tests use larger or special input: header
 * limits, bounded memory, repeated calls after a failure, and opening a reader from a
 * Content-Type.
 */
#include "files/multipart.hpp"

#include <gtest/gtest.h>

namespace vorlane::files {
namespace {
using namespace std::string_literals;

// Equality covers all four fields. A successful run leaves kind at its default, which is why
// found() also names kFieldMissing although nothing is missing.
struct Outcome {
  bool ok = false;
  MultipartError::Kind kind = MultipartError::kFieldMissing;
  std::string data;
  std::string name;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Lets a failed comparison print the outcome readably, with CR, LF and NUL in the data shown as
// escapes.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << (o.ok ? "ok" : o.kind == MultipartError::kInterrupted ? "interrupted" : "field missing")
            << " data=" << ::testing::PrintToString(o.data) << " name=" << ::testing::PrintToString(o.name);
}

// Feeds body in pieces of the given size, the way a network read would deliver it.
Outcome run(std::string_view body, std::size_t piece, MultipartLimits limits = {}) {
  MultipartReader r("BOUNDARY", "file", limits);
  Outcome out;
  bool done = false;
  // Feeding stops once the field is complete, as a server would stop reading. An empty body feeds
  // nothing at all, so the verdict comes from Finish alone.
  for (std::size_t at = 0; at < body.size() && !done; at += piece) {
    auto fed = r.Feed(body.substr(at, piece), [&](std::string_view d) { out.data += d; });
    if (!fed) {
      // Returns before the name is read, so a failed Feed gives an empty name, as missing()
      // expects.
      out.kind = fed.error().kind;
      return out;
    }
    done = *fed;
  }
  // Finish tells a complete field from a body that merely stopped: inside the field's data it
  // reports an interruption, before the field a missing one.
  auto end = r.Finish();
  out.ok = end.has_value();
  if (!end) out.kind = end.error().kind;
  out.name = r.FileName();
  return out;
}

// The CRLF at the end belongs to the next delimiter, not to the data: part(kFile, "hello") +
// kClose delivers "hello" without a line end. Lines in extraHeaders must each bring their own
// CRLF, since the blank line follows directly.
std::string part(std::string_view disposition, std::string_view data, std::string_view extraHeaders = "") {
  return "--BOUNDARY\r\nContent-Disposition: "s + std::string(disposition) + "\r\n" + std::string(extraHeaders) +
         "\r\n" + std::string(data) + "\r\n";
}
const std::string kClose = "--BOUNDARY--\r\n";
const std::string kFile = "form-data; name=\"file\"; filename=\"a.txt\"";
const std::string kCaption = "form-data; name=\"caption\"";

Outcome found(std::string data, std::string name = "a.txt") { return {true, MultipartError::kFieldMissing, data, name}; }
Outcome missing() { return {false, MultipartError::kFieldMissing, "", ""}; }
Outcome interrupted(std::string dataSoFar) { return {false, MultipartError::kInterrupted, dataSoFar, ""}; }

TEST(MultipartTest, EdgeCasesInEveryPieceSize) {
  // The inner part also calls itself "file". If the reader looked inside nested parts, it would
  // deliver "inner" instead of the whole text.
  const std::string nested =
      "--INNER\r\nContent-Disposition: form-data; name=\"file\"; filename=\"inner.txt\"\r\n\r\ninner\r\n--INNER--";
  struct Case {
    const char* what;
    std::string body;
    Outcome want;
  } cases[] = {
      {"one file part", part(kFile, "hello") + kClose, found("hello")},
      {"empty file", part(kFile, "") + kClose, found("")},
      {"binary data with CR LF and NUL", part(kFile, "a\r\n\0b\r\r\n\n"s) + kClose, found("a\r\n\0b\r\r\n\n"s)},
      {"fields before the file", part(kCaption, "hi") + part(kCaption, "") + part(kFile, "x") + kClose, found("x")},
      {"preamble before the first boundary", "ignored text\r\n--BOUNDARY is mentioned\r\n" + part(kFile, "x") + kClose,
       found("x")},
      {"boundary text inside the data",
       part(kFile, "a\r\n--BOUNDARYX b--BOUNDARY\r\n\r\n--BOUNDAR\r\n-") + kClose,
       found("a\r\n--BOUNDARYX b--BOUNDARY\r\n\r\n--BOUNDAR\r\n-")},
      {"preamble lines that only look like boundaries", "--BOUNDARY\n--BOUNDARYX\r\n\n--BOUNDARY \rx\n--BOUNDARY\r\n" +
           std::string("Content-Disposition: ") + kFile + "\r\n\r\nx\r\n" + kClose,
       found("x")},
      {"delimiter followed by padding", "--BOUNDARY \t\r\nContent-Disposition: " + kFile + "\r\n\r\nx\r\n--BOUNDARY \r\n",
       found("x")},
      {"rest of the body after the file is not read", part(kFile, "x") + "--BOUNDARY\r\ngarbage without end",
       found("x")},
      {"file part without a file name", part("form-data; name=\"file\"", "x") + kClose, found("x", "")},
      {"extended file name", part("form-data; name=\"file\"; filename*=UTF-8''%C3%A9t%C3%A9.png", "x") + kClose,
       found("x", "\xc3\xa9t\xc3\xa9.png")},
      {"raw UTF-8 and a Windows path in the file name",
       part("form-data; name=\"file\"; filename=\"C:\\dir\\caf\xc3\xa9.txt\"", "x") + kClose,
       found("x", "C:\\dir\\caf\xc3\xa9.txt")},
      {"folded header and other headers", "--BOUNDARY\r\nContent-Type: text/plain\r\nContent-Disposition: form-data;\r\n name=\"file\"\r\n\r\nx\r\n--BOUNDARY--",
       found("x", "")},
      {"part without headers is skipped", "--BOUNDARY\r\n\r\nanonymous\r\n" + part(kFile, "x") + kClose, found("x")},
      {"nested multipart named file is opaque data",
       part("form-data; name=\"file\"; filename=\"a.txt\"", nested, "Content-Type: multipart/mixed; boundary=INNER\r\n") +
           kClose,
       found(nested)},
      // Refusals before the field: the field is missing.
      {"no field named file", part(kCaption, "x") + kClose, missing()},
      {"field names are case-sensitive", part("form-data; name=\"File\"", "x") + kClose, missing()},
      {"not a form-data disposition", part("attachment; name=\"file\"", "x") + kClose, missing()},
      {"broken disposition", part("form-data; name=\"file", "x") + kClose, missing()},
      {"inner part of a nested multipart is not a field", part("form-data; name=\"files\"", nested) + kClose,
       missing()},
      {"body closed before the file", part(kCaption, "x") + kClose + part(kFile, "x"), missing()},
      {"no boundary at all", "just some text", missing()},
      {"empty body", "", missing()},
      {"truncated in the part header", "--BOUNDARY\r\nContent-Disposition: form-da", missing()},
      {"truncated after the boundary", "--BOUNDARY", missing()},
      {"header line without colon", "--BOUNDARY\r\nbroken header\r\n\r\nx\r\n" + kClose, missing()},
      {"garbage on a boundary line between parts", part(kCaption, "x") + "--BOUNDARY junk\r\n" + part(kFile, "y"),
       missing()},
      // The body ends inside the file's data.
      {"truncated in the file data", "--BOUNDARY\r\nContent-Disposition: " + kFile + "\r\n\r\nhello\r\n--BOUND",
       interrupted("hello")},
      {"truncated inside the closing delimiter", part(kFile, "hello") + "--BOUNDARY-", interrupted("hello")},
      {"no closing delimiter", "--BOUNDARY\r\nContent-Disposition: " + kFile + "\r\n\r\nhello", interrupted("hel")},
  };
  for (const auto& c : cases) {
    // Size 1 splits each CRLF and each boundary; 100000 is larger than any body in the table, so
    // that run delivers it in a single call.
    for (std::size_t piece : {1, 2, 3, 5, 8, 13, 64, 100000}) {
      Outcome got = run(c.body, piece);
      // An interrupted run may already know its file name from the part header, while the expected
      // outcomes of failures carry none.
      if (!c.want.ok) got.name.clear();
      // What reached the sink before an interruption depends on where the pieces
      // fell; it must always be a prefix of the data.
      if (!c.want.ok && c.want.kind == MultipartError::kInterrupted) {
        // The delimiter has 12 bytes, so the reader holds back the last 11 when it finds no full
        // one. Of "hello", CRLF and "--BOUND", 14 bytes together, only "hel" is handed on, which
        // is a prefix of the expected "hello".
        EXPECT_TRUE(c.want.data.starts_with(got.data) || got.data.starts_with(c.want.data))
            << c.what << " piece " << piece << ": " << got;
        // The data has been judged above; copying the expected value leaves the comparison below
        // to check the other fields.
        got.data = c.want.data;
      }
      EXPECT_EQ(got, c.want) << c.what << " (piece " << piece << ")";
    }
  }
}

TEST(MultipartTest, HeaderLimit) {
  const std::string longHeader = "X-Long: " + std::string(200, 'a') + "\r\n";
  const std::string body = part(kFile, "x", longHeader) + kClose;
  EXPECT_EQ(run(body, 7, {.maxHeaderBytes = 150, .maxPadding = 256}), missing());
  EXPECT_EQ(run(body, 7, {.maxHeaderBytes = 400, .maxPadding = 256}), found("x"));

  // A header that never ends is refused once past the limit, not collected forever.
  MultipartReader r("BOUNDARY", "file", {.maxHeaderBytes = 1024, .maxPadding = 256});
  // Opens a part and starts a header; the later pieces add 100 bytes each without a line end. The
  // reader holds 3, 103, 203 and so on, and refuses at 1103, the first size above 1024 + 4.
  std::string piece = "--BOUNDARY\r\nX: ";
  bool failed = false;
  // The count only ends the test if the reader should go on collecting; the check after the loop
  // then fails.
  for (int i = 0; i < 1000 && !failed; ++i) {
    failed = !r.Feed(piece, [](std::string_view) {}).has_value();
    piece = std::string(100, 'h');
    // The limit is tested after a piece is appended, so the bound leaves room for one whole piece
    // above it.
    EXPECT_LE(r.Buffered(), 1024u + 100u + 16u);
  }
  EXPECT_TRUE(failed);
}

TEST(MultipartTest, LargeUploadStreamsInBoundedMemory) {
  MultipartReader r("BOUNDARY", "file");
  std::size_t received = 0;
  // ASSERT_EQ needs a function returning void and leaves only this lambda, not the test. Skipped
  // caption or preamble bytes reaching the sink would show up here as characters other than z.
  auto sink = [&](std::string_view d) {
    for (char c : d) ASSERT_EQ(c, 'z');
    received += d.size();
  };
  const std::string chunk(65536, 'z');
  // A large skipped field and a long preamble are not kept either.
  ASSERT_TRUE(r.Feed("preamble " + std::string(100000, 'p') + "\r\n" + part(kCaption, std::string(300000, 'c')) +
                         "--BOUNDARY\r\nContent-Disposition: " + kFile + "\r\n\r\n",
                     sink));
  // The assertion above tests only that Feed did not fail, not that the field is complete: an
  // expected holding false still counts as true there.
  EXPECT_LT(r.Buffered(), 64u);
  for (int i = 0; i < 160; ++i) {  // 10 MiB
    auto fed = r.Feed(chunk, sink);
    // Success with the value false means that the reader wants more input.
    ASSERT_TRUE(fed && !*fed);
    EXPECT_LT(r.Buffered(), chunk.size() + 64);
  }
  // The CRLF has to be supplied here because the chunks contain none, and without it the boundary
  // would be taken for data. This call also releases the 11 bytes held back from the last chunk,
  // so the total below comes out exact.
  auto fed = r.Feed("\r\n" + kClose, sink);
  ASSERT_TRUE(fed && *fed);
  EXPECT_TRUE(r.Finish());
  EXPECT_EQ(received, 160u * 65536u);
  EXPECT_EQ(r.FileName(), "a.txt");
}

// The first body closes before any file part and fails the reader. The second would be no error
// for a fresh reader, so its refusal shows that the stored failure is returned.
TEST(MultipartTest, FailureIsSticky) {
  MultipartReader r("BOUNDARY", "file");
  ASSERT_FALSE(r.Feed(part(kCaption, "x") + kClose, [](std::string_view) {}));
  EXPECT_FALSE(r.Feed(part(kFile, "x"), [](std::string_view) {}));
  EXPECT_FALSE(r.Finish());
}

TEST(MultipartTest, ReaderFromContentType) {
  // The two flags differ where the type is right but the boundary is absent, empty, repeated or
  // unterminated: IsFormData looks at the type alone, while opening a reader needs valid
  // parameters too.
  struct Case {
    std::string_view contentType;
    bool form;  // the body is meant as a form
    bool ok;    // and a reader opens on it
  } cases[] = {
      {"multipart/form-data; boundary=BOUNDARY", true, true},
      {"Multipart/Form-Data; Boundary=\"BOUNDARY\"", true, true},
      {"multipart/form-data;boundary=BOUNDARY;", true, true},
      {"multipart/form-data; charset=utf-8; boundary=BOUNDARY", true, true},
      {"multipart/form-data", true, false},
      {"multipart/form-data; boundary=\"\"", true, false},
      {"multipart/form-data; boundary=", true, false},
      {"multipart/form-data; boundary=a; boundary=b", true, false},
      {"multipart/form-data; boundary=\"unterminated", true, false},
      {"multipart/mixed; boundary=BOUNDARY", false, false},
      {"application/octet-stream", false, false},
      {"image/png; boundary=BOUNDARY", false, false},
      {"multipart/form-data/x; boundary=BOUNDARY", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MultipartReader::IsFormData(c.contentType), c.form) << c.contentType;
    auto r = MultipartReader::ForContentType(c.contentType);
    // An assertion rather than an expectation, because the code below dereferences the reader.
    ASSERT_EQ(r.has_value(), c.ok) << c.contentType;
    if (!r) continue;
    std::string data;
    // Reading one file through the opened reader shows that the boundary was taken over correctly,
    // without its quotes where it had them.
    auto fed = r->Feed(part(kFile, "x") + kClose, [&](std::string_view d) { data += d; });
    EXPECT_TRUE(fed && *fed) << c.contentType;
    EXPECT_EQ(data, "x");
  }
}

TEST(MultipartTest, BoundaryOfAtMostSeventyCharacters) {
  // As long as kMaxBoundary permits; the last check adds one character and expects no reader.
  const std::string longest(70, 'b');
  auto r = MultipartReader::ForContentType("multipart/form-data; boundary=" + longest);
  ASSERT_TRUE(r);
  std::string data;
  const std::string body = "--" + longest + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\nx\r\n--" +
                           longest + "--\r\n";
  auto fed = r->Feed(body, [&](std::string_view d) { data += d; });
  EXPECT_TRUE(fed && *fed);
  EXPECT_EQ(data, "x");
  EXPECT_FALSE(MultipartReader::ForContentType("multipart/form-data; boundary=" + longest + "b"));
}

}  // namespace
}  // namespace vorlane::files
