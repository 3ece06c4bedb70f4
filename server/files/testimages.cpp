/*
 * Builds small PNG, JPEG and GIF files in memory for the requested dimensions, and returns three
 * WebP files from fixed hex text. The encoders append to a std::string used as a byte buffer, with
 * big-endian helpers for PNG and JPEG and a little-endian one for GIF and the deflate block
 * lengths. PNG needs two checksums: Adler-32 over the raw rows inside the zlib stream and CRC-32
 * over each chunk. Literals that contain zero bytes are given an explicit length, because
 * construction from a plain C string would stop at the first one.
 */
#include "files/testimages.hpp"

#include <cstddef>
#include <string_view>

namespace vorlane::files::testimages {
namespace {

void be16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v >> 8);
  s += static_cast<char>(v);
}
void be32(std::string& s, std::uint32_t v) {
  be16(s, v >> 16);
  be16(s, v & 0xffff);
}
void le16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v);
  s += static_cast<char>(v >> 8);
}

std::uint32_t crc32(std::string_view d) {
  std::uint32_t c = 0xffffffffu;
  // The bytes must be read as unsigned: a negative char would sign-extend and disturb the upper 24
  // bits of c.
  for (unsigned char b : d) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xedb88320u : c >> 1;
  }
  return ~c;
}

std::uint32_t adler32(std::string_view d) {
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : d) {
    // Reducing at every step keeps both sums below 65521, so each fits its 16-bit half of the
    // result. For the single byte 97, a and b both become 98 and the result is 0x00620062.
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  return b << 16 | a;
}

// The length field counts the data alone, while the CRC covers type and data but not the length.
// IEND therefore has length 0 and still carries a CRC over its four type letters.
void pngChunk(std::string& out, std::string_view type, std::string_view data) {
  be32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body += data;
  out += body;
  be32(out, crc32(body));
}

std::string fromHex(std::string_view hex) {
  std::string out;
  // Writing the bound as i + 1 avoids unsigned underflow on empty input and ignores an odd last
  // digit.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

}  // namespace

std::string Png(std::uint32_t width, std::uint32_t height) {
  std::string raw;  // each row: filter type 0, then RGB pixels
  for (std::uint32_t y = 0; y < height; ++y) {
    raw += '\0';
    // Red follows the column and green the row, both modulo 256: column 4 gives 320, stored as 64.
    for (std::uint32_t x = 0; x < width; ++x) raw += std::string{static_cast<char>(x * 80), static_cast<char>(y * 120), '\x40'};
  }
  std::string zlib = "\x78\x01";
  // A stored block has a 16-bit length, so 70000 raw bytes become blocks of 65535 and 4465, with
  // only the second marked last. The test for at == 0 lets an empty image still get its one final
  // block.
  for (std::size_t at = 0; at < raw.size() || at == 0; at += 65535) {
    const std::string_view block = std::string_view(raw).substr(at, 65535);
    const bool last = at + 65535 >= raw.size();
    zlib += static_cast<char>(last ? 1 : 0);  // stored block
    le16(zlib, static_cast<std::uint32_t>(block.size()));
    // The format repeats the length as its one's complement, which decoders compare with the first
    // copy.
    le16(zlib, static_cast<std::uint32_t>(~block.size() & 0xffff));
    zlib += block;
    if (last) break;
  }
  be32(zlib, adler32(raw));

  std::string ihdr;
  be32(ihdr, width);
  be32(ihdr, height);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, deflate, no filter variants, no interlace
  std::string png = "\x89PNG\r\n\x1a\n";
  pngChunk(png, "IHDR", ihdr);
  pngChunk(png, "IDAT", zlib);
  pngChunk(png, "IEND", "");
  return png;
}

