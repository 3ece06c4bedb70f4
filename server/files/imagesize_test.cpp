/*
 * Checks ReadImageSize against images built in memory by the testimages helpers, so no sample
 * files are needed. Sound headers must give their exact size, while damaged ones, made by
 * overwriting or cutting bytes, must give none. Most cases go through the string_view overload,
 * which wraps the bytes in a ReadAt; the last test passes its own ReadAt to count what is fetched.
 */
#include "files/imagesize.hpp"

#include <cstring>

#include <gtest/gtest.h>

#include "files/testimages.hpp"

namespace vorlane::files {
namespace {
namespace img = testimages;

TEST(ImageSizeTest, RealImagesOfEveryInlineType) {
  // Unequal sides expose a swap, which matters for JPEG because its frame header stores height
  // before width. 300 is 0x012c, so it also exposes a wrong byte order, and 65535 is the largest
  // side a 16-bit field holds.
  struct Case {
    const char* what;
    std::string_view type;
    std::string data;
    ImageSize want;
  } cases[] = {
      {"png 3x2", "image/png", img::Png(3, 2), {3, 2}},
      {"png 300x200", "image/png", img::Png(300, 200), {300, 200}},
      {"jpeg baseline", "image/jpeg", img::Jpeg(0xc0, 3, 2), {3, 2}},
      {"jpeg extended", "image/jpeg", img::Jpeg(0xc1, 640, 480), {640, 480}},
      {"jpeg progressive", "image/jpeg", img::Jpeg(0xc2, 65535, 1), {65535, 1}},
      {"gif", "image/gif", img::Gif(3, 2), {3, 2}},
      {"webp lossy", "image/webp", img::WebpLossy(), {3, 2}},
      {"webp lossless", "image/webp", img::WebpLossless(), {3, 2}},
      {"webp extended", "image/webp", img::WebpExtended(), {3, 2}},
  };
  for (const auto& c : cases) {
    auto got = ReadImageSize(c.type, c.data);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

// The media type alone picks the parser, so PNG bytes named as GIF fail on the signature. The type
// check compares exact strings: upper case or an added parameter is refused.
TEST(ImageSizeTest, OnlyTheNamedTypeIsRead) {
  EXPECT_FALSE(ReadImageSize("image/gif", img::Png(3, 2)));
  EXPECT_FALSE(ReadImageSize("image/bmp", img::Png(3, 2)));
  EXPECT_FALSE(ReadImageSize("application/octet-stream", img::Png(3, 2)));
  for (auto t : {"image/png", "image/jpeg", "image/gif", "image/webp"}) EXPECT_TRUE(IsInlineImageType(t)) << t;
  for (auto t : {"image/bmp", "image/svg+xml", "image/x-icon", "IMAGE/PNG", "text/html; charset=utf-8"})
    EXPECT_FALSE(IsInlineImageType(t)) << t;
}

// Overwrites in place on a copy, so the shared images stay intact and later offsets still hold. A
// literal passed as bytes ends at its first zero, so a zero byte needs an explicit length.
std::string patched(std::string s, std::size_t at, std::string_view bytes) {
  s.replace(at, bytes.size(), bytes);
  return s;
}

TEST(ImageSizeTest, DamagedOrUnsupportedHeadersGiveNoSize) {
  const std::string png = img::Png(3, 2);
  const std::string gif = img::Gif(3, 2);
  const std::string lossy = img::WebpLossy(), lossless = img::WebpLossless(), extended = img::WebpExtended();
  // Each patch aims at one check. Offset 19 is the low byte of the PNG width, which no longer
  // matches the stored checksum. In lossless WebP, 0x20 at offset 24 is the top byte of the bit
  // field, and 0x20 << 24 sets bit 29, giving version 1.
  struct Case {
    const char* what;
    std::string_view type;
    std::string data;
  } cases[] = {
      {"png damaged width (checksum)", "image/png", patched(png, 19, "\x07")},
      {"png zero size", "image/png", img::Png(0, 2)},
      {"png bad signature", "image/png", patched(png, 1, "Q")},
      {"png without IHDR first", "image/png", patched(png, 12, "IDAT")},
      {"png truncated", "image/png", png.substr(0, 30)},
      {"jpeg lossless frame", "image/jpeg", img::Jpeg(0xc3, 3, 2)},
      {"jpeg arithmetic frame", "image/jpeg", img::Jpeg(0xc9, 3, 2)},
      {"jpeg zero height", "image/jpeg", img::Jpeg(0xc0, 3, 0)},
      {"jpeg no SOI", "image/jpeg", img::Jpeg(0xc0, 3, 2).substr(2)},
      {"jpeg truncated before frame", "image/jpeg", img::Jpeg(0xc0, 3, 2).substr(0, 40)},
      {"jpeg 12-bit samples", "image/jpeg", patched(img::Jpeg(0xc0, 3, 2), 20 + 69 + 4, "\x0c")},
      {"jpeg scan before frame", "image/jpeg", std::string("\xff\xd8\xff\xda\x00\x08\x01\x01\x00\x00\x3f\x00", 12)},
      {"jpeg segment length below 2", "image/jpeg", std::string("\xff\xd8\xff\xe1\x00\x01", 6)},
      {"gif zero width", "image/gif", img::Gif(0, 2)},
      {"gif color table cut off", "image/gif", gif.substr(0, 16)},
      {"gif bad version", "image/gif", patched(gif, 3, "90a")},
      {"webp lossy not a key frame", "image/webp", patched(lossy, 20, "\x31")},
      {"webp lossy bad start code", "image/webp", patched(lossy, 23, "\x9e")},
      {"webp lossless bad signature", "image/webp", patched(lossless, 20, "\x2e")},
      {"webp lossless version 1", "image/webp", patched(lossless, 24, "\x20")},
      {"webp extended short chunk", "image/webp", patched(extended, 16, "\x09")},
      {"webp chunk beyond the file", "image/webp", patched(lossy, 16, "\xff\xff")},
      {"webp unknown chunk", "image/webp", patched(lossy, 12, "VP9 ")},
      {"riff but not webp", "image/webp", patched(lossy, 8, "WAVE")},
  };
  for (const auto& c : cases) EXPECT_FALSE(ReadImageSize(c.type, c.data)) << c.what;
}

TEST(ImageSizeTest, EveryPrefixIsSafe) {
  const std::pair<std::string_view, std::string> files[] = {
      {"image/png", img::Png(3, 2)},        {"image/jpeg", img::Jpeg(0xc0, 3, 2)},
      {"image/jpeg", img::Jpeg(0xc2, 3, 2)}, {"image/gif", img::Gif(3, 2)},
      {"image/webp", img::WebpLossy()},      {"image/webp", img::WebpLossless()},
      {"image/webp", img::WebpExtended()},
  };
  for (const auto& [type, data] : files) {
    const auto full = ReadImageSize(type, data);
    ASSERT_TRUE(full);
    // A cut file may still give a size once its header is complete, but never a different one: PNG
    // needs 33 bytes, so prefixes from 33 on succeed.
    for (std::size_t n = 0; n < data.size(); ++n) {
      const auto got = ReadImageSize(type, std::string_view(data).substr(0, n));
      if (got) {
        EXPECT_EQ(*got, *full) << type << " prefix " << n;
      }
    }
  }
}

// Camera files carry large metadata before the frame header; the reader steps over
// it through random access instead of reading it, and tolerates the stray and fill
// bytes some writers leave between segments.
TEST(ImageSizeTest, JpegFrameBehindLargeMetadataThroughRandomAccess) {
  std::string meta;
  for (int i = 0; i < 3; ++i) {
    // The length 0xffff counts its own two bytes, leaving 65533 of payload.
    meta += std::string("\xff\xe1\xff\xff", 4) + std::string(65533, static_cast<char>('A' + i));
  }
  // The explicit count keeps the embedded zeros.
  meta += std::string("\x00\x12\xff\xff\xff\xfe\x00\x04hi", 10);  // stray bytes, fill bytes, a comment
  meta += std::string("\xff\x00", 2);                                // a stuffed zero, also stray
  const std::string data = img::Jpeg(0xc0, 4000, 3000, meta);

  std::size_t reads = 0, bytesRead = 0;
  const ReadAt readAt = [&](std::uint64_t offset, std::span<std::uint8_t> buf) -> std::size_t {
    ++reads;
    // Must precede the subtraction below, which would wrap for an offset past the end.
    if (offset >= data.size()) return 0;
    const std::size_t n = std::min<std::size_t>(buf.size(), data.size() - offset);
    std::memcpy(buf.data(), data.data() + offset, n);
    bytesRead += n;
    return n;
  };
  auto got = ReadImageSize("image/jpeg", readAt);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (ImageSize{4000, 3000}));
  // Each jump costs one refill of at most 4096 bytes, about 16 KB in all, while a quarter of the
  // data is over 49,000.
  EXPECT_LT(bytesRead, data.size() / 4) << "metadata segments should be skipped, not read";
}

}  // namespace
}  // namespace vorlane::files
