// The boundary between the session hub and the media engine. The hub decides who
// hears whom and which screen shares a session watches; the engine owns every
// WebRTC peer connection and forwards packets. The hub sees the engine only through
// EngineAPI (voice), PeerAPI (one voice peer) and VideoAPI (screen sharing), and
// receives screen events through VideoEvents.
//
// Calls the hub makes with its lock held (SetRoutes, SetDeaf, AddScreen,
// RemoveScreen, SetWatch) take only engine locks and never call back into the hub
// synchronously. RemovePeer waits for the peer's tasks and is called without the
// hub lock.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "log/log.hpp"
#include "vorlane/core/error.hpp"
#include "vorlane/proto/records.hpp"

namespace vorlane::metrics {
class Registry;
}

namespace vorlane::sfu {

// The engine was closed; operations that would create state fail with it.
inline const Sentinel ErrClosed{"sfu: closed"};
// A video up offer from a client connection the engine has dropped: the client
// has to offer from a new connection.
inline const Sentinel ErrVideoUpDropped{
    "sfu: this video up connection was dropped; offer from a new PeerConnection"};

using SessionID = std::uint32_t;
using ShareID = std::uint32_t;

inline constexpr std::size_t WhisperLists = 8;

// Who hears one channel's ordinary voice: session ids sorted ascending without
// duplicates (every constructor makes them so), never changed once made. Copies
// share the one list, so all speakers of a channel hold the same object and the
// hub makes a new one only when the channel's listeners change. It may hold the
// speaker itself: a speaker never gets its own voice through it, only through
// the echo test. Empty = nobody.
class ListenerList {
 public:
  using value_type = SessionID;
  using const_iterator = const SessionID*;
  using iterator = const_iterator;

  ListenerList() = default;
  ListenerList(std::initializer_list<SessionID> ids)
      : ListenerList(std::vector<SessionID>(ids)) {}
  // Ids already strictly ascending (the hub's case) cost one pass to check.
  explicit ListenerList(std::vector<SessionID> ids) {
    if (std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<>()) != ids.end()) {
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    }
    if (!ids.empty()) ids_ = std::make_shared<const std::vector<SessionID>>(std::move(ids));
  }

  const_iterator begin() const { return ids_ ? ids_->data() : nullptr; }
  const_iterator end() const { return ids_ ? ids_->data() + ids_->size() : nullptr; }
  std::size_t size() const { return ids_ ? ids_->size() : 0; }
  bool empty() const { return !ids_; }
  // The very same list, not only equal ids.
  bool sameAs(const ListenerList& other) const { return ids_ == other.ids_; }

  // The same list is equal at once; others compare their ids.
  friend bool operator==(const ListenerList& a, const ListenerList& b) {
    return a.ids_ == b.ids_ || std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::shared_ptr<const std::vector<SessionID>> ids_;
};

// Where one sender's voice goes. The whisper lists are sorted ascending, hold no
// duplicates and never the sender itself; the channel's list is shared by all its
// speakers (see ListenerList).
struct Routes {
  ListenerList Channel{};                                      // ordinary voice
  std::array<std::vector<SessionID>, WhisperLists> Whisper{};  // by whisper list 0-7
  bool Echo = false;     // the sender's ordinary voice also comes back to it
  bool Blocked = false;  // forward nothing from this sender

  friend bool operator==(const Routes&, const Routes&) = default;
};

// Token buckets applied to each voice sender. PacketsPerSec <= 0 turns the limiter
// off; BytesPerSec <= 0 turns off the byte bucket only. Bytes are RTP payload bytes.
struct UpstreamLimit {
  double PacketsPerSec = 200;
  double PacketBurst = 200;
  double BytesPerSec = 98304;
  double ByteBurst = 196608;

