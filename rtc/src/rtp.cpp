/*
 * Reads RTP packets in place from a byte buffer and writes new ones into a caller's buffer.
 * RtpView::Parse checks lengths up front, including a walk of the extension block, so later reads
 * need no error path. RtpPacket is the editable form: it stores CSRCs and extension bytes itself
 * but only refers to its payload, whose buffer must live until WriteTo returns. FromView links the
 * two, so a packet can be parsed, edited and written back over itself.
 */
#include "vorlane/rtc/rtp.hpp"

#include <algorithm>
#include <cstring>

#include "media_bytes.hpp"

namespace vorlane::rtc {

using detail::Load16;
using detail::Load32;
using detail::Store16;
using detail::Store32;

std::string_view ToString(RtpParseError e) {
  switch (e) {
    case RtpParseError::kTooShort: return "rtp: packet shorter than its fixed header";
    case RtpParseError::kBadVersion: return "rtp: version is not 2";
    case RtpParseError::kTruncatedCsrcs: return "rtp: CSRC list runs past the packet";
    case RtpParseError::kTruncatedExtension: return "rtp: header extension runs past the packet";
    case RtpParseError::kBadExtensionElement: return "rtp: malformed header extension element";
    case RtpParseError::kBadPadding: return "rtp: invalid padding count";
  }
  return "rtp: invalid packet";
}

std::string_view ToString(RtpWriteError e) {
  switch (e) {
    case RtpWriteError::kBufferTooSmall: return "rtp: buffer too small";
    case RtpWriteError::kBadExtension: return "rtp: extension id or length not representable";
    case RtpWriteError::kExtensionsFull: return "rtp: too many header extensions";
    case RtpWriteError::kTooManyCsrcs: return "rtp: more than 15 CSRCs";
    case RtpWriteError::kBadPadding: return "rtp: invalid padding";
  }
  return "rtp: cannot write packet";
}

namespace {

// The low four bits are application bits and are ignored, so 0x1007 counts as the two-byte form
// just like 0x1000.
bool IsTwoByteProfile(uint16_t profile) { return (profile & 0xFFF0) == kTwoByteExtensionProfile; }

size_t PadTo4(size_t n) { return (n + 3) & ~size_t{3}; }

}  // namespace

// An empty result means either the end or a broken element; malformed() tells which. After an
// error pos_ stays put, so a further call stops at the same place.
std::optional<RtpExtension> RtpExtensionIterator::Next() {
  while (pos_ < block_.size()) {
    const uint8_t first = block_[pos_];
    if (first == 0) {  // padding between or after elements
      ++pos_;
      continue;
    }
    uint8_t id;
    size_t size;
    size_t head;
    if (two_byte_) {
      if (pos_ + 2 > block_.size()) {
        malformed_ = true;
        return std::nullopt;
      }
      id = first;
      size = block_[pos_ + 1];
      head = 2;
    } else {
      id = first >> 4;
      // Moving to the end stops later calls too, and malformed_ stays false because this is a
      // regular way to finish.
      if (id == 15) {  // reserved: processing ends here
        pos_ = block_.size();
        return std::nullopt;
      }
      // The low nibble holds the length minus one: 0x32 is id 3 with three data bytes.
      size = (first & 0x0F) + 1u;
      head = 1;
    }
    if (pos_ + head + size > block_.size()) {
      malformed_ = true;
      return std::nullopt;
    }
    RtpExtension ext{id, block_.subspan(pos_ + head, size)};
    pos_ += head + size;
    return ext;
  }
  return std::nullopt;
}

std::expected<RtpView, RtpParseError> RtpView::Parse(std::span<const uint8_t> packet) {
  if (packet.size() < kRtpFixedHeaderSize) return std::unexpected(RtpParseError::kTooShort);
  if ((packet[0] >> 6) != 2) return std::unexpected(RtpParseError::kBadVersion);

  RtpView v;
  v.bytes_ = packet;
  // A first byte of 0xb2 counts two CSRCs, giving 12 + 8 = 20.
  size_t header = kRtpFixedHeaderSize + 4u * (packet[0] & 0x0F);
  if (header > packet.size()) return std::unexpected(RtpParseError::kTruncatedCsrcs);

  if (packet[0] & 0x10) {
    if (header + 4 > packet.size()) return std::unexpected(RtpParseError::kTruncatedExtension);
    v.ext_profile_ = Load16(packet, header);
    // The length counts 32-bit words after the four-byte head, so 2 means eight bytes.
    const size_t body = 4u * Load16(packet, header + 2);
    if (header + 4 + body > packet.size()) return std::unexpected(RtpParseError::kTruncatedExtension);
    v.ext_offset_ = header + 4;
    v.ext_size_ = body;
    header += 4 + body;
    // Refuses broken elements before the view is handed out. The fields above must be set first
    // because extensions() builds on them. A block with another profile is skipped whole.
    if (v.has_rfc8285_extensions()) {
      auto it = v.extensions();
      while (it.Next()) {
      }
      if (it.malformed()) return std::unexpected(RtpParseError::kBadExtensionElement);
    }
  }
  v.header_size_ = header;

  size_t end = packet.size();
  if (packet[0] & 0x20) {
    // Without this test the count would be read from the header's last byte.
    if (end == header) return std::unexpected(RtpParseError::kBadPadding);
    const uint8_t count = packet[end - 1];
    // The count includes its own byte, so zero is invalid. A count equal to the rest is accepted
    // and leaves an empty payload.
    if (count == 0 || count > end - header) return std::unexpected(RtpParseError::kBadPadding);
    v.padding_size_ = count;
    end -= count;
  }
  v.payload_size_ = end - header;
  return v;
}

uint16_t RtpView::sequence() const { return Load16(bytes_, 2); }
uint32_t RtpView::timestamp() const { return Load32(bytes_, 4); }
uint32_t RtpView::ssrc() const { return Load32(bytes_, 8); }
uint32_t RtpView::csrc(size_t i) const { return Load32(bytes_, kRtpFixedHeaderSize + 4 * i); }

bool RtpView::has_rfc8285_extensions() const {
  return has_extension() && (ext_profile_ == kOneByteExtensionProfile || IsTwoByteProfile(ext_profile_));
}

RtpExtensionIterator RtpView::extensions() const {
  if (!has_rfc8285_extensions()) return RtpExtensionIterator({}, false);
  return RtpExtensionIterator(extension_block(), IsTwoByteProfile(ext_profile_));
}

// The first element with this id wins. No value means absent, while an empty span is a present
// element without data.
std::optional<std::span<const uint8_t>> RtpView::Extension(uint8_t id) const {
  if (id == 0) return std::nullopt;
  auto it = extensions();
  while (auto ext = it.Next()) {
    if (ext->id == id) return ext->data;
  }
  return std::nullopt;
}

// ---- RtpPacket ----

std::expected<RtpPacket, RtpWriteError> RtpPacket::FromView(const RtpView& view) {
  // CSRCs and extension bytes are copied, the payload is not. Because elements pass through
  // SetExtension, a repeated id keeps its last value, while RtpView::Extension reports the first.
  RtpPacket p;
  p.marker = view.marker();
  p.payload_type = view.payload_type();
  p.sequence = view.sequence();
  p.timestamp = view.timestamp();
  p.ssrc = view.ssrc();
  p.payload = view.payload();
  p.csrc_count_ = view.csrc_count();
  for (size_t i = 0; i < p.csrc_count_; ++i) p.csrcs_[i] = view.csrc(i);
  auto it = view.extensions();
  while (auto ext = it.Next()) {
    if (auto r = p.SetExtension(ext->id, ext->data); !r) return std::unexpected(r.error());
  }
  return p;
}

std::expected<void, RtpWriteError> RtpPacket::SetCsrcs(std::span<const uint32_t> csrcs) {
  if (csrcs.size() > kRtpMaxCsrcs) return std::unexpected(RtpWriteError::kTooManyCsrcs);
  std::copy(csrcs.begin(), csrcs.end(), csrcs_.begin());
  csrc_count_ = csrcs.size();
  return {};
}

// Equal size overwrites in place; another size removes the slot and appends, which moves the
// element to the end of the write order. 255 is the largest length that one byte can hold.
std::expected<void, RtpWriteError> RtpPacket::SetExtension(uint8_t id, std::span<const uint8_t> data) {
  if (id == 0 || data.size() > 255) return std::unexpected(RtpWriteError::kBadExtension);
  for (size_t i = 0; i < ext_count_; ++i) {
    if (slots_[i].id != id) continue;
    if (slots_[i].size == data.size()) {
      std::copy(data.begin(), data.end(), ext_data_.begin() + slots_[i].offset);
      return {};
    }
    ClearExtension(id);
    break;
  }
  // Tested after the removal above, so an element can still change size when all slots are taken.
  if (ext_count_ == kMaxExtensions) return std::unexpected(RtpWriteError::kExtensionsFull);
  if (ext_used_ + data.size() > kMaxExtensionBytes) Compact();
  if (ext_used_ + data.size() > kMaxExtensionBytes) return std::unexpected(RtpWriteError::kExtensionsFull);
  slots_[ext_count_++] = Slot{id, static_cast<uint8_t>(data.size()), static_cast<uint16_t>(ext_used_)};
  std::copy(data.begin(), data.end(), ext_data_.begin() + ext_used_);
  ext_used_ += data.size();
  return {};
}

bool RtpPacket::ClearExtension(uint8_t id) {
  for (size_t i = 0; i < ext_count_; ++i) {
    if (slots_[i].id != id) continue;
    // Closes the gap in the slot list and keeps the order. The data bytes stay behind as a hole
    // until Compact runs.
    std::copy(slots_.begin() + i + 1, slots_.begin() + ext_count_, slots_.begin() + i);
    --ext_count_;
    if (ext_count_ == 0) ext_used_ = 0;
    return true;
  }
  return false;
}

void RtpPacket::ClearExtensions() {
  ext_count_ = 0;
  ext_used_ = 0;
}

std::optional<std::span<const uint8_t>> RtpPacket::Extension(uint8_t id) const {
  for (size_t i = 0; i < ext_count_; ++i) {
    if (slots_[i].id == id) return std::span<const uint8_t>(ext_data_.data() + slots_[i].offset, slots_[i].size);
  }
  return std::nullopt;
}

// Moves the live extension bytes to the front, reclaiming space left by replaced
// or cleared elements.
void RtpPacket::Compact() {
  std::array<uint8_t, kMaxExtensionBytes> packed;
  size_t used = 0;
  for (size_t i = 0; i < ext_count_; ++i) {
    std::copy_n(ext_data_.begin() + slots_[i].offset, slots_[i].size, packed.begin() + used);
    slots_[i].offset = static_cast<uint16_t>(used);
    used += slots_[i].size;
  }
  std::copy_n(packed.begin(), used, ext_data_.begin());
  ext_used_ = used;
}

// One element outside ids 1 to 14 or sizes 1 to 16 moves the whole block to the two-byte form,
// because the profile covers the block.
bool RtpPacket::NeedsTwoByteForm() const {
  for (size_t i = 0; i < ext_count_; ++i) {
    if (slots_[i].id > 14 || slots_[i].size == 0 || slots_[i].size > 16) return true;
  }
  return false;
}

// Size before padding. Elements of 1 and 16 bytes in one-byte form give 2 + 17 = 19.
size_t RtpPacket::ExtensionBodySize() const {
  const size_t head = NeedsTwoByteForm() ? 2 : 1;
  size_t n = 0;
  for (size_t i = 0; i < ext_count_; ++i) n += head + slots_[i].size;
  return n;
}

size_t RtpPacket::header_size() const {
  size_t n = kRtpFixedHeaderSize + 4 * csrc_count_;
  if (ext_count_ > 0) n += 4 + PadTo4(ExtensionBodySize());
  return n;
}

// The size test comes first, so a failed call leaves out untouched. header_size() must agree with
// the bytes written below, because it decides where the payload goes.
std::expected<size_t, RtpWriteError> RtpPacket::WriteTo(std::span<uint8_t> out) const {
  const size_t header = header_size();
  const size_t total = header + payload.size() + padding;
  if (out.size() < total) return std::unexpected(RtpWriteError::kBufferTooSmall);

  // The payload may live in `out` itself (rewriting a packet in place), so it is
  // moved before the header is written over the bytes in front of it.
  if (!payload.empty()) std::memmove(out.data() + header, payload.data(), payload.size());

  out[0] = static_cast<uint8_t>(0x80 | (padding ? 0x20 : 0) | (ext_count_ ? 0x10 : 0) | csrc_count_);
  out[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (payload_type & 0x7F));
  Store16(out, 2, sequence);
  Store32(out, 4, timestamp);
  Store32(out, 8, ssrc);
  size_t at = kRtpFixedHeaderSize;
  for (size_t i = 0; i < csrc_count_; ++i, at += 4) Store32(out, at, csrcs_[i]);

  if (ext_count_ > 0) {
    const bool two_byte = NeedsTwoByteForm();
    const size_t body = PadTo4(ExtensionBodySize());
    Store16(out, at, two_byte ? kTwoByteExtensionProfile : kOneByteExtensionProfile);
    Store16(out, at + 2, static_cast<uint16_t>(body / 4));
    size_t pos = at + 4;
    for (size_t i = 0; i < ext_count_; ++i) {
      const Slot& s = slots_[i];
      if (two_byte) {
        out[pos++] = s.id;
        out[pos++] = s.size;
      } else {
        // An empty element forces the other form, so size is at least 1 and the subtraction cannot
        // wrap. Id 5 with 11 bytes gives 0x5a.
        out[pos++] = static_cast<uint8_t>((s.id << 4) | (s.size - 1));
      }
      std::copy_n(ext_data_.begin() + s.offset, s.size, out.begin() + pos);
      pos += s.size;
    }
    // Zeroes are what Next() skips as padding; old buffer contents left here would be read as
    // elements.
    std::fill(out.begin() + pos, out.begin() + at + 4 + body, uint8_t{0});
  }

  // The final byte holds the count including itself: padding of 3 writes 00 00 03.
  if (padding) {
    std::fill_n(out.begin() + header + payload.size(), padding - 1, uint8_t{0});
    out[total - 1] = padding;
  }
  return total;
}

}  // namespace vorlane::rtc
