// RTCP compound packets (RFC 3550) and the feedback messages a forwarding server
// uses (RFC 4585 generic NACK and PLI, RFC 5104 FIR).
//
// Reading: RtcpCompound::Parse checks the framing of every packet in a datagram;
// Next() then yields RtcpPacket views, and the typed views (SenderReport, Nack, ...)
// check and read one packet's body. Everything reads the caller's buffer in place.
// Packet types without a typed view (APP, REMB, transport-cc, XR, ...) are still
// framed and can be copied through unchanged with RtcpWriter::AddRaw.
//
// Writing: RtcpWriter appends packets to a caller buffer and refuses (without
// writing anything) a packet that does not fit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

namespace vorlane::rtc {

namespace rtcp_type {
inline constexpr uint8_t kSenderReport = 200;
inline constexpr uint8_t kReceiverReport = 201;
inline constexpr uint8_t kSdes = 202;
inline constexpr uint8_t kBye = 203;
inline constexpr uint8_t kApp = 204;
inline constexpr uint8_t kRtpFeedback = 205;      // FMT 1: generic NACK
inline constexpr uint8_t kPayloadFeedback = 206;  // FMT 1: PLI, FMT 4: FIR
}  // namespace rtcp_type
inline constexpr uint8_t kFmtNack = 1;
inline constexpr uint8_t kFmtPli = 1;
inline constexpr uint8_t kFmtFir = 4;
inline constexpr uint8_t kSdesCname = 1;

// RTP and RTCP share a port under rtcp-mux; RTCP packet types 192..223 occupy the
// second byte where RTP would carry marker + payload types 64..95 (RFC 5761).
bool IsRtcp(std::span<const uint8_t> packet);

enum class RtcpParseError {
  kTooShort,
  kBadVersion,
  kBadLength,   // length field runs past the datagram
  kBadPadding,
  kWrongType,   // typed view applied to another packet type
  kMalformed,   // body too short or inconsistent for its type
};
std::string_view ToString(RtcpParseError e);

// One packet of a compound: 4-byte header plus body (padding removed).
class RtcpPacket {
 public:
  uint8_t count() const { return bytes_[0] & 0x1F; }  // RC, SC or FMT
  uint8_t type() const { return bytes_[1]; }
  bool padding() const { return (bytes_[0] & 0x20) != 0; }
  std::span<const uint8_t> body() const { return body_; }
  // The whole packet as framed, padding included.
  std::span<const uint8_t> bytes() const { return bytes_; }

 private:
  friend class RtcpCompound;
  std::span<const uint8_t> bytes_;
  std::span<const uint8_t> body_;
};

class RtcpCompound {
 public:
  static std::expected<RtcpCompound, RtcpParseError> Parse(std::span<const uint8_t> datagram);
  // The next packet, or nothing after the last.
  std::optional<RtcpPacket> Next();
  void Rewind() { pos_ = 0; }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

struct ReportBlock {
  uint32_t ssrc = 0;
  uint8_t fraction_lost = 0;     // fixed point, /256
  int32_t cumulative_lost = 0;   // 24-bit signed on the wire
  uint32_t highest_sequence = 0; // extended highest sequence number received
  uint32_t jitter = 0;           // in timestamp units
  uint32_t last_sr = 0;          // middle 32 bits of the last SR's NTP time
  uint32_t delay_since_last_sr = 0;  // 1/65536 s
  friend bool operator==(const ReportBlock&, const ReportBlock&) = default;
};

struct SenderInfo {
  uint64_t ntp_time = 0;
  uint32_t rtp_timestamp = 0;
  uint32_t packet_count = 0;
  uint32_t octet_count = 0;
  friend bool operator==(const SenderInfo&, const SenderInfo&) = default;
};

class SenderReportView {
 public:
  static std::expected<SenderReportView, RtcpParseError> Parse(const RtcpPacket& p);
  uint32_t ssrc() const;
  SenderInfo info() const;
  size_t report_count() const { return count_; }
  ReportBlock report(size_t i) const;

