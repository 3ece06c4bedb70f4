#include "files/imagesize.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace vorlane::files {
namespace {

using Byte = std::uint8_t;

std::uint32_t be16(const Byte* p) { return std::uint32_t{p[0]} << 8 | p[1]; }
std::uint32_t be32(const Byte* p) { return be16(p) << 16 | be16(p + 2); }
std::uint32_t le16(const Byte* p) { return std::uint32_t{p[1]} << 8 | p[0]; }
std::uint32_t le24(const Byte* p) { return std::uint32_t{p[2]} << 16 | le16(p); }
std::uint32_t le32(const Byte* p) { return std::uint32_t{p[3]} << 24 | le24(p); }

// Sequential reading with skips over a ReadAt, through a small buffer, so that a JPEG
// reader can step over large metadata segments without loading them.
class Cursor {
 public:
  explicit Cursor(const ReadAt& readAt) : readAt_(readAt) {}

  bool read(Byte* out, std::size_t n) {
    while (n > 0) {
      if (pos_ < bufStart_ || pos_ >= bufStart_ + bufLen_) {
        if (!fill()) return false;
      }
      const std::size_t at = static_cast<std::size_t>(pos_ - bufStart_);
      const std::size_t take = std::min(n, bufLen_ - at);
      std::memcpy(out, buf_.data() + at, take);
      out += take;
      n -= take;
      pos_ += take;
    }
    return true;
  }
  std::optional<Byte> byte() {
    Byte b;
    if (!read(&b, 1)) return std::nullopt;
    return b;
  }
  void skip(std::uint64_t n) { pos_ += n; }

 private:
  bool fill() {
    bufStart_ = pos_;
    bufLen_ = readAt_(pos_, buf_);
    bufLen_ = std::min(bufLen_, buf_.size());
    return bufLen_ > 0;
  }

