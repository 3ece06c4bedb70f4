/*
 * Feeds byte strings to SniffContentType and compares the whole returned media type, character set
 * included. A table of literals covers the signatures and their near misses, a second test pins
 * the edge of the sniffing window, and a third runs images built by the testimages helpers. Cases
 * share no state, but the order of checks inside the sniffer matters: bytes that fit two
 * signatures must be expected to give the type tested first.
 */
#include "files/sniff.hpp"

#include <gtest/gtest.h>

#include "files/testimages.hpp"

namespace vorlane::files {
namespace {
using namespace std::string_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
// Reached in two ways: by a UTF-8 byte order mark, or as the fallback when no signature matches
// and no binary data byte is present. Empty input takes the fallback, as does ff d8 fe, because
// bytes from 0x80 up do not count as binary.
constexpr std::string_view kText = "text/plain; charset=utf-8";
// Expected only where every signature fails and the window holds a binary data byte. The truncated
// PNG row gets it from its final 0x1a.
constexpr std::string_view kBinary = "application/octet-stream";

// Examples for each row of the WHATWG tables, and the near misses that must not match.
TEST(SniffTest, WhatwgTable) {
  // In the first MP4 row the box size 0x18 is 24, so brands are read at offset 8 ("iso"), then 16
  // ("iso"), then 20 ("mp4"), which matches. The avc1 row walks the same offsets without a match,
  // and its zero bytes make it binary.
  struct Case {
    // Rows containing a zero byte need the s suffix, since conversion from a plain literal stops
    // at the first zero. Some literals are split in two because a hex escape would otherwise
    // swallow a following letter such as A or f.
    std::string data;
    std::string_view want;
  } cases[] = {
      // HTML: any case, leading whitespace, a tag-terminating byte after the name.
      {"<!DOCTYPE HTML>", kHtml},
      {"<!doctype html><p>", kHtml},
      {" \t\r\n\f<HtMl lang=en>", kHtml},
      {"<head>", kHtml},
      {"<script>alert(1)</script>", kHtml},
      {"<iframe src=x>", kHtml},
      {"<h1>", kHtml},
      {"<div >", kHtml},
      {"<font>", kHtml},
      {"<table>", kHtml},
      {"<a href=x>", kHtml},
      {"<style>", kHtml},
      {"<title>", kHtml},
      {"<b>", kHtml},
      {"<body>", kHtml},
      {"<br>", kHtml},
      {"<p>", kHtml},
      {"<!-- c -->", kHtml},
      {"<!--c", kText},          // no tag-terminating byte
      {"<html", kText},          // nothing after the name
      {"<htmlx>", kText},        // a longer name
      {"<h2>", kText},           // not in the table
      {"\v<html>", kBinary},     // vertical tab is neither leading whitespace nor text
      {"x<html>", kText},
      // XML, PDF, PostScript.
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"\n <?xml", "text/xml; charset=utf-8"},
      {"<?XML", kText},  // case matters here
      {"%PDF-1.7\n", "application/pdf"},
      {" %PDF-1.7", kText},
      {"%!PS-Adobe-3.0", "application/postscript"},
      // Byte order marks.
      {"\xfe\xff\x00h"s, "text/plain; charset=utf-16be"},
      {"\xff\xfeh\x00"s, "text/plain; charset=utf-16le"},
      {"\xef\xbb\xbfhello", kText},
      // Images.
      {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      {"BM\x36\x00"s, "image/bmp"},
      {"GIF87a\x01\x00"s, "image/gif"},
      {"GIF89a\x01\x00"s, "image/gif"},
      {"GIF88a", kText},
      {"RIFF\x10\x00\x00\x00WEBPVP8L"s, "image/webp"},
      {"RIFF\x10\x00\x00\x00WEBPVX8L"s, kBinary},
      {"\x89PNG\r\n\x1a\n\x00"s, "image/png"},
      {"\x89PNG\r\n\x1a"s, kBinary},
      {"\xff\xd8\xff\xe0"s, "image/jpeg"},
      {"\xff\xd8\xfe"s, kText},
      // Audio and video.
      {"FORM\x00\x00\x00\x10" "AIFF"s, "audio/aiff"},
      {"ID3\x04\x00"s, "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"OggS\x01"s, kBinary},
      {"MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"RIFF\x10\x00\x00\x00" "AVI LIST"s, "video/avi"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"\x00\x00\x00\x18" "ftypisom\x00\x00\x02\x00isommp41"s, "video/mp4"},
      {"\x00\x00\x00\x14" "ftypmp42\x00\x00\x00\x00mp42"s, "video/mp4"},
      {"\x00\x00\x00\x18" "ftypisom\x00\x00\x02\x00isomavc1"s, kBinary},
      {"\x00\x00\x01\x00" "ftypmp42"s, "image/x-icon"},  // earlier rows win
      {"\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\xf7\x81\x01\x42\xf2\x81\x04\x42\xf3\x81\x08\x42\x82\x84webm"s,
       "video/webm"},
      {"\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\xf7\x81\x01\x42\xf2\x81\x04\x42\xf3\x81\x08\x42\x82\x88matroska"s,
       kBinary},
      // Fonts.
      {std::string(34, '\0') + "LP", "application/vnd.ms-fontobject"},
      {"\x00\x01\x00\x00\x00\x10"s, "font/ttf"},
      {"OTTO\x00\x10"s, "font/otf"},
      {"ttcf\x00\x01"s, "font/collection"},
      {"wOFF\x00\x01"s, "font/woff"},
      {"wOF2\x00\x01"s, "font/woff2"},
      // Archives.
      {"\x1f\x8b\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04\x14\x00"s, "application/zip"},
      {"Rar!\x1a\x07\x00\xcf"s, "application/x-rar-compressed"},
      {"Rar!\x1a\x07\x01\x00"s, "application/x-rar-compressed"},
      // Text or binary: only the binary data bytes decide.
      {"", kText},
      {"hello, world\n", kText},
      {"caf\xc3\xa9 \x1b[31mred\x1b[0m\t\f\r\n", kText},  // ESC, tab, form feed are text
      {"text\x00more"s, kBinary},
      {"text\x08", kBinary},
      {"text\x0b", kBinary},
      {"text\x1f", kBinary},
      {"\x7f\x45LF\x02"s, kBinary},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the printed data identifies the
  // failing row.
  for (const auto& c : cases) EXPECT_EQ(SniffContentType(c.data), c.want) << ::testing::PrintToString(c.data);
}

TEST(SniffTest, OnlyTheFirst512BytesCount) {
  std::string text(kSniffLen, 'a');
  // The suffix begins at index 512, one past the window, so its leading control byte is not
  // examined.
  EXPECT_EQ(SniffContentType(text + "\x00binary after the window"s), kText);
  // Dropping one letter leaves 511, which puts the zero byte at index 511, the last one examined.
  EXPECT_EQ(SniffContentType(text.substr(1) + "\x00"s), kBinary);

  // Whitespace filling the window pushes a tag out of it.
  EXPECT_EQ(SniffContentType(std::string(kSniffLen, ' ') + "<html>"), kText);
  // With 505 spaces the tag starts at index 505 and its ">" falls at 510, so both the name and its
  // terminating byte are inside the window.
  EXPECT_EQ(SniffContentType(std::string(kSniffLen - 7, ' ') + "<html> "), kHtml);
}

TEST(SniffTest, TheDeclaredTypeOfGeneratedImagesIsFound) {
  EXPECT_EQ(SniffContentType(testimages::Png(3, 2)), "image/png");
  EXPECT_EQ(SniffContentType(testimages::Jpeg(0xc0, 3, 2)), "image/jpeg");
  EXPECT_EQ(SniffContentType(testimages::Gif(3, 2)), "image/gif");
  // The WebP signature masks out the four size bytes after "RIFF" and ends at "VP", so the three
  // variants match whatever their length or the rest of their chunk name.
  EXPECT_EQ(SniffContentType(testimages::WebpLossy()), "image/webp");
  EXPECT_EQ(SniffContentType(testimages::WebpLossless()), "image/webp");
  EXPECT_EQ(SniffContentType(testimages::WebpExtended()), "image/webp");
}

}  // namespace
}  // namespace vorlane::files