 private:
  std::span<const uint8_t> body_;
  size_t count_ = 0;
};

class ReceiverReportView {
 public:
  static std::expected<ReceiverReportView, RtcpParseError> Parse(const RtcpPacket& p);
  uint32_t ssrc() const;
  size_t report_count() const { return count_; }
  ReportBlock report(size_t i) const;

 private:
  std::span<const uint8_t> body_;
  size_t count_ = 0;
};

struct SdesItem {
  uint32_t ssrc = 0;
  uint8_t type = 0;
  std::string_view text;
};

class SdesView {
 public:
  static std::expected<SdesView, RtcpParseError> Parse(const RtcpPacket& p);
  // Every item of every chunk in order, each tagged with its chunk's SSRC.
  std::optional<SdesItem> Next();

 private:
  std::span<const uint8_t> body_;
  size_t chunks_left_ = 0;
  size_t pos_ = 0;
  uint32_t ssrc_ = 0;
  bool in_chunk_ = false;
};

class ByeView {
 public:
  static std::expected<ByeView, RtcpParseError> Parse(const RtcpPacket& p);
  size_t ssrc_count() const { return count_; }
  uint32_t ssrc(size_t i) const;
  std::string_view reason() const { return reason_; }

 private:
  std::span<const uint8_t> body_;
  size_t count_ = 0;
  std::string_view reason_;
};

// Generic NACK entry: packet id plus a bitmask of the 16 following numbers.
struct NackPair {
  uint16_t packet_id = 0;
  uint16_t lost_bitmask = 0;
  size_t Count() const;  // sequence numbers named
  template <typename F>
  void ForEach(F&& f) const {
    f(packet_id);
    for (int bit = 0; bit < 16; ++bit) {
      if (lost_bitmask & (1u << bit)) f(static_cast<uint16_t>(packet_id + bit + 1));
    }
  }
  friend bool operator==(const NackPair&, const NackPair&) = default;
};

// Packs sequence numbers, in the given order, into pairs: a number within 16 after
// the open pair's packet id sets its bit, any other opens a new pair. Returns the
// number of pairs written, or nothing when `out` is too small.
std::optional<size_t> PackNackPairs(std::span<const uint16_t> sequences, std::span<NackPair> out);

class NackView {
 public:
  static std::expected<NackView, RtcpParseError> Parse(const RtcpPacket& p);
  uint32_t sender_ssrc() const;
  uint32_t media_ssrc() const;
  size_t pair_count() const { return count_; }
  NackPair pair(size_t i) const;

 private:
  std::span<const uint8_t> body_;
  size_t count_ = 0;
};

class PliView {
 public:
  static std::expected<PliView, RtcpParseError> Parse(const RtcpPacket& p);
  uint32_t sender_ssrc() const;
  uint32_t media_ssrc() const;

 private:
  std::span<const uint8_t> body_;
};

struct FirEntry {
  uint32_t ssrc = 0;
  uint8_t sequence = 0;
  friend bool operator==(const FirEntry&, const FirEntry&) = default;
};

class FirView {
 public:
  static std::expected<FirView, RtcpParseError> Parse(const RtcpPacket& p);
  uint32_t sender_ssrc() const;
  size_t entry_count() const { return count_; }
  FirEntry entry(size_t i) const;

 private:
  std::span<const uint8_t> body_;
  size_t count_ = 0;
};

enum class RtcpWriteError {
  kBufferTooSmall,
  kTooManyItems,  // more than 31 report blocks or SSRCs, or a packet beyond 65535 words
  kTextTooLong,   // SDES text or BYE reason over 255 bytes
};
std::string_view ToString(RtcpWriteError e);

class RtcpWriter {
 public:
  explicit RtcpWriter(std::span<uint8_t> out) : out_(out) {}