std::string Jpeg(std::uint8_t sofMarker, std::uint16_t width, std::uint16_t height, const std::string& extraSegments) {
  std::string j = "\xff\xd8";
  j += std::string("\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 18);
  // Inserted verbatim between the JFIF header and the quantisation table, so the caller must pass
  // complete marker segments including their lengths.
  j += extraSegments;
  j += std::string("\xff\xdb\x00\x43\x00", 5) + std::string(64, '\x01');  // all-ones quantisation table
  j += "\xff";
  j += static_cast<char>(sofMarker);
  // The length counts itself: 2 for the length, 1 for precision, 2 each for height and width, 1
  // for the component count and 3 for the component.
  be16(j, 11);
  j += '\x08';  // 8-bit samples
  be16(j, height);
  be16(j, width);
  j += std::string("\x01\x01\x11\x00", 4);  // one component, id 1, 1x1 sampling, table 0
  // Huffman tables with one code each, "0": DC difference category 0, and AC
  // end-of-block.
  const std::string oneCode = std::string("\x01", 1) + std::string(15, '\0') + std::string("\x00", 1);
  // 0x14 is 20: two length bytes, the table byte, sixteen code counts and one symbol. The table
  // byte is 0x00 for DC table 0 and 0x10 for AC table 0.
  j += std::string("\xff\xc4\x00\x14\x00", 5) + oneCode;
  j += std::string("\xff\xc4\x00\x14\x10", 5) + oneCode;
  if (sofMarker == 0xc2) {
    j += std::string("\xff\xda\x00\x08\x01\x01\x00\x00\x00\x00", 10);  // DC-only first scan
    j += "\x7f";                                                      // "0", padded with ones
  } else {
    // This scan covers coefficients 0 to 63 (0x3f), so the block needs a second zero bit to end
    // its AC part; the progressive scan stops at coefficient 0 and needs one bit.
    j += std::string("\xff\xda\x00\x08\x01\x01\x00\x00\x3f\x00", 10);
    j += "\x3f";  // "0" for DC, "0" for end of block, padded with ones
  }
  j += "\xff\xd9";
  return j;
}

std::string Gif(std::uint16_t width, std::uint16_t height) {
  std::string g = "GIF89a";
  le16(g, width);
  le16(g, height);
  g += std::string("\x80\x00\x00", 3);                   // global table of two colours
  g += std::string("\x00\x00\x00\xff\xff\xff", 6);
  g += std::string("\x2c\x00\x00\x00\x00", 5);
  le16(g, width);
  le16(g, height);
  g += '\0';
  // LZW with 2-bit minimum code size (3-bit codes): a clear code (4) before every
  // pixel keeps the code width fixed, then the end code (5).
  const std::uint32_t pixels = std::uint32_t{width} * height;
  std::string data;
  std::uint32_t acc = 0;
  int bits = 0;
  // Packs codes from the lowest bit upwards. After 4, 0, 4 the accumulator is 0x104 with 9 bits:
  // byte 0x04 goes out and one bit stays for the next code.
  auto put = [&](std::uint32_t code) {
    acc |= code << bits;
    bits += 3;
    while (bits >= 8) {
      data += static_cast<char>(acc & 0xff);
      acc >>= 8;
      bits -= 8;
    }
  };
  for (std::uint32_t i = 0; i < pixels; ++i) {
    put(4);
    put(0);
  }
  put(5);
  if (bits > 0) data += static_cast<char>(acc & 0xff);
  g += '\x02';
  // Each sub-block is prefixed with a one-byte length, hence at most 255 bytes; a zero length ends
  // the list. A 2x2 image has 9 codes, 27 bits, and so one sub-block of 4 bytes.
  for (std::size_t at = 0; at < data.size(); at += 255) {
    const std::string_view sub = std::string_view(data).substr(at, 255);
    g += static_cast<char>(sub.size());
    g += sub;
  }
  g += '\0';
  g += ';';
  return g;
}

std::string WebpLossy() {
  return fromHex(
      "524946465800000057454250565038204c0000003002009d012a0300020002c04c25a802744700648002cd99a660"
      "00ce3f525bdbbd15e284c1cc775539b7fff936ffd1814ffea6ffffce03feceffd1814ffea6ffbd7f250d58ec1fbf35a4c000");
}

std::string WebpLossless() {
  return fromHex(
      "5249464634000000574542505650384c280000002f024000002f201048da1f7a8df9171014f93fdafc071f44028342b6"
      "11e0d0bd04a77011fd8f6305");
}

std::string WebpExtended() {
  return fromHex(
      "524946467800000057454250565038580a00000010000000020000010000414c5048070000000080ff40ffff100056"
      "5038204a0000003002009d012a0300020002c04c25a802744700648002cd99990000ce3f525bdbbd15e284c1cc77"
      "5539b7fff9a2ffec65aae7737fffea59ffcfbff632d573b9bff4d0c99a38362ae30000");
}

}  // namespace vorlane::files::testimages
