// The audio-meta RTP header extension "urn:vorlane:audio-meta:1".
//
// Upstream (client to server), at least 2 bytes: byte 0 flags (bit 0 whisper, bits 1
// and 2 talk flags), byte 1 whisper list index (0-7, meaningful when bit 0 is set).
// Downstream (server to client), exactly 11 bytes, big-endian: flags (bits 0-2 as
// received, bit 3 on echo copies), speaker session id (4), speaker's RTP sequence
// number (2), speaker's RTP timestamp (4).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vorlane::proto {

inline constexpr std::string_view AudioMetaURI = "urn:vorlane:audio-meta:1";

inline constexpr std::uint8_t MetaWhisper = 0x01;    // upstream and downstream
inline constexpr std::uint8_t MetaTalkFlags = 0x06;  // passed through unchanged
inline constexpr std::uint8_t MetaForwarded = 0x07;  // the sender's bits that are forwarded
inline constexpr std::uint8_t MetaEcho = 0x08;       // downstream only: an echo-test copy

inline constexpr std::size_t DownMetaSize = 11;

struct UpMeta {
  std::uint8_t flags = 0;
  std::uint8_t whisperIndex = 0;

  friend bool operator==(const UpMeta&, const UpMeta&) = default;
};

// Reads the upstream form; data shorter than 2 bytes gives flags 0 and index 0.
UpMeta ParseUpMeta(std::span<const std::uint8_t> data) noexcept;

// Appends the 11-byte downstream form.
void AppendDownMeta(std::vector<std::uint8_t>& out, std::uint8_t flags, std::uint32_t session,
                    std::uint16_t seq, std::uint32_t timestamp);

// Writes the 11-byte downstream form into a fixed buffer.
void PutDownMeta(std::span<std::uint8_t, DownMetaSize> out, std::uint8_t flags,
                 std::uint32_t session, std::uint16_t seq, std::uint32_t timestamp) noexcept;

}  // namespace vorlane::proto
