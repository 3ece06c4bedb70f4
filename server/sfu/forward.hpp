// The audio forwarding path: per-sender checks (payload type, size, token
// buckets, talk and whisper flags, routes) and per-receiver numbering.
//
// Every receiver hears all its speakers as one RTP stream: a Downstream gives
// each packet the receiver's own continuous sequence number, a 48 kHz
// timestamp from the arrival time, and the 11-byte audio-meta extension that
// names the speaker. Routes, the session table and downstreams are immutable
// records replaced whole; each sender keeps its targets resolved to plain
// pointers and resolves them again only when the routing generation moved, so
// a packet takes no lock but the limiter's, its sender's own and the lock of
// each receiver it writes to, and reuses its buffers from packet to packet.
// Receivers are reached through an AudioSink, so the whole path runs in tests
// without sockets.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "log/log.hpp"
#include "sfu/api.hpp"
#include "sfu/media_metrics.hpp"
#include "vorlane/proto/audiometa.hpp"
#include "vorlane/rtc/rtp.hpp"

namespace vorlane::sfu {

using Clock = std::chrono::steady_clock;

// The longest single-frame Opus packet: the table-of-contents byte and the
// largest frame, 1275 bytes (RFC 6716, 3.2.1). libwebrtc sends exactly this
// size at the 510 kbit/s our offer allows. Longer payloads are not forwarded.
inline constexpr std::size_t MaxOpusPayload = 1276;
inline constexpr std::uint8_t OpusPayloadType = 111;

// Where one receiver's numbered packets go: its local audio track.
class AudioSink {
 public:
  virtual ~AudioSink() = default;
  // False when the packet was not sent.
  virtual bool Send(const rtc::RtpPacket& packet) = 0;
};

// Counters of one voice peer, added to by the forwarding path.
struct PeerCounters {
  std::atomic<std::uint64_t> packetsUp{0};
  std::atomic<std::uint64_t> bytesUp{0};
  std::atomic<std::uint64_t> packetsDown{0};
  std::atomic<std::uint64_t> bytesDown{0};
  // Arrival of the last forwarded upstream packet (steady clock, ns); 0 = never.
  std::atomic<std::int64_t> lastAudio{0};
};

// One receiving connection's outgoing stream, shared by all its speakers.
class Downstream : public std::enable_shared_from_this<Downstream> {
 public:
  static constexpr std::size_t QueueCapacity = 64;

  // Starts at a random sequence number and timestamp base.
  // `media` counts what the queue sends and drops (null: nothing is counted).
  static std::shared_ptr<Downstream> Create(std::shared_ptr<AudioSink> sink, std::uint8_t extID,
                                            std::shared_ptr<PeerCounters> counters, Clock::time_point start,
                                            std::shared_ptr<MediaMetrics> media = nullptr);
  Downstream(std::shared_ptr<AudioSink> sink, std::uint8_t extID, std::shared_ptr<PeerCounters> counters,
             Clock::time_point start, std::uint16_t firstSeq, std::uint32_t tsBase,
             std::shared_ptr<MediaMetrics> media = nullptr);

  // Numbers, tags and sends (or queues) one speaker's packet. The payload is
  // referenced on the direct path and copied only into the queue. Returns the
  // bytes sent now: 0 when the packet was queued, dropped or not sent (the
  // queue counts its own).
  std::size_t Write(std::span<const std::uint8_t> payload, bool marker, std::uint8_t flags, SessionID source,
             std::uint16_t sourceSeq, std::uint32_t sourceTimestamp, Clock::time_point now);

  // From now on packets wait in a queue of QueueCapacity, sent by one task on
  // the executor, so that a slow ICE-TCP receiver cannot stall its speakers;
  // a full queue drops. Once; false when the downstream was already queued or
  // stopped.
  bool StartQueue(const boost::asio::any_io_executor& executor);
  bool queued() const;
  // Ends the queue's task; queued packets are dropped. Direct writes go on.
  void Stop();

 private:
  struct Slot {
    rtc::RtpPacket packet;
    std::array<std::uint8_t, MaxOpusPayload> payload{};
  };
  struct Queue {
    boost::asio::any_io_executor executor;
    std::array<Slot, QueueCapacity> slots;
    std::size_t head = 0;
    std::size_t count = 0;
    bool draining = false;
  };
  std::size_t send(const rtc::RtpPacket& packet);
  void enqueueLocked();
  void drain();

  const std::shared_ptr<AudioSink> sink_;
  const std::uint8_t extID_;
  const std::shared_ptr<PeerCounters> counters_;
  const std::shared_ptr<MediaMetrics> media_;
  const Clock::time_point start_;
  const std::uint32_t tsBase_;

  mutable std::mutex mu_;
  std::uint16_t seq_;
  rtc::RtpPacket pkt_;
  std::array<std::uint8_t, proto::DownMetaSize> ext_{};
  std::unique_ptr<Queue> queue_;
  bool stopped_ = false;
};

// Token buckets of one sender: packets per second and payload bytes per second.
class UpLimiter {
 public:
  explicit UpLimiter(UpstreamLimit limit);

