// Big-endian reads and writes on byte spans, shared by the RTP and RTCP code.
// Callers check bounds before calling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vorlane::rtc::detail {

// The bytes 0x12 0x34 give 0x1234. Two bytes are read from `at` on, so at + 2 must not exceed the
// size of the span.
inline uint16_t Load16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}
inline uint32_t Load24(std::span<const uint8_t> b, size_t at) {
  return (uint32_t{b[at]} << 16) | (uint32_t{b[at + 1]} << 8) | b[at + 2];
}
// Each byte is widened before its shift: as a promoted int, a first byte of 0x80 or more would be
// shifted into the sign bit.
inline uint32_t Load32(std::span<const uint8_t> b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}
inline uint64_t Load64(std::span<const uint8_t> b, size_t at) {
  return (uint64_t{Load32(b, at)} << 32) | Load32(b, at + 4);
}

inline void Store16(std::span<uint8_t> b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
// Only the low 24 bits are kept: 0x01020304 is stored as 02 03 04, so callers must bring larger
// values into range first.
inline void Store24(std::span<uint8_t> b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 16);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
  b[at + 2] = static_cast<uint8_t>(v);
}
inline void Store32(std::span<uint8_t> b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 24);
  b[at + 1] = static_cast<uint8_t>(v >> 16);
  b[at + 2] = static_cast<uint8_t>(v >> 8);
  b[at + 3] = static_cast<uint8_t>(v);
}
inline void Store64(std::span<uint8_t> b, size_t at, uint64_t v) {
  Store32(b, at, static_cast<uint32_t>(v >> 32));
  Store32(b, at + 4, static_cast<uint32_t>(v));
}

}  // namespace vorlane::rtc::detail
