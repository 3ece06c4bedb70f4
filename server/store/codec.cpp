/*
 * Implements the store's text encodings by hand and takes hashing and randomness from OpenSSL.
 * Both base64 directions push bits into an accumulator and take them out again in groups of the
 * other size, so no padding is needed to mark the end. Hashes and random data are returned as raw
 * bytes in a string, to be passed through Hex or Base64Raw where text is wanted.
 */
#include "store/codec.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>

namespace vorlane::store::codec {
namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverse of kStd; -1 marks a character outside it, including "=", "-" and "_".
int stdValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Base64Raw(std::string_view bytes, bool urlSafe) {
  const std::string_view alphabet = urlSafe ? kURL : kStd;
  std::string out;
  // Exact output length, rounded up: 1, 2 and 3 bytes need 2, 3 and 4 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(alphabet[(acc >> bits) & 0x3f]);
    }
  }
  // Left-over bits are filled with zeros on the right. The byte 0xff gives "/" for its first six
  // bits, then 11 becomes 110000, which is 48 or "w".
  if (bits > 0) out.push_back(alphabet[(acc << (6 - bits)) & 0x3f]);
  return out;
}

std::optional<std::string> DecodeBase64Raw(std::string_view text) {
  // A single character left over would carry fewer than 8 bits: no such encoding.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = stdValue(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

std::string Hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a negative char would index outside digits.
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xf]);
  }
  return out;
}

std::string SHA256(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md.data()), len);
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  // RAND_bytes returns 1 on success; anything else becomes an error, so the zero-filled buffer is
  // not handed out as random data.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return fail("random source failed");
  }
  return out;
}

}  // namespace vorlane::store::codec
