/*
 * Reads the two-byte prefix of incoming audio metadata and writes the outgoing header, flags first
 * and then big-endian integers, into a fixed span or onto a growing buffer.
 */
#include "vorlane/proto/audiometa.hpp"

namespace vorlane::proto {

UpMeta ParseUpMeta(std::span<const std::uint8_t> data) noexcept {
  // Short input yields a value-initialised result; bytes past the second are ignored.
  if (data.size() < 2) return {};
  return {data[0], data[1]};
}

void PutDownMeta(std::span<std::uint8_t, DownMetaSize> out, std::uint8_t flags,
                 std::uint32_t session, std::uint16_t seq, std::uint32_t timestamp) noexcept {
  out[0] = flags;
  out[1] = static_cast<std::uint8_t>(session >> 24);
  out[2] = static_cast<std::uint8_t>(session >> 16);
  out[3] = static_cast<std::uint8_t>(session >> 8);
  out[4] = static_cast<std::uint8_t>(session);
  // High byte first: seq 0x1234 puts 0x12 here and 0x34 in out[6].
  out[5] = static_cast<std::uint8_t>(seq >> 8);
  out[6] = static_cast<std::uint8_t>(seq);
  out[7] = static_cast<std::uint8_t>(timestamp >> 24);
  out[8] = static_cast<std::uint8_t>(timestamp >> 16);
  out[9] = static_cast<std::uint8_t>(timestamp >> 8);
  out[10] = static_cast<std::uint8_t>(timestamp);
}

void AppendDownMeta(std::vector<std::uint8_t>& out, std::uint8_t flags, std::uint32_t session,
                    std::uint16_t seq, std::uint32_t timestamp) {
  const std::size_t at = out.size();
  // May reallocate, so data() is read only afterwards.
  out.resize(at + DownMetaSize);
  PutDownMeta(std::span<std::uint8_t, DownMetaSize>(out.data() + at, DownMetaSize), flags,
              session, seq, timestamp);
}

}  // namespace vorlane::proto
