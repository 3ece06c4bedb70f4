/*
 * Reads, writes and summarises RTCP, the control traffic that runs beside RTP media. Incoming
 * datagrams are framed by RtcpCompound, whose Next hands out packets that a typed view then checks
 * for type and body size. The view accessors check nothing themselves, so a view must come from a
 * successful Parse. Outgoing packets are appended to a caller's buffer by RtcpWriter, which
 * reserves room through Begin. RtpReceiveStatistics turns packet arrivals into report blocks, and
 * RoundTripTime evaluates such a block at the other end. Parsed packets and views point into the
 * datagram, so it must outlive them.
 */
#include "vorlane/rtc/rtcp.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>

#include "media_bytes.hpp"

namespace vorlane::rtc {

using detail::Load16;
using detail::Load24;
using detail::Load32;
using detail::Load64;
using detail::Store16;
using detail::Store24;
using detail::Store32;
using detail::Store64;

namespace {

constexpr size_t kHeaderSize = 4;
constexpr size_t kReportBlockSize = 24;
// The count shares the first header byte with the version and padding bits, which leaves it five
// bits.
constexpr size_t kMaxCount = 31;

// Rounds up to a multiple of 4: 5 becomes 8, 8 stays 8.
size_t PadTo4(size_t n) { return (n + 3) & ~size_t{3}; }

// The caller must have made sure that 24 bytes are readable from at. The report views do so by
// testing the body size against their block count in Parse.
ReportBlock ReadReportBlock(std::span<const uint8_t> b, size_t at) {
  ReportBlock r;
  r.ssrc = Load32(b, at);
  r.fraction_lost = b[at + 4];
  const uint32_t lost = Load24(b, at + 5);
  // The count is a signed 24-bit number, so bit 23 has to be spread over the top byte: 0xFFFFFF
  // becomes 0xFFFFFFFF, which is -1.
  r.cumulative_lost = (lost & 0x800000) ? static_cast<int32_t>(lost | 0xFF000000u) : static_cast<int32_t>(lost);
  r.highest_sequence = Load32(b, at + 8);
  r.jitter = Load32(b, at + 12);
  r.last_sr = Load32(b, at + 16);
  r.delay_since_last_sr = Load32(b, at + 20);
  return r;
}

void WriteReportBlock(std::span<uint8_t> b, size_t at, const ReportBlock& r) {
  Store32(b, at, r.ssrc);
  b[at + 4] = r.fraction_lost;
  // Clamp to the 24-bit signed range before truncating.
  const int32_t lost = std::clamp(r.cumulative_lost, -0x800000, 0x7FFFFF);
  // Keeps the low three bytes of the two's complement value: -3 is stored as 0xFFFFFD, and
  // ReadReportBlock restores the sign.
  Store24(b, at + 5, static_cast<uint32_t>(lost) & 0xFFFFFF);
  Store32(b, at + 8, r.highest_sequence);
  Store32(b, at + 12, r.jitter);
  Store32(b, at + 16, r.last_sr);
  Store32(b, at + 20, r.delay_since_last_sr);
}

}  // namespace

// Tells RTCP from RTP on a shared port. RTP keeps its marker bit and payload type in the second
// byte, so payload type 96 with the marker set gives 224, just outside the range. The version bits
// are left to RtcpCompound::Parse.
bool IsRtcp(std::span<const uint8_t> packet) {
  return packet.size() >= kHeaderSize && packet[1] >= 192 && packet[1] <= 223;
}

// The final return serves values outside the enum. The texts are literals, so the returned view
// stays valid for the whole run.
std::string_view ToString(RtcpParseError e) {
  switch (e) {
    case RtcpParseError::kTooShort: return "rtcp: packet shorter than its header";
    case RtcpParseError::kBadVersion: return "rtcp: version is not 2";
    case RtcpParseError::kBadLength: return "rtcp: length runs past the datagram";
    case RtcpParseError::kBadPadding: return "rtcp: invalid padding count";
    case RtcpParseError::kWrongType: return "rtcp: unexpected packet type";
    case RtcpParseError::kMalformed: return "rtcp: malformed packet body";
  }
  return "rtcp: invalid packet";
}

std::string_view ToString(RtcpWriteError e) {
  switch (e) {
    case RtcpWriteError::kBufferTooSmall: return "rtcp: buffer too small";
    case RtcpWriteError::kTooManyItems: return "rtcp: too many items for one packet";
    case RtcpWriteError::kTextTooLong: return "rtcp: text longer than 255 bytes";
  }
  return "rtcp: cannot write packet";
}

// ---- compound framing ----

std::expected<RtcpCompound, RtcpParseError> RtcpCompound::Parse(std::span<const uint8_t> datagram) {
  // An empty datagram would never enter the loop below and would pass as valid without this check.
  if (datagram.size() < kHeaderSize) return std::unexpected(RtcpParseError::kTooShort);
  size_t pos = 0;
  // The whole chain is checked before a compound is returned, so one bad packet rejects the
  // datagram and Next can rely on the framing.
  while (pos < datagram.size()) {
    if (datagram.size() - pos < kHeaderSize) return std::unexpected(RtcpParseError::kTooShort);
    if ((datagram[pos] >> 6) != 2) return std::unexpected(RtcpParseError::kBadVersion);
    // The field counts 32-bit words minus one: 7 means 32 bytes. The smallest result is 4, so pos
    // always advances and the loop ends.
    const size_t len = (size_t{Load16(datagram, pos + 2)} + 1) * 4;
    if (len > datagram.size() - pos) return std::unexpected(RtcpParseError::kBadLength);
    if (datagram[pos] & 0x20) {
      // The last byte counts the padding including itself, so zero is impossible. With len 8, a
      // count of 4 leaves an empty body, while 5 would reach into the header and is refused.
      const uint8_t pad = datagram[pos + len - 1];
      if (pad == 0 || pad > len - kHeaderSize) return std::unexpected(RtcpParseError::kBadPadding);
    }
    pos += len;
  }
  RtcpCompound c;
  c.bytes_ = datagram;
  return c;
}

std::optional<RtcpPacket> RtcpCompound::Next() {
  if (pos_ + kHeaderSize > bytes_.size()) return std::nullopt;
  const size_t len = (size_t{Load16(bytes_, pos_ + 2)} + 1) * 4;
  if (len > bytes_.size() - pos_) return std::nullopt;  // checked by Parse; kept for safety
  RtcpPacket p;
  p.bytes_ = bytes_.subspan(pos_, len);
  // bytes_ keeps the padding and body_ drops it, so the size checks in the typed views do not take
  // padding for content.
  const size_t pad = (p.bytes_[0] & 0x20) ? p.bytes_[len - 1] : 0;
  p.body_ = p.bytes_.subspan(kHeaderSize, len - kHeaderSize - std::min(pad, len - kHeaderSize));
  pos_ += len;
  return p;
}

// ---- reports ----

std::expected<SenderReportView, RtcpParseError> SenderReportView::Parse(const RtcpPacket& p) {
  if (p.type() != rtcp_type::kSenderReport) return std::unexpected(RtcpParseError::kWrongType);
  // The fixed part is the SSRC (4 bytes) and the sender info (20), so two blocks need 24 + 48 = 72
  // bytes. A longer body is accepted and the rest ignored.
  if (p.body().size() < 24 + kReportBlockSize * p.count()) return std::unexpected(RtcpParseError::kMalformed);
  SenderReportView v;
  v.body_ = p.body();
  v.count_ = p.count();
  return v;
}

uint32_t SenderReportView::ssrc() const { return Load32(body_, 0); }

SenderInfo SenderReportView::info() const {
  return SenderInfo{Load64(body_, 4), Load32(body_, 12), Load32(body_, 16), Load32(body_, 20)};
}

// i must be below the count that Parse checked, or the read leaves the verified part of the body.
ReportBlock SenderReportView::report(size_t i) const { return ReadReportBlock(body_, 24 + kReportBlockSize * i); }

std::expected<ReceiverReportView, RtcpParseError> ReceiverReportView::Parse(const RtcpPacket& p) {
  if (p.type() != rtcp_type::kReceiverReport) return std::unexpected(RtcpParseError::kWrongType);
  // Here the SSRC alone precedes the blocks: one block needs 28 bytes, none needs 4.
  if (p.body().size() < 4 + kReportBlockSize * p.count()) return std::unexpected(RtcpParseError::kMalformed);
  ReceiverReportView v;
  v.body_ = p.body();
  v.count_ = p.count();
  return v;
}

uint32_t ReceiverReportView::ssrc() const { return Load32(body_, 0); }

ReportBlock ReceiverReportView::report(size_t i) const { return ReadReportBlock(body_, 4 + kReportBlockSize * i); }

// ---- SDES ----

std::expected<SdesView, RtcpParseError> SdesView::Parse(const RtcpPacket& p) {
  if (p.type() != rtcp_type::kSdes) return std::unexpected(RtcpParseError::kWrongType);
  const auto body = p.body();
  // A dry run over the chunks, so that Next meets no broken item. A chunk is an SSRC, then items
  // of type, length and text, then a zero byte and padding. With one 9-byte text pos goes 4, 15
  // and, past the terminator, 16.
  size_t pos = 0;
  for (size_t chunk = 0; chunk < p.count(); ++chunk) {
    if (pos + 4 > body.size()) return std::unexpected(RtcpParseError::kMalformed);
    pos += 4;
    for (;;) {
      if (pos >= body.size()) return std::unexpected(RtcpParseError::kMalformed);
      if (body[pos] == 0) {  // end of the item list, then padding to a word boundary
        // Chunks start on word boundaries counted from the body, so rounding the offset is enough.
        // A zero at 15 leads to 16, a zero at 16 leads to 20.
        pos = PadTo4(pos + 1);
        if (pos > body.size()) return std::unexpected(RtcpParseError::kMalformed);
        break;
      }
      // The first test guards the read of the length byte in the second, so their order matters.
      if (pos + 2 > body.size() || pos + 2 + body[pos + 1] > body.size()) {
        return std::unexpected(RtcpParseError::kMalformed);
      }
      pos += 2 + body[pos + 1];
    }
  }
  SdesView v;
  v.body_ = body;
  v.chunks_left_ = p.count();
  return v;
}

// Keeps its place between calls: in_chunk_ tells whether a chunk's SSRC has been read, and ssrc_
// is attached to the items that follow it. The loop lets one call run past chunk ends and chunks
// without items.
std::optional<SdesItem> SdesView::Next() {
  for (;;) {
    if (!in_chunk_) {
      if (chunks_left_ == 0 || pos_ + 4 > body_.size()) return std::nullopt;
      ssrc_ = Load32(body_, pos_);
      pos_ += 4;
      --chunks_left_;
      in_chunk_ = true;
    }
    if (pos_ >= body_.size()) return std::nullopt;
    const uint8_t type = body_[pos_];
    if (type == 0) {
      pos_ = PadTo4(pos_ + 1);
      in_chunk_ = false;
      continue;
    }
    if (pos_ + 2 > body_.size()) return std::nullopt;
    const size_t len = body_[pos_ + 1];
    if (pos_ + 2 + len > body_.size()) return std::nullopt;
    SdesItem item{ssrc_, type,
                  std::string_view(reinterpret_cast<const char*>(body_.data() + pos_ + 2), len)};
    pos_ += 2 + len;
    return item;
  }
}

// ---- BYE ----

std::expected<ByeView, RtcpParseError> ByeView::Parse(const RtcpPacket& p) {
  if (p.type() != rtcp_type::kBye) return std::unexpected(RtcpParseError::kWrongType);
  const auto body = p.body();
  const size_t ids = 4u * p.count();
  if (body.size() < ids) return std::unexpected(RtcpParseError::kMalformed);
  ByeView v;
  v.body_ = body;
  v.count_ = p.count();
  // Bytes left after the ids mean that a reason is present, led by its length. Whatever follows
  // the text is ignored as padding. With one id and the reason "left", the length sits at offset 4
  // and the text at 5 to 8 of a 12-byte body.
  if (body.size() > ids) {
    const size_t len = body[ids];
    if (ids + 1 + len > body.size()) return std::unexpected(RtcpParseError::kMalformed);
    v.reason_ = std::string_view(reinterpret_cast<const char*>(body.data() + ids + 1), len);
  }
  return v;
}

uint32_t ByeView::ssrc(size_t i) const { return Load32(body_, 4 * i); }

// ---- feedback ----

size_t NackPair::Count() const { return 1 + static_cast<size_t>(std::popcount(lost_bitmask)); }

// Compares each number with the latest pair alone, so ascending input packs best. {1, 2, 3, 17}
// has distances 1, 2 and 16 from 1 and becomes {1, 0x8003}. A repeat of the pair's id, or a number
// behind it, opens another pair.
std::optional<size_t> PackNackPairs(std::span<const uint16_t> sequences, std::span<NackPair> out) {
  size_t n = 0;
  for (uint16_t s : sequences) {
    if (n > 0) {
      // The cast makes the distance wrap with the sequence numbers: from 65534 to 0 it is 2.
      const uint16_t d = static_cast<uint16_t>(s - out[n - 1].packet_id);
      if (d >= 1 && d <= 16) {
        out[n - 1].lost_bitmask |= static_cast<uint16_t>(1u << (d - 1));
        continue;
      }
    }
    if (n == out.size()) return std::nullopt;
    out[n++] = NackPair{s, 0};
  }
  return n;
}

std::expected<NackView, RtcpParseError> NackView::Parse(const RtcpPacket& p) {
  // Feedback packets hold a message format in the bits where reports hold their count, so count()
  // is compared with the format number.
  if (p.type() != rtcp_type::kRtpFeedback || p.count() != kFmtNack) return std::unexpected(RtcpParseError::kWrongType);
  if (p.body().size() < 8) return std::unexpected(RtcpParseError::kMalformed);
  NackView v;
  v.body_ = p.body();
  // A NACK without pairs is accepted with a count of 0.
  v.count_ = (p.body().size() - 8) / 4;
  return v;
}

uint32_t NackView::sender_ssrc() const { return Load32(body_, 0); }
uint32_t NackView::media_ssrc() const { return Load32(body_, 4); }
NackPair NackView::pair(size_t i) const { return NackPair{Load16(body_, 8 + 4 * i), Load16(body_, 10 + 4 * i)}; }

std::expected<PliView, RtcpParseError> PliView::Parse(const RtcpPacket& p) {
  if (p.type() != rtcp_type::kPayloadFeedback || p.count() != kFmtPli) return std::unexpected(RtcpParseError::kWrongType);
  if (p.body().size() < 8) return std::unexpected(RtcpParseError::kMalformed);
  PliView v;
  v.body_ = p.body();
  return v;
}

uint32_t PliView::sender_ssrc() const { return Load32(body_, 0); }
uint32_t PliView::media_ssrc() const { return Load32(body_, 4); }

std::expected<FirView, RtcpParseError> FirView::Parse(const RtcpPacket& p) {
  if (p.type() != rtcp_type::kPayloadFeedback || p.count() != kFmtFir) return std::unexpected(RtcpParseError::kWrongType);
  const size_t size = p.body().size();
  // The first test has to come first, because size - 8 is unsigned and would wrap. A body of 12
  // leaves half an entry and is refused; 24 gives two entries.
  if (size < 8 || (size - 8) % 8 != 0) return std::unexpected(RtcpParseError::kMalformed);
  FirView v;
  v.body_ = p.body();
  v.count_ = (size - 8) / 8;
  return v;
}

uint32_t FirView::sender_ssrc() const { return Load32(body_, 0); }
FirEntry FirView::entry(size_t i) const { return FirEntry{Load32(body_, 8 + 8 * i), body_[12 + 8 * i]}; }

// ---- writer ----

std::expected<size_t, RtcpWriteError> RtcpWriter::Begin(uint8_t count, uint8_t type, size_t body_bytes) {
  const size_t total = kHeaderSize + body_bytes;
  if (total / 4 - 1 > 0xFFFF) return std::unexpected(RtcpWriteError::kTooManyItems);
  if (total > out_.size() - used_) return std::unexpected(RtcpWriteError::kBufferTooSmall);
  const size_t at = used_;
  // The callers rely on these zeros: the SDES terminator, the padding after texts, the media SSRC
  // of a FIR and the spare bytes of its entries are not stored separately.
  std::fill_n(out_.begin() + at, total, uint8_t{0});
  // 0x80 is version 2 without the padding bit. count must not exceed 31: 32 would give 0xA0 and
  // set that bit.
  out_[at] = static_cast<uint8_t>(0x80 | count);
  out_[at + 1] = type;
  Store16(out_, at + 2, static_cast<uint16_t>(total / 4 - 1));
  used_ += total;
  return at;
}

RtcpWriter::Status RtcpWriter::AddSenderReport(uint32_t ssrc, const SenderInfo& info,
                                               std::span<const ReportBlock> reports) {
  // Has to precede the narrowing to uint8_t, where 256 reports would turn into a count of 0.
  if (reports.size() > kMaxCount) return std::unexpected(RtcpWriteError::kTooManyItems);
  auto at = Begin(static_cast<uint8_t>(reports.size()), rtcp_type::kSenderReport, 24 + kReportBlockSize * reports.size());
  if (!at) return std::unexpected(at.error());
  const size_t b = *at + kHeaderSize;
  Store32(out_, b, ssrc);
  Store64(out_, b + 4, info.ntp_time);
  Store32(out_, b + 12, info.rtp_timestamp);
  Store32(out_, b + 16, info.packet_count);
  Store32(out_, b + 20, info.octet_count);
  for (size_t i = 0; i < reports.size(); ++i) WriteReportBlock(out_, b + 24 + kReportBlockSize * i, reports[i]);
  return {};
}

RtcpWriter::Status RtcpWriter::AddReceiverReport(uint32_t ssrc, std::span<const ReportBlock> reports) {
  if (reports.size() > kMaxCount) return std::unexpected(RtcpWriteError::kTooManyItems);
  auto at = Begin(static_cast<uint8_t>(reports.size()), rtcp_type::kReceiverReport, 4 + kReportBlockSize * reports.size());
  if (!at) return std::unexpected(at.error());
  const size_t b = *at + kHeaderSize;
  Store32(out_, b, ssrc);
  for (size_t i = 0; i < reports.size(); ++i) WriteReportBlock(out_, b + 4 + kReportBlockSize * i, reports[i]);
  return {};
}

RtcpWriter::Status RtcpWriter::AddSdesCname(uint32_t ssrc, std::string_view cname) {
  if (cname.size() > 255) return std::unexpected(RtcpWriteError::kTextTooLong);
  // SSRC, CNAME item, at least one terminating zero, padded to a word.
  auto at = Begin(1, rtcp_type::kSdes, PadTo4(4 + 2 + cname.size() + 1));
  if (!at) return std::unexpected(at.error());
  const size_t b = *at + kHeaderSize;
  Store32(out_, b, ssrc);
  out_[b + 4] = kSdesCname;
  out_[b + 5] = static_cast<uint8_t>(cname.size());
  // The terminating zero comes from Begin. A 9-byte name fills 4 + 2 + 9 + 1 = 16 bytes; a 10-byte
  // name takes 20.
  std::copy(cname.begin(), cname.end(), out_.begin() + b + 6);
  return {};
}

RtcpWriter::Status RtcpWriter::AddBye(std::span<const uint32_t> ssrcs, std::string_view reason) {
  if (ssrcs.size() > kMaxCount) return std::unexpected(RtcpWriteError::kTooManyItems);
  if (reason.size() > 255) return std::unexpected(RtcpWriteError::kTextTooLong);
  // An empty reason leaves out its length byte as well, so ByeView finds nothing after the ids.
  // "left" takes 1 + 4 = 5 bytes, padded to 8.
  const size_t reason_bytes = reason.empty() ? 0 : PadTo4(1 + reason.size());
  auto at = Begin(static_cast<uint8_t>(ssrcs.size()), rtcp_type::kBye, 4 * ssrcs.size() + reason_bytes);
  if (!at) return std::unexpected(at.error());
  size_t b = *at + kHeaderSize;
  for (uint32_t s : ssrcs) {
    Store32(out_, b, s);
    b += 4;
  }
  if (!reason.empty()) {
    out_[b] = static_cast<uint8_t>(reason.size());
    std::copy(reason.begin(), reason.end(), out_.begin() + b + 1);
  }
  return {};
}

RtcpWriter::Status RtcpWriter::AddNack(uint32_t sender_ssrc, uint32_t media_ssrc, std::span<const NackPair> pairs) {
  // Pairs need no limit of their own, as Begin refuses a body that the length field cannot
  // express.
  auto at = Begin(kFmtNack, rtcp_type::kRtpFeedback, 8 + 4 * pairs.size());
  if (!at) return std::unexpected(at.error());
  const size_t b = *at + kHeaderSize;
  Store32(out_, b, sender_ssrc);
  Store32(out_, b + 4, media_ssrc);
  for (size_t i = 0; i < pairs.size(); ++i) {
    Store16(out_, b + 8 + 4 * i, pairs[i].packet_id);
    Store16(out_, b + 10 + 4 * i, pairs[i].lost_bitmask);
  }
  return {};
}

RtcpWriter::Status RtcpWriter::AddPli(uint32_t sender_ssrc, uint32_t media_ssrc) {
  auto at = Begin(kFmtPli, rtcp_type::kPayloadFeedback, 8);
  if (!at) return std::unexpected(at.error());
  Store32(out_, *at + 4, sender_ssrc);
  Store32(out_, *at + 8, media_ssrc);
  return {};
}

RtcpWriter::Status RtcpWriter::AddFir(uint32_t sender_ssrc, std::span<const FirEntry> entries) {
  auto at = Begin(kFmtFir, rtcp_type::kPayloadFeedback, 8 + 8 * entries.size());
  if (!at) return std::unexpected(at.error());
  const size_t b = *at + kHeaderSize;
  Store32(out_, b, sender_ssrc);  // media SSRC stays 0: the entries name the targets
  for (size_t i = 0; i < entries.size(); ++i) {
    Store32(out_, b + 8 + 8 * i, entries[i].ssrc);
    out_[b + 12 + 8 * i] = entries[i].sequence;
  }
  return {};
}

// Meant for packets that are already complete, header included. The bytes are copied unexamined,
// so the caller must pass whole packets with a correct length field to keep the compound
// parseable.
RtcpWriter::Status RtcpWriter::AddRaw(std::span<const uint8_t> packet) {
  if (packet.size() > out_.size() - used_) return std::unexpected(RtcpWriteError::kBufferTooSmall);
  std::copy(packet.begin(), packet.end(), out_.begin() + used_);
  used_ += packet.size();
  return {};
}

// ---- reception statistics ----

namespace {
constexpr uint32_t kMaxDropout = 3000;  // a jump forward up to this is loss, not a restart
constexpr uint32_t kMaxMisorder = 100;  // a step back up to this is reordering
}  // namespace

RtpReceiveStatistics::RtpReceiveStatistics(uint32_t ssrc, uint32_t clock_rate) : ssrc_(ssrc), clock_rate_(clock_rate) {}

// received_ goes to 0 and not 1 because OnPacket, which calls this, still counts the current
// packet. The jitter and the last sender report survive.
void RtpReceiveStatistics::Restart(uint16_t sequence) {
  base_seq_ = sequence;
  max_seq_ = sequence;
  bad_seq_ = 0x10001;  // no sequence number can match
  cycles_ = 0;
  received_ = 0;
  received_prior_ = 0;
  expected_prior_ = 0;
}

void RtpReceiveStatistics::OnPacket(uint16_t sequence, uint32_t rtp_timestamp, Clock::time_point arrival) {
  if (!started_) {
    started_ = true;
    first_arrival_ = arrival;
    Restart(sequence);
  } else {
    // Modulo 2^16 the distance falls into three ranges: 0 to 2999 is a step forward or a repeat of
    // the highest, 3000 to 65436 is a suspicious jump, 65437 to 65535 is a packet up to 99 behind.
    const uint16_t delta = static_cast<uint16_t>(sequence - max_seq_);
    if (delta < kMaxDropout) {
      // A step forward to a smaller number means that the 16-bit counter wrapped, as from 65535 to
      // 0.
      if (sequence < max_seq_) cycles_ += 0x10000;
      max_seq_ = sequence;
    } else if (delta <= 0x10000 - kMaxMisorder) {
      // A very large jump: the sender probably restarted. Believe it once two
      // packets in a row say so.
      if (sequence != bad_seq_) {
        // After 30000 this waits for 30001. The early return keeps the stray packet out of the
        // count and the jitter.
        bad_seq_ = static_cast<uint16_t>(sequence + 1);
        return;
      }
      Restart(sequence);
      // A restarted sender may use unrelated timestamps, and comparing them with the old ones
      // would distort the jitter.
      have_transit_ = false;
    }
    // else: duplicate or reordered; counted, but it does not move max_seq.
  }
  ++received_;

  // Interarrival jitter: the change in transit time between consecutive packets,
  // smoothed with gain 1/16, all in timestamp units.
  const auto since = std::chrono::duration_cast<std::chrono::microseconds>(arrival - first_arrival_).count();
  const int64_t arrival_units = since * static_cast<int64_t>(clock_rate_) / 1'000'000;
  const int64_t transit = arrival_units - static_cast<int64_t>(rtp_timestamp);
  if (have_transit_) {
    // Timestamps wrap at 2^32: take the difference modulo 2^32 as signed.
    int64_t d = static_cast<int32_t>(static_cast<uint32_t>(transit - transit_));
    if (d < 0) d = -d;
    // jitter_q4_ holds sixteen times the jitter, so the gain needs no fractions, and the 8 rounds
    // the shift. Starting from 0, a change of 480 stores 480, a jitter of 30.
    const int64_t j = static_cast<int64_t>(jitter_q4_) + d - ((static_cast<int64_t>(jitter_q4_) + 8) >> 4);
    jitter_q4_ = static_cast<uint32_t>(std::clamp<int64_t>(j, 0, UINT32_MAX));
  }
  transit_ = transit;
  have_transit_ = true;
}

void RtpReceiveStatistics::OnSenderReport(uint64_t ntp_time, Clock::time_point arrival) {
  last_sr_ = CompactNtp(ntp_time);
  last_sr_arrival_ = arrival;
}

// Signed, because duplicates can push the received count above the expected one: 5, 6, 6, 7 gives
// 3 expected, 4 received and a result of -1.
int64_t RtpReceiveStatistics::cumulative_lost() const {
  if (!started_) return 0;
  const int64_t expected = static_cast<int64_t>(extended_highest_sequence()) - base_seq_ + 1;
  return expected - static_cast<int64_t>(received_);
}

// A call closes the reporting interval by moving the prior counters forward. A second call with no
// packets in between finds an empty interval and sets no fraction, so call it once per report
// sent.
ReportBlock RtpReceiveStatistics::MakeReportBlock(Clock::time_point now) {
  ReportBlock b;
  b.ssrc = ssrc_;
  if (started_) {
    const uint64_t expected = static_cast<uint64_t>(extended_highest_sequence()) - base_seq_ + 1;
    const int64_t expected_interval = static_cast<int64_t>(expected - expected_prior_);
    const int64_t received_interval = static_cast<int64_t>(received_ - received_prior_);
    const int64_t lost_interval = expected_interval - received_interval;
    expected_prior_ = expected;
    received_prior_ = received_;
    if (expected_interval > 0 && lost_interval > 0) {
      // The loss as a share of 256: 2 lost out of 6 gives 512 / 6 = 85.
      b.fraction_lost = static_cast<uint8_t>(std::min<int64_t>(255, (lost_interval << 8) / expected_interval));
    }
    b.cumulative_lost = static_cast<int32_t>(std::clamp<int64_t>(cumulative_lost(), -0x800000, 0x7FFFFF));
    b.highest_sequence = extended_highest_sequence();
    b.jitter = jitter();
  }
  // Zero stands for no sender report yet, and RoundTripTime reads it the same way.
  if (last_sr_ != 0) {
    b.last_sr = last_sr_;
    const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(now - last_sr_arrival_).count();
    // The unit is 1/65536 second, so 500 ms becomes 32768. A now before the report's arrival is
    // clamped to 0.
    b.delay_since_last_sr = static_cast<uint32_t>(std::clamp<int64_t>(waited * 65536 / 1'000'000, 0, UINT32_MAX));
  }
  return b;
}

std::optional<std::chrono::microseconds> RoundTripTime(const ReportBlock& block, uint32_t compact_ntp_arrival) {
  if (block.last_sr == 0) return std::nullopt;
  // Compact NTP time wraps every 18 hours; differences are taken modulo 2^32.
  const uint32_t units = compact_ntp_arrival - block.last_sr - block.delay_since_last_sr;
  // The upper half of the range stands for a negative duration, so an arrival that is too early
  // gives no result.
  if (units >= 0x80000000u) return std::nullopt;
  return std::chrono::microseconds(int64_t{units} * 1'000'000 / 65536);
}

uint64_t ToNtpTime(std::chrono::system_clock::time_point t) {
  // NTP counts from 1900, the system clock from 1970; this is the distance.
  constexpr uint64_t kUnixToNtpSeconds = 2208988800ull;
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const uint64_t ns = static_cast<uint64_t>(since_epoch);
  const uint64_t seconds = ns / 1'000'000'000ull + kUnixToNtpSeconds;
  // Scales the nanoseconds to units of 1/2^32 second: half a second gives 0x80000000. The shifted
  // remainder stays below 2^62, so it cannot overflow.
  const uint64_t fraction = ((ns % 1'000'000'000ull) << 32) / 1'000'000'000ull;
  return (seconds << 32) | fraction;
}

}  // namespace vorlane::rtc
