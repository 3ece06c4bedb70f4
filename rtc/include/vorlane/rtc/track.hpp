// The media streams of a peer connection: local tracks we send on and remote
// tracks the peer sends us.
//
// A LocalTrack belongs to one transceiver of one connection and has its own
// SSRC; Write stamps that SSRC and the payload type negotiated for the
// connection into each packet, protects it with SRTP and sends it on the
// selected ICE path, with no allocation. A RemoteTrack is created when the
// first packet of a new SSRC arrives; its handler then sees every packet of
// the stream, decrypted, on the receiving thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "vorlane/rtc/rtcp.hpp"
#include "vorlane/rtc/rtp.hpp"

namespace vorlane::rtc {

enum class MediaKind : uint8_t { kAudio, kVideo };
std::string_view ToString(MediaKind k);  // "audio" / "video"

struct LocalTrackStats {
  std::string mid;
  uint32_t ssrc = 0;
  uint64_t packets_sent = 0;
  uint64_t bytes_sent = 0;  // RTP header plus payload
  // The latest report block the peer sent about this stream, and the round-trip
  // time computed from its LSR/DLSR (absent until the peer reported on one of
  // our sender reports).
  std::optional<ReportBlock> remote_report;
  std::optional<std::chrono::microseconds> round_trip_time;
};

struct RemoteTrackStats {
  std::string mid;
  uint32_t ssrc = 0;
  uint8_t payload_type = 0;
  uint64_t packets_received = 0;
  uint64_t bytes_received = 0;  // RTP header plus payload
  int64_t packets_lost = 0;     // expected minus received
  double jitter_seconds = 0;
};

namespace detail {
struct SendPath;
}
class NackGenerator;

class LocalTrack {
 public:
  using Clock = std::chrono::steady_clock;

  LocalTrack(std::shared_ptr<detail::SendPath> path, std::string mid, MediaKind kind, uint32_t ssrc,
             uint8_t payload_type, uint32_t clock_rate);
  LocalTrack(const LocalTrack&) = delete;
  LocalTrack& operator=(const LocalTrack&) = delete;

  const std::string& mid() const { return mid_; }
  MediaKind kind() const { return kind_; }
  uint32_t ssrc() const { return ssrc_; }
  // Payload type the peer's answer gave our codec (ours until then).
  uint8_t payload_type() const { return payload_type_.load(std::memory_order_relaxed); }
  uint32_t clock_rate() const { return clock_rate_; }

  // Sends one packet with this track's SSRC and payload type in place of the
  // packet's own. Any thread; packets of one track should come from one
  // thread at a time or their order is the order of the calls. False when the
  // packet was not sent: no keys yet, the answer does not let us send, the
  // connection is closed, or the path dropped it.
  bool Write(const RtpPacket& packet);
  // The same for a complete RTP packet in wire form.
  bool WriteRaw(std::span<const uint8_t> packet);

  // Sees every packet this track sends, in clear and with the final header,
  // just before it is encrypted (a retransmission buffer keeps them). Runs
  // under the connection's send lock: must be quick and must not write to
  // this connection. Empty removes the observer.
  void SetSendObserver(std::function<void(std::span<const uint8_t>)> observer);

  LocalTrackStats stats() const;

 private:
  friend class PeerConnection;
  bool Send(std::span<uint8_t> buffer, size_t length);  // under the path's lock

  const std::shared_ptr<detail::SendPath> path_;
  const std::string mid_;
  const MediaKind kind_;
  const uint32_t ssrc_;
  const uint32_t clock_rate_;
  std::atomic<uint8_t> payload_type_;
  std::atomic<bool> sending_{false};  // the negotiated direction lets us send

  // Under the path's lock.
  std::function<void(std::span<const uint8_t>)> observer_;
  uint64_t packets_ = 0;
  uint64_t bytes_ = 0;
  uint64_t payload_bytes_ = 0;
  uint32_t last_timestamp_ = 0;
  Clock::time_point last_sent_{};
  // What the peer reported about this stream.
  std::optional<ReportBlock> remote_report_;
  std::optional<std::chrono::microseconds> rtt_;
};

class RemoteTrack {
 public:
  using Clock = std::chrono::steady_clock;
  // One decrypted packet. The bytes behind the view are valid during the call
  // only. Runs on a receiving thread under the connection's receive lock, so
  // packets of one connection never overlap: must not block, and must not
  // call Close, SetRemoteAnswer or AddRemoteCandidate of this connection.
  using Handler = std::function<void(const RtpView& packet, Clock::time_point arrival)>;

  // The stream and track ids the peer's description gave the stream (msid);
  // empty when it gave none.
  struct Identity {
    std::string stream_id;
    std::string track_id;
  };

  RemoteTrack(std::string mid, MediaKind kind, uint32_t ssrc, uint8_t payload_type, uint32_t clock_rate,
              Identity identity = {});
  ~RemoteTrack();
  RemoteTrack(const RemoteTrack&) = delete;
  RemoteTrack& operator=(const RemoteTrack&) = delete;

  const std::string& mid() const { return mid_; }
  MediaKind kind() const { return kind_; }
  uint32_t ssrc() const { return ssrc_; }
  // Payload type of the stream's first packet, and its codec's clock rate.
  uint8_t payload_type() const { return payload_type_; }
  uint32_t clock_rate() const { return clock_rate_; }
  const std::string& stream_id() const { return identity_.stream_id; }
  const std::string& track_id() const { return identity_.track_id; }
  // Its section was removed or stopped sending, or the connection closed.
  bool ended() const { return ended_.load(std::memory_order_acquire); }

  // Installs (or, with an empty function, removes) the packet handler. Set it
  // inside the connection's on_track callback to see the first packet too.
  void SetHandler(Handler handler);

 private:
  friend class PeerConnection;
  void Deliver(const RtpView& packet, Clock::time_point arrival);

  const std::string mid_;
  const MediaKind kind_;
  const uint32_t ssrc_;
  const uint8_t payload_type_;
  const uint32_t clock_rate_;
  const Identity identity_;
  std::atomic<bool> ended_{false};
  std::atomic<std::shared_ptr<const Handler>> handler_;

  // Under the connection's receive lock.
  RtpReceiveStatistics statistics_;
  uint64_t bytes_ = 0;
  std::unique_ptr<NackGenerator> nack_;  // when the section negotiated NACK
};

}  // namespace vorlane::rtc