  friend bool operator==(const UpstreamLimit&, const UpstreamLimit&) = default;
};

// State of a voice peer connection.
enum class PeerState { New, Connecting, Connected, Disconnected, Failed, Closed };

// "new", "connecting", "connected", "disconnected", "failed", "closed".
constexpr std::string_view Text(PeerState s) noexcept {
  switch (s) {
    case PeerState::New: return "new";
    case PeerState::Connecting: return "connecting";
    case PeerState::Connected: return "connected";
    case PeerState::Disconnected: return "disconnected";
    case PeerState::Failed: return "failed";
    case PeerState::Closed: return "closed";
  }
  return "unknown";
}

// A record the engine sends to one client: "rtc.offer" carries an SDP,
// "video.down.offer" a VideoSDP.
using SignalRecord = std::variant<proto::SDP, proto::VideoSDP>;
// Sends one signalling message to one client. The hub's implementation only queues
// (it never blocks and never takes the hub lock for long).
using Signal = std::function<void(std::string_view type, const SignalRecord& record)>;
// Told about every change of a voice connection's state.
using StateCallback = std::function<void(SessionID, PeerState)>;

// Connection figures of one voice peer.
struct Stats {
  PeerState State = PeerState::New;  // Closed when the peer is closed, Failed without connection
  std::chrono::nanoseconds RTT{0};    // 0 when unknown
  double JitterMs = 0;                // jitter of the client's upstream
  double LossUpPct = 0;               // loss of the client's upstream
  double LossDownPct = 0;             // loss the client reports for the server's stream
  std::uint64_t BytesUp = 0;
  std::uint64_t BytesDown = 0;
  std::uint64_t PacketsUp = 0;
  std::uint64_t PacketsDown = 0;
  std::optional<std::chrono::system_clock::time_point> LastAudio{};  // last forwarded packet
};

// One session's voice peer: a peer connection that the server offers and the
// client answers, replaced by a new generation on restart.
class PeerAPI {
 public:
  virtual ~PeerAPI() = default;
  virtual Result<void> AddCandidate(const proto::ICECandidate& candidate) = 0;
  virtual Result<void> Close() = 0;
  virtual Result<void> HandleAnswer(const proto::SDP& answer) = 0;
  virtual Result<void> Restart() = 0;
  virtual sfu::Stats Stats() = 0;
};

// Screen events reported by the engine.
class VideoEvents {
 public:
  virtual ~VideoEvents() = default;
  virtual void ScreenGone(ShareID share) = 0;
  virtual void ScreenLive(ShareID share) = 0;
};

// Screen sharing. An engine that offers it implements this interface next to
// EngineAPI; the hub finds it with dynamic_cast.
class VideoAPI {
 public:
  virtual ~VideoAPI() = default;
  virtual Result<void> AddScreen(SessionID owner, ShareID share, std::int64_t kbpsCap) = 0;
  virtual void RemoveScreen(ShareID share) = 0;
  // Null restores the receiver that ignores every event.
  virtual void SetVideoEvents(std::shared_ptr<VideoEvents> events) = 0;
  virtual void SetWatch(SessionID session, std::vector<ShareID> shares, Signal signal) = 0;
  virtual Result<void> VideoDownAnswer(SessionID session, std::uint32_t gen,
                                       std::string_view sdp) = 0;
  // The answer to the session's upstream offer.
  virtual Result<std::string> VideoUpOffer(SessionID session, std::string_view sdp) = 0;
};

// The voice side of the engine.
class EngineAPI {
 public:
  virtual ~EngineAPI() = default;
  // Closes every peer, video session and socket; later calls return the first result.
  virtual Result<void> Close() = 0;
  // Creates the session's voice peer; its first "rtc.offer" has gone through
  // `signal` when this returns. Fails when the session already has a peer.
  virtual Result<std::shared_ptr<PeerAPI>> NewPeer(SessionID session, Signal signal,
                                                   StateCallback onState) = 0;
  // The session's current peer, or null.
  virtual std::shared_ptr<PeerAPI> Peer(SessionID session) = 0;
  // Drops the session's video session, routes, downstream and peer.
  virtual void RemovePeer(SessionID session) = 0;
  // While deaf the session is given no audio.
  virtual void SetDeaf(SessionID session, bool deaf) = 0;
  // Replaces where the session's voice goes.
  virtual void SetRoutes(SessionID session, const Routes& routes) = 0;
};

// Where ICE-TCP connections come from when they share the HTTPS port: the port
// multiplexer hands over each connection that begins with ICE framing, together
// with the bytes it already read.
class StreamListener {
 public:
  using Accept = std::function<void(boost::asio::ip::tcp::socket socket, std::string alreadyRead)>;
  virtual ~StreamListener() = default;
  // Registers the receiver of every connection handed over from now on.
  virtual void OnConnection(Accept accept) = 0;
  // The local address the connections arrive on, for the log.
  virtual std::string Addr() const = 0;
};

// The engine's settings, from the [network] section of the configuration.
struct EngineConfig {
  int UDPPort = 0;
  int TCPPort = 0;  // a separate ICE-TCP listener; <= 0 = none
  std::shared_ptr<StreamListener> TCPListener{};  // wins over TCPPort
  std::string ListenIP{};                         // "" = all interfaces
  std::vector<std::string> PublicIPs{};
  std::optional<log::Logger> Logger{};
  // Glob patterns of interface names never announced; absent = the default list.
  std::optional<std::vector<std::string>> ExcludeInterfaces{};
  bool IncludeLoopback = false;
  std::optional<UpstreamLimit> Upstream{};
  // Required: peer-connection timers, state callbacks and the engine's own tasks
  // run here.
  boost::asio::any_io_executor Executor{};
  // Where the engine's counters for operators go; none = not counted for anyone.
  // Must outlive the engine.
  metrics::Registry* Metrics = nullptr;
};

}  // namespace vorlane::sfu
