// What the media engine counts for operators: voice and video packets and
// bytes in and out, packets dropped by cause, voice peer connections by state
// and transport, and samples of voice peers' round-trip time and jitter.
//
// The forwarding paths add once per upstream packet (the copies of one packet
// are summed first), with relaxed atomics; nothing here locks or allocates
// after construction. Every label value is one of a fixed set.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "metrics/metrics.hpp"
#include "sfu/api.hpp"

namespace vorlane::sfu {

enum class MediaKind { Voice, Video };

// Why an upstream packet (or one copy of it) was not forwarded.
enum class DropCause {
  RateLimit,  // the sender's token buckets
  Malformed,  // wrong payload type, oversized or empty payload, an unknown whisper list
  NoRoute,    // the sender is blocked or has nowhere to send
  QueueFull,  // a queued (ICE-TCP) receiver's queue was full
};

class MediaMetrics {
 public:
  // Registers the series in reg; with none, in a registry of its own that
  // nobody reads.
  explicit MediaMetrics(metrics::Registry* reg);
  MediaMetrics(const MediaMetrics&) = delete;
  MediaMetrics& operator=(const MediaMetrics&) = delete;

  void in(MediaKind kind, std::uint64_t packets, std::uint64_t bytes) { add(flows_[index(kind)][0], packets, bytes); }
  void out(MediaKind kind, std::uint64_t packets, std::uint64_t bytes) { add(flows_[index(kind)][1], packets, bytes); }
  void drop(MediaKind kind, DropCause cause, std::uint64_t n = 1) {
    drops_[index(kind)][static_cast<std::size_t>(cause)]->inc(n);
  }

  // Peer connections at one moment: voice ones by state and, once connected, by
  // transport; video ones (a publisher's upload, a viewer's download) by state.
  using StateCounts = std::array<std::int64_t, 6>;  // indexed by PeerState
  struct PeerCensus {
    StateCounts byState{};
    std::int64_t udp = 0;
    std::int64_t tcp = 0;
    StateCounts videoByState{};
  };
  void setCensus(const PeerCensus& census);
  // One connected voice peer's figures at a sampling moment.
  void samplePeer(const sfu::Stats& stats);

  metrics::Registry& registry() { return reg_; }

 private:
  struct Flow {
    metrics::Counter* packets;
    metrics::Counter* bytes;
  };
  static std::size_t index(MediaKind k) { return k == MediaKind::Voice ? 0 : 1; }
  static void add(const Flow& f, std::uint64_t packets, std::uint64_t bytes) {
    if (packets == 0) return;
    f.packets->inc(packets);
    f.bytes->inc(bytes);
  }

  metrics::Registry own_;
  metrics::Registry& reg_;
  std::array<std::array<Flow, 2>, 2> flows_{};  // [kind][in, out]
  std::array<std::array<metrics::Counter*, 4>, 2> drops_{};  // [kind][cause]
  std::array<metrics::Gauge*, 6> peers_{};
  std::array<metrics::Gauge*, 6> videoPeers_{};
  metrics::Gauge* udp_ = nullptr;
  metrics::Gauge* tcp_ = nullptr;
  metrics::Histogram* rtt_ = nullptr;
  metrics::Histogram* jitter_ = nullptr;
};

}  // namespace vorlane::sfu