  struct Verdict {
    bool allowed = true;
    bool warn = false;  // refused, and the last warning is a minute old (or there was none)
  };
  Verdict allow(std::size_t size, Clock::time_point now);
  std::uint64_t droppedPackets() const;

 private:
  const UpstreamLimit lim_;
  mutable std::mutex mu_;
  double pkts_;
  double bytes_;
  std::optional<Clock::time_point> last_;
  std::optional<Clock::time_point> warned_;
  std::uint64_t dropped_ = 0;
};

class Peer;

// Moves on every change of anything the forwarding path resolves (routes,
// downstreams, the session table), in any engine of the process. Changes are
// rare (a join, a move, a reconnect); each only makes every sender resolve
// its targets once more on its next packet.
std::uint64_t routingGeneration() noexcept;

// A record that the forwarding path reads and others replace whole. Reading
// copies the shared pointer under a short lock; the forwarding path reads only
// when routingGeneration() moved and keeps its own copy meanwhile.
template <typename T>
class Published {
 public:
  Published() = default;
  explicit Published(std::shared_ptr<T> value) : value_(std::move(value)) {}
  std::shared_ptr<T> load() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void store(std::shared_ptr<T> value);
  // Clears the record if it still holds `expected`.
  void clearIf(const std::shared_ptr<T>& expected);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;
};

// The engine's record of one session: where its voice goes, whether it hears,
// and its current downstream.
struct SessionState {
  explicit SessionState(SessionID id) : id(id) {}

  const SessionID id;
  Published<const Routes> routes{};  // null: sends nowhere
  std::atomic<bool> deaf{false};     // read on every packet
  Published<Downstream> down{};      // null: receives nothing
  std::shared_ptr<Peer> peer;        // guarded by the engine lock
};

using SessionMap = std::unordered_map<SessionID, std::shared_ptr<SessionState>>;

// The session table as the forwarding path reads it: an immutable copy,
// replaced whole whenever a session comes or goes.
class Registry {
 public:
  Registry() : map_(std::make_shared<const SessionMap>()) {}
  std::shared_ptr<const SessionMap> load() const { return map_.load(); }
  void publish(const SessionMap& sessions) { map_.store(std::make_shared<const SessionMap>(sessions)); }

 private:
  Published<const SessionMap> map_;
};

// Routes as the forwarding path expects them: every whisper list sorted, without
// duplicates and without the sender. The channel's list is already sorted and
// free of duplicates; it is shared as it is (the forwarder skips the sender).
Routes cleanRoutes(SessionID self, const Routes& routes);

// The upstream side of one sender: everything forward needs, fixed for the
// sender's lifetime (its connections come and go).
class Forwarder {
 public:
  // `media` counts for operators (null: a set of counters nobody reads).
  Forwarder(std::shared_ptr<SessionState> self, std::shared_ptr<const Registry> registry, UpstreamLimit limit,
            std::shared_ptr<PeerCounters> counters, log::Logger log, std::shared_ptr<MediaMetrics> media = nullptr);

  // One upstream packet of the sender. extID: the negotiated id of the
  // audio-meta extension on the upstream (0: none); expectedPT: the payload
  // type of the negotiated codec.
  void Forward(const rtc::RtpView& packet, std::uint8_t extID, std::uint8_t expectedPT, Clock::time_point arrival);

  const UpLimiter& limiter() const { return limiter_; }

 private:
  // One receiver as resolved: its record (for the deaf flag) and downstream,
  // both kept alive by the Targets that holds them.
  struct Target {
    const SessionState* session;
    Downstream* down;
  };
  // The sender's routes resolved at one routing generation.
  struct Targets {
    std::uint64_t generation = 0;
    std::shared_ptr<const Routes> routes;
    std::shared_ptr<const SessionMap> sessions;
    std::vector<std::shared_ptr<Downstream>> downs;
    std::vector<Target> list;  // the channel's targets, then each whisper list's
    std::array<std::size_t, WhisperLists + 2> starts{};  // list i is [starts[i], starts[i+1])
    std::optional<Target> self;  // for the echo
  };
  void resolveLocked(std::uint64_t generation);
  struct Sent {
    std::uint64_t packets = 0;
    std::uint64_t bytes = 0;
  };

  const std::shared_ptr<SessionState> self_;
  const std::shared_ptr<const Registry> registry_;
  const std::shared_ptr<PeerCounters> counters_;
  const std::shared_ptr<MediaMetrics> media_;
  const log::Logger log_;
  UpLimiter limiter_;
  std::mutex mu_;  // targets_, held while a packet is delivered
  Targets targets_;
};

namespace detail {
void bumpRoutingGeneration() noexcept;
}

template <typename T>
void Published<T>::store(std::shared_ptr<T> value) {
  {
    std::lock_guard lock(mu_);
    value_.swap(value);
  }
  detail::bumpRoutingGeneration();
  // The previous record is let go here, outside the lock.
}

template <typename T>
void Published<T>::clearIf(const std::shared_ptr<T>& expected) {
  std::shared_ptr<T> previous;
  {
    std::lock_guard lock(mu_);
    if (value_ != expected) return;
    previous.swap(value_);
  }
  detail::bumpRoutingGeneration();
}

}  // namespace vorlane::sfu
