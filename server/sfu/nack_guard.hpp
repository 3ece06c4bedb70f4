// The retransmission budget of one viewer connection. It sits between the
// viewer's incoming RTCP and the NACK responder: every outgoing stream earns
// two retransmissions per new packet sent (at most 512 banked), only the last
// `history` packets sent can be asked for, and one sequence number is resent
// at most once per 20 ms. NACKs beyond that are cut out of the RTCP before the
// responder sees it, so that a viewer on a lossy link cannot make the server
// resend without limit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "log/log.hpp"
#include "vorlane/rtc/rtcp.hpp"

namespace vorlane::sfu {

class NackGuard {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint16_t DefaultHistory = 2048;
  static constexpr double MaxCredit = 512;
  static constexpr double CreditPerPacket = 2;
  static constexpr std::chrono::milliseconds RepeatInterval{20};
  static constexpr std::chrono::seconds LogInterval{10};

  // One outgoing stream (one viewer's copy of one share).
  class Stream {
   public:
    explicit Stream(std::uint16_t history) : granted_(history, 0) {}
    // A packet this stream sent (a retransmission or older packet changes nothing).
    void onSent(std::uint16_t seq);

   private:
    friend class NackGuard;
    std::mutex mu_;
    bool have_ = false;
    std::uint16_t highest_ = 0;
    std::uint32_t sent_ = 0;  // capped at history
    double credit_ = 0;
    std::vector<std::int64_t> granted_;  // guard-clock time of the last grant, by seq % history; 0 = never
  };

  // `clock` is for tests; empty means the steady clock.
  explicit NackGuard(std::uint16_t history = DefaultHistory, log::Logger log = {},
                     std::function<Clock::time_point()> clock = {});

  // Registers the stream of an SSRC (replacing any previous one); the caller
  // reports each packet it sends through the returned stream.
  std::shared_ptr<Stream> bind(std::uint32_t ssrc);
  void unbind(std::uint32_t ssrc);

  // Cuts the sequence numbers of one NACK that the budget does not grant;
  // returns whether anything was cut. The pairs that stay are rebuilt oldest
  // first.
  bool trim(std::uint32_t mediaSSRC, std::vector<rtc::NackPair>& pairs);

  // One RTCP compound from the viewer. Returns the bytes to hand on: the
  // compound itself when nothing was cut, a rewritten copy in `scratch`, or
  // nothing when no packet is left (or the rewrite does not fit).
  std::optional<std::span<const std::uint8_t>> filter(std::span<const std::uint8_t> compound,
                                                      std::span<std::uint8_t> scratch);

  std::uint64_t requested() const { return requested_.load(); }
  std::uint64_t granted() const { return granted_.load(); }

 private:
  std::int64_t now() const;  // ns since creation, plus 1
  void noteCut(std::uint64_t n);

  const std::uint16_t history_;
  const log::Logger log_;
  const std::function<Clock::time_point()> clock_;
  const Clock::time_point start_;

  std::mutex mu_;  // guards streams_
  std::unordered_map<std::uint32_t, std::shared_ptr<Stream>> streams_;
  std::atomic<std::uint64_t> requested_{0};
  std::atomic<std::uint64_t> granted_{0};

  std::mutex logMu_;
  std::optional<std::int64_t> lastLog_;
  std::uint64_t loggedCut_ = 0;

  std::vector<std::uint16_t> grants_;  // reused by trim; filter's caller is one thread at a time
  std::vector<std::vector<rtc::NackPair>> trimmed_;
};

}  // namespace vorlane::sfu