  using Status = std::expected<void, RtcpWriteError>;
  Status AddSenderReport(uint32_t ssrc, const SenderInfo& info, std::span<const ReportBlock> reports = {});
  Status AddReceiverReport(uint32_t ssrc, std::span<const ReportBlock> reports = {});
  Status AddSdesCname(uint32_t ssrc, std::string_view cname);
  Status AddBye(std::span<const uint32_t> ssrcs, std::string_view reason = {});
  Status AddNack(uint32_t sender_ssrc, uint32_t media_ssrc, std::span<const NackPair> pairs);
  Status AddPli(uint32_t sender_ssrc, uint32_t media_ssrc);
  Status AddFir(uint32_t sender_ssrc, std::span<const FirEntry> entries);
  // Copies one framed packet (RtcpPacket::bytes()) unchanged.
  Status AddRaw(std::span<const uint8_t> packet);

  size_t size() const { return used_; }
  std::span<const uint8_t> bytes() const { return out_.first(used_); }

 private:
  // Reserves a packet of `words` 32-bit words (header included) and writes its
  // header; returns the offset of its first byte.
  std::expected<size_t, RtcpWriteError> Begin(uint8_t count, uint8_t type, size_t body_bytes);

  std::span<uint8_t> out_;
  size_t used_ = 0;
};

// NTP time (RFC 5905 64-bit form) of a wall-clock instant, and its middle 32 bits
// as carried in the LSR field of report blocks.
uint64_t ToNtpTime(std::chrono::system_clock::time_point t);
inline uint32_t CompactNtp(uint64_t ntp) { return static_cast<uint32_t>(ntp >> 16); }

// Reception statistics of one incoming RTP stream, kept as RFC 3550 appendix A
// describes (sequence tracking with wrap-around and resynchronisation after a
// large jump, loss, interarrival jitter), for the report blocks we send about it.
class RtpReceiveStatistics {
 public:
  using Clock = std::chrono::steady_clock;
  RtpReceiveStatistics(uint32_t ssrc, uint32_t clock_rate);

  void OnPacket(uint16_t sequence, uint32_t rtp_timestamp, Clock::time_point arrival);
  // The stream's sender report, for the LSR and DLSR fields.
  void OnSenderReport(uint64_t ntp_time, Clock::time_point arrival);

  // A report block as of `now`; starts the next interval for the fraction lost.
  ReportBlock MakeReportBlock(Clock::time_point now);

  uint32_t ssrc() const { return ssrc_; }
  uint64_t packets_received() const { return received_; }
  uint32_t extended_highest_sequence() const { return cycles_ + max_seq_; }
  // Expected minus received since the first packet (negative with duplicates).
  int64_t cumulative_lost() const;
  // Interarrival jitter in timestamp units.
  uint32_t jitter() const { return jitter_q4_ >> 4; }

 private:
  void Restart(uint16_t sequence);

  uint32_t ssrc_;
  uint32_t clock_rate_;
  bool started_ = false;
  uint16_t max_seq_ = 0;
  uint32_t cycles_ = 0;  // count of wraps, times 65536
  uint32_t base_seq_ = 0;
  uint32_t bad_seq_ = 0;
  uint64_t received_ = 0;
  uint64_t expected_prior_ = 0;
  uint64_t received_prior_ = 0;
  bool have_transit_ = false;
  int64_t transit_ = 0;
  uint32_t jitter_q4_ = 0;  // jitter times 16
  Clock::time_point first_arrival_{};
  uint32_t last_sr_ = 0;
  Clock::time_point last_sr_arrival_{};
};

// Round-trip time from a report block a peer sent about one of our streams:
// arrival time minus LSR minus DLSR, all in compact NTP units. Nothing when the
// peer has not seen a sender report from us yet (LSR 0) or the result is negative.
std::optional<std::chrono::microseconds> RoundTripTime(const ReportBlock& block, uint32_t compact_ntp_arrival);

}  // namespace vorlane::rtc
