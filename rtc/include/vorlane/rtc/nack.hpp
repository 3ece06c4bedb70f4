// Video loss repair by retransmission (RFC 4585 generic NACK, RFC 4588 without
// its RTX format: a retransmission is the same packet again, same sequence
// number, which SRTP allows a sender to protect twice).
//
// Receiving: a NackGenerator per received stream tracks the sequence numbers
// that are missing over a window and says which to ask for, each at most
// every `interval` and at most `max_tries` times.
//
// Sending: what one source sends is the same for every viewer (payload,
// sequence number, timestamp), so one RetransmissionRing per source keeps the
// latest packets, and a NackResponder per viewer's local track answers that
// viewer's NACKs from it, each copy re-stamped with the viewer's SSRC and
// payload type by the track.
//
// Keyframe requests: PLI and FIR helpers build and read the RTCP that asks a
// sender for a keyframe.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "vorlane/rtc/track.hpp"

namespace vorlane::rtc {

struct NackGeneratorOptions {
  size_t window = 2048;  // how far behind the newest packet a gap is still asked for
  std::chrono::milliseconds interval{30};
  int max_tries = 4;
};

class NackGenerator {
 public:
  using Clock = std::chrono::steady_clock;
  explicit NackGenerator(NackGeneratorOptions options = {});

  // A received packet's sequence number.
  void OnPacket(uint16_t sequence);
  // The sequence numbers to ask for now, oldest first, written to `out`
  // (cleared first; its capacity is reused). Each counts as one try.
  void Collect(Clock::time_point now, std::vector<uint16_t>& out);
  // Sequence numbers missing now (tries left or not).
  size_t missing() const { return missing_; }

 private:
  struct Slot {
    int64_t sequence = -1;  // extended; -1 when the slot holds no gap
    int tries = 0;
    Clock::time_point last{};
  };
  void Forget(Slot& slot);

  const NackGeneratorOptions options_;
  std::vector<Slot> slots_;  // by extended sequence modulo window
  bool started_ = false;
  int64_t highest_ = 0;  // extended
  size_t missing_ = 0;
};

// The latest packets of one source in wire form (RTP, unencrypted), by
// sequence number. Thread-safe: the source stores, any viewer loads.
class RetransmissionRing {
 public:
  static constexpr size_t kMaxPacket = 1500;
  explicit RetransmissionRing(size_t capacity = 2048);

  void Store(std::span<const uint8_t> packet);  // ignored unless a whole RTP packet of at most kMaxPacket
  // Copies the packet with this sequence number into `out`; its length, or
  // nullopt when the ring no longer (or never) held it.
  std::optional<size_t> Load(uint16_t sequence, std::span<uint8_t> out) const;

 private:
  struct Slot {
    bool used = false;
    uint16_t sequence = 0;
    uint16_t length = 0;
    std::array<uint8_t, kMaxPacket> bytes;
  };
  mutable std::mutex mu_;
  std::vector<Slot> slots_;
};

// Answers one viewer's NACKs for one local track from a shared ring.
class NackResponder {
 public:
  NackResponder(std::shared_ptr<const RetransmissionRing> ring, std::shared_ptr<LocalTrack> track);

  // An RTCP compound from the viewer (a connection's on_rtcp): every
  // sequence number its NACKs for our track name that the ring still holds
  // is sent again. Returns how many were.
  size_t HandleRtcp(std::span<const uint8_t> compound);

 private:
  const std::shared_ptr<const RetransmissionRing> ring_;
  const std::shared_ptr<LocalTrack> track_;
  std::array<uint8_t, RetransmissionRing::kMaxPacket> buffer_{};
  std::mutex mu_;  // guards buffer_
};

// Writes a compound packet asking for `sequences` of `media_ssrc`: a receiver
// report from `sender_ssrc` (a compound packet starts with one), then one
// NACK with as many pairs as fit. Returns its length, 0 when nothing fits.
size_t WriteNackCompound(std::span<uint8_t> out, uint32_t sender_ssrc, uint32_t media_ssrc,
                         std::span<const uint16_t> sequences);
// The same for a keyframe request: a receiver report, then a PLI, or a FIR
// with the given command sequence number.
size_t WritePliCompound(std::span<uint8_t> out, uint32_t sender_ssrc, uint32_t media_ssrc);
size_t WriteFirCompound(std::span<uint8_t> out, uint32_t sender_ssrc, uint32_t media_ssrc, uint8_t fir_sequence);
// Whether an RTCP compound asks for a keyframe of `media_ssrc` (PLI or FIR).
bool AsksForKeyframe(std::span<const uint8_t> compound, uint32_t media_ssrc);

}  // namespace vorlane::rtc
