// RTP packets (RFC 3550) with RFC 8285 header extensions.
//
// RtpView reads a packet in place: Parse checks every length once, and the
// accessors then read the caller's buffer without copying or allocating.
// RtpPacket is the writable form: header fields, CSRCs and extensions are held
// in fixed inline storage (no allocation), the payload is a span the caller keeps
// alive, and WriteTo lays the whole packet into a caller buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

namespace vorlane::rtc {

inline constexpr size_t kRtpFixedHeaderSize = 12;
inline constexpr size_t kRtpMaxCsrcs = 15;
// Profile words that announce the two extension forms.
inline constexpr uint16_t kOneByteExtensionProfile = 0xBEDE;
inline constexpr uint16_t kTwoByteExtensionProfile = 0x1000;  // low 4 bits: app bits

// Why a packet was refused. An enum rather than an Error so that dropping a
// malformed packet costs no allocation.
enum class RtpParseError {
  kTooShort,
  kBadVersion,
  kTruncatedCsrcs,
  kTruncatedExtension,
  kBadExtensionElement,
  kBadPadding,
};
std::string_view ToString(RtpParseError e);

// One header extension element as found in a packet.
struct RtpExtension {
  uint8_t id = 0;
  std::span<const uint8_t> data;
};

// Walks the elements of an extension block; stops at the end, at a one-byte id 15
// (which ends processing by definition) or at a malformed element. Padding bytes
// are skipped. Blocks reached through RtpView were checked by Parse.
class RtpExtensionIterator {
 public:
  RtpExtensionIterator(std::span<const uint8_t> block, bool two_byte) : block_(block), two_byte_(two_byte) {}
  // The next element, or nothing at the end.
  std::optional<RtpExtension> Next();
  // True when Next stopped because an element did not fit.
  bool malformed() const { return malformed_; }

 private:
  std::span<const uint8_t> block_;
  size_t pos_ = 0;
  bool two_byte_;
  bool malformed_ = false;
};

class RtpView {
 public:
  static std::expected<RtpView, RtpParseError> Parse(std::span<const uint8_t> packet);

  bool padding() const { return (bytes_[0] & 0x20) != 0; }
  bool has_extension() const { return (bytes_[0] & 0x10) != 0; }
  uint8_t csrc_count() const { return bytes_[0] & 0x0F; }
  bool marker() const { return (bytes_[1] & 0x80) != 0; }
  uint8_t payload_type() const { return bytes_[1] & 0x7F; }
  uint16_t sequence() const;
  uint32_t timestamp() const;
  uint32_t ssrc() const;
  uint32_t csrc(size_t i) const;  // i < csrc_count()

  // Profile word of the extension block (0 when there is none), its body, and
  // whether it uses one of the RFC 8285 forms.
  uint16_t extension_profile() const { return ext_profile_; }
  std::span<const uint8_t> extension_block() const { return bytes_.subspan(ext_offset_, ext_size_); }
  bool has_rfc8285_extensions() const;
  RtpExtensionIterator extensions() const;
  // Data of the extension element with this id, if the packet has one.
  std::optional<std::span<const uint8_t>> Extension(uint8_t id) const;

  // Header bytes: fixed part, CSRCs and the extension block with its 4-byte head.
  size_t header_size() const { return header_size_; }
  std::span<const uint8_t> payload() const { return bytes_.subspan(header_size_, payload_size_); }
  uint8_t padding_size() const { return padding_size_; }
  std::span<const uint8_t> bytes() const { return bytes_; }

 private:
  std::span<const uint8_t> bytes_;
  size_t header_size_ = 0;
  size_t payload_size_ = 0;
  size_t ext_offset_ = 0;
  size_t ext_size_ = 0;
  uint16_t ext_profile_ = 0;
  uint8_t padding_size_ = 0;
};

enum class RtpWriteError {
  kBufferTooSmall,
  kBadExtension,    // id or length not representable
  kExtensionsFull,  // inline extension storage exhausted
  kTooManyCsrcs,
  kBadPadding,
};
std::string_view ToString(RtpWriteError e);

class RtpPacket {
 public:
  // Upper bounds of the inline storage for header extensions.
  static constexpr size_t kMaxExtensions = 16;
  static constexpr size_t kMaxExtensionBytes = 512;

  bool marker = false;
  uint8_t payload_type = 0;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  // Payload bytes; the caller keeps them alive until WriteTo.
  std::span<const uint8_t> payload;
  // Padding bytes to append (0 = no padding; else 1..255, the count included).
  uint8_t padding = 0;

  // Copies header fields, CSRCs and RFC 8285 extensions of a parsed packet; the
  // payload span points into the view's buffer. Padding is not carried over.
  static std::expected<RtpPacket, RtpWriteError> FromView(const RtpView& view);

  std::span<const uint32_t> csrcs() const { return {csrcs_.data(), csrc_count_}; }
  std::expected<void, RtpWriteError> SetCsrcs(std::span<const uint32_t> csrcs);

  // Sets or replaces the element with this id. Ids 1..14 with 1..16 bytes fit the
  // one-byte form; ids up to 255 and lengths up to 255 (zero included) need the
  // two-byte form, which WriteTo then uses for the whole block.
  std::expected<void, RtpWriteError> SetExtension(uint8_t id, std::span<const uint8_t> data);
  bool ClearExtension(uint8_t id);  // false when there was none
  void ClearExtensions();
  std::optional<std::span<const uint8_t>> Extension(uint8_t id) const;
  size_t extension_count() const { return ext_count_; }

  // Bytes WriteTo produces.
  size_t header_size() const;
  size_t size() const { return header_size() + payload.size() + padding; }
  // Writes the packet; returns its length.
  std::expected<size_t, RtpWriteError> WriteTo(std::span<uint8_t> out) const;

 private:
  struct Slot {
    uint8_t id;
    uint8_t size;
    uint16_t offset;
  };
  bool NeedsTwoByteForm() const;
  size_t ExtensionBodySize() const;  // unpadded
  void Compact();

  std::array<uint32_t, kRtpMaxCsrcs> csrcs_{};
  size_t csrc_count_ = 0;
  std::array<Slot, kMaxExtensions> slots_{};
  size_t ext_count_ = 0;
  std::array<uint8_t, kMaxExtensionBytes> ext_data_{};
  size_t ext_used_ = 0;
};

// Sequence-number arithmetic: the signed distance from a to b modulo 2^16, so that
// 65535 -> 0 is +1.
inline int16_t SequenceDelta(uint16_t from, uint16_t to) { return static_cast<int16_t>(static_cast<uint16_t>(to - from)); }

}  // namespace vorlane::rtc