  const ReadAt& readAt_;
  std::array<Byte, 4096> buf_{};
  std::uint64_t pos_ = 0;
  std::uint64_t bufStart_ = 0;
  std::size_t bufLen_ = 0;
};

std::uint32_t crc32(const Byte* p, std::size_t n) {
  std::uint32_t c = 0xffffffffu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return c ^ 0xffffffffu;
}

// Signature, then IHDR as the first chunk with a valid checksum and a legal
// combination of bit depth and colour type.
std::optional<ImageSize> pngSize(Cursor& in) {
  std::array<Byte, 33> h{};
  if (!in.read(h.data(), h.size())) return std::nullopt;
  if (std::memcmp(h.data(), "\x89PNG\r\n\x1a\n", 8) != 0) return std::nullopt;
  if (be32(&h[8]) != 13 || std::memcmp(&h[12], "IHDR", 4) != 0) return std::nullopt;
  if (crc32(&h[12], 17) != be32(&h[29])) return std::nullopt;
  const std::uint32_t w = be32(&h[16]), hgt = be32(&h[20]);
  if (w > 0x7fffffffu || hgt > 0x7fffffffu) return std::nullopt;
  const Byte depth = h[24], color = h[25];
  bool legal = false;
  switch (color) {
    case 0: legal = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16; break;
    case 3: legal = depth == 1 || depth == 2 || depth == 4 || depth == 8; break;
    case 2: case 4: case 6: legal = depth == 8 || depth == 16; break;
    default: break;
  }
  if (!legal || h[26] != 0 || h[27] != 0 || h[28] > 1) return std::nullopt;
  return ImageSize{w, hgt};
}

// Logical screen descriptor, and the global colour table it announces must be there.
std::optional<ImageSize> gifSize(Cursor& in) {
  std::array<Byte, 13> h{};
  if (!in.read(h.data(), h.size())) return std::nullopt;
  if (std::memcmp(h.data(), "GIF87a", 6) != 0 && std::memcmp(h.data(), "GIF89a", 6) != 0) return std::nullopt;
  if (h[10] & 0x80) {
    const std::uint64_t tableBytes = 3u << ((h[10] & 7) + 1);
    in.skip(tableBytes - 1);
    if (!in.byte()) return std::nullopt;
  }
  return ImageSize{le16(&h[6]), le16(&h[8])};
}

// The first chunk of a RIFF "WEBP" file: a lossy key frame, a lossless header, or the
// extended format's canvas size.
std::optional<ImageSize> webpSize(Cursor& in) {
  std::array<Byte, 30> h{};
  if (!in.read(h.data(), 20)) return std::nullopt;
  if (std::memcmp(h.data(), "RIFF", 4) != 0 || std::memcmp(&h[8], "WEBP", 4) != 0) return std::nullopt;
  const std::uint32_t riffSize = le32(&h[4]);
  const std::uint32_t chunkLen = le32(&h[16]);
  if (riffSize < 12 || chunkLen > riffSize - 12) return std::nullopt;  // chunk must fit the file's own size
  const Byte* payload = &h[20];
  if (std::memcmp(&h[12], "VP8 ", 4) == 0) {
    if (chunkLen < 10 || !in.read(&h[20], 10)) return std::nullopt;
    const bool keyFrame = (payload[0] & 1) == 0;
    if (!keyFrame || std::memcmp(payload + 3, "\x9d\x01\x2a", 3) != 0) return std::nullopt;
    return ImageSize{le16(payload + 6) & 0x3fff, le16(payload + 8) & 0x3fff};
  }
  if (std::memcmp(&h[12], "VP8L", 4) == 0) {
    if (chunkLen < 5 || !in.read(&h[20], 5)) return std::nullopt;
    if (payload[0] != 0x2f) return std::nullopt;
    const std::uint32_t bits = le32(payload + 1);
    if ((bits >> 29) != 0) return std::nullopt;  // version
    return ImageSize{(bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1};
  }
  if (std::memcmp(&h[12], "VP8X", 4) == 0) {
    if (chunkLen != 10 || !in.read(&h[20], 10)) return std::nullopt;
    return ImageSize{le24(payload + 4) + 1, le24(payload + 7) + 1};
  }
  return std::nullopt;
}

// Walks the marker segments up to the frame header. Only the baseline, extended
// sequential and progressive Huffman frames are accepted: the kinds every viewer can
// show. Stray bytes between segments are passed over, as common decoders do.
std::optional<ImageSize> jpegSize(Cursor& in) {
  std::array<Byte, 2> soi{};
  if (!in.read(soi.data(), 2) || soi[0] != 0xff || soi[1] != 0xd8) return std::nullopt;
  while (true) {
    auto b = in.byte();
    if (!b) return std::nullopt;
    if (*b != 0xff) continue;  // extraneous data
    do {
      b = in.byte();  // fill bytes
      if (!b) return std::nullopt;
    } while (*b == 0xff);
    const Byte marker = *b;
    if (marker == 0x00) continue;               // a stuffed zero: extraneous data
    if (marker >= 0xd0 && marker <= 0xd7) continue;  // restart markers carry no length
    std::array<Byte, 2> lenBytes{};
    if (!in.read(lenBytes.data(), 2)) return std::nullopt;
    const std::uint32_t len = be16(lenBytes.data());
    if (len < 2) return std::nullopt;
    const std::uint32_t n = len - 2;
    if (marker == 0xc0 || marker == 0xc1 || marker == 0xc2) {
      std::array<Byte, 18> sof{};
      if (n != 9 && n != 15 && n != 18) return std::nullopt;  // 1, 3 or 4 components
      if (!in.read(sof.data(), n)) return std::nullopt;
      if (sof[0] != 8 || sof[5] * 3u + 6u != n) return std::nullopt;  // 8-bit samples
      return ImageSize{be16(&sof[3]), be16(&sof[1])};
    }
    const bool skippable = marker == 0xc4 || marker == 0xdb || marker == 0xdd ||
                           (marker >= 0xe0 && marker <= 0xef) || marker == 0xfe;
    if (!skippable) return std::nullopt;  // scan data, other frame types, end of image
    in.skip(n);
  }
}

}  // namespace

bool IsInlineImageType(std::string_view t) {
  return t == "image/png" || t == "image/jpeg" || t == "image/gif" || t == "image/webp";
}

std::optional<ImageSize> ReadImageSize(std::string_view mediaType, const ReadAt& readAt) {
  Cursor in(readAt);
  std::optional<ImageSize> size;
  if (mediaType == "image/png") size = pngSize(in);
  else if (mediaType == "image/jpeg") size = jpegSize(in);
  else if (mediaType == "image/gif") size = gifSize(in);
  else if (mediaType == "image/webp") size = webpSize(in);
  if (!size || size->width < 1 || size->height < 1) return std::nullopt;
  return size;
}

std::optional<ImageSize> ReadImageSize(std::string_view mediaType, std::string_view data) {
  return ReadImageSize(mediaType, [data](std::uint64_t offset, std::span<Byte> buf) -> std::size_t {
    if (offset >= data.size()) return 0;
    const std::size_t n = std::min<std::uint64_t>(buf.size(), data.size() - offset);
    std::memcpy(buf.data(), data.data() + offset, n);
    return n;
  });
}

}  // namespace vorlane::files
