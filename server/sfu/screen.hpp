// One screen share: the publisher's H.264 track (its current upstream
// source) goes out to every viewer's track as one continuous stream.
//
// Each accepted publisher track is an UpSource. Only the share's current
// source is forwarded; a replaced source's packets are dropped. Packets are
// checked, counted for loss, rate-limited, stripped of header extensions,
// CSRCs and padding, and renumbered so that the outgoing sequence and
// timestamp continue across a change of source. A packet of the current
// source that is not forwarded (padding only, another payload type, over the
// rate limit) is replaced by a padding-only packet of the same number, so
// that viewers never see a gap that no retransmission can fill. Each packet is written once
// into the share's retransmission ring and then to every viewer's track (the
// track stamps its own SSRC and payload type); viewers' NACKs are answered
// from the ring. Keyframe requests reach the publisher as PLIs, at most one
// per 350 ms, coalesced. The share reports ScreenLive once, on its first
// forwarded packet, and ScreenGone when a live share has had no upstream for
// the grace period; both are posted, never called under a lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "log/log.hpp"
#include "sfu/api.hpp"
#include "sfu/forward.hpp"
#include "vorlane/rtc/nack.hpp"
#include "vorlane/rtc/rtp.hpp"
#include "vorlane/rtc/track.hpp"

namespace vorlane::sfu {

inline constexpr std::uint8_t H264PayloadType = 102;
inline constexpr std::string_view H264Fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";

// The share's upstream limits from its bitrate cap: generous defaults without
// a cap; with one, 1.5 times the cap in bytes and a packet rate for packets
// of 300 bytes, at least 2000 per second; bursts of two seconds.
UpstreamLimit screenLimit(std::int64_t kbps);

// Time and deferred work of shares: the engine's executor, or a test's fake.
class Scheduler {
 public:
  class Timer {
   public:
    virtual ~Timer() = default;
    virtual void cancel() = 0;
  };
  virtual ~Scheduler() = default;
  virtual Clock::time_point now() = 0;
  // Runs fn once after `delay` on a task of its own, unless cancelled first.
  virtual std::shared_ptr<Timer> after(Clock::duration delay, std::function<void()> fn) = 0;
  // Runs fn soon on a task of its own.
  virtual void post(std::function<void()> fn) = 0;
};

// One accepted publisher track. Its counters and numbering offsets belong to
// the publisher's receive thread (packets of one connection never overlap).
class UpSource {
 public:
  // `askKeyframe` sends a PLI for this track to its publisher; false when it
  // could not be sent.
  UpSource(std::uint32_t ssrc, std::function<bool()> askKeyframe)
      : ssrc_(ssrc), askKeyframe_(std::move(askKeyframe)) {}
  std::uint32_t ssrc() const { return ssrc_; }

 private:
  friend class Screen;
  const std::uint32_t ssrc_;
  const std::function<bool()> askKeyframe_;

  // Numbering (under the share's numbering lock).
  bool mapped_ = false;
  std::uint16_t seqOff_ = 0;
  std::uint32_t tsOff_ = 0;

  // Loss accounting (receive thread only).
  bool haveSeq_ = false;
  std::uint16_t maxSeq_ = 0;
  std::uint64_t gaps_ = 0;
  std::uint64_t late_ = 0;
  std::uint64_t loggedGaps_ = 0;
  std::uint64_t loggedLate_ = 0;
  std::optional<Clock::time_point> lastLossLog_;
  std::uint64_t loggedLimitDrops_ = 0;

  // The viewers this source last wrote to, refreshed when the share's list changes.
  std::uint64_t viewersVersion_ = ~std::uint64_t{0};
  std::shared_ptr<const std::vector<std::shared_ptr<rtc::LocalTrack>>> viewers_;
  std::array<std::uint8_t, rtc::RetransmissionRing::kMaxPacket> wire_{};
};

class Screen : public std::enable_shared_from_this<Screen> {
 public:
  // At most one PLI per share this often. libwebrtc senders ignore a request
  // that reaches them less than 300 ms after the previous one; a margin over
  // that keeps a request sent 300 ms after the last from arriving "early"
  // through jitter and being dropped (the new viewer then never got its
  // keyframe).
  static constexpr std::chrono::milliseconds PLIInterval{350};
  static constexpr std::chrono::seconds LossLogInterval{10};

  // `events` gives the receiver of ScreenLive and ScreenGone at the time of
  // the report.
  Screen(ShareID id, SessionID owner, std::int64_t kbps, std::shared_ptr<Scheduler> scheduler,
         std::function<std::shared_ptr<VideoEvents>()> events, Clock::duration upstreamGrace, log::Logger log,
         std::shared_ptr<MediaMetrics> media = nullptr);

  ShareID id() const { return id_; }
  SessionID owner() const { return owner_; }
  bool closed() const { return closed_.load(); }
  bool live() const { return live_.load(); }

  // Publisher side: a track becomes the current source; packets of a source;
  // the track ended.
  void attach(const std::shared_ptr<UpSource>& source);
  void forward(UpSource& source, const rtc::RtpView& packet, std::uint8_t expectedPT, Clock::time_point now);
  void detach(const std::shared_ptr<UpSource>& source);

  // Viewer side.
  void addViewer(const std::shared_ptr<rtc::LocalTrack>& track);
  void removeViewer(const std::shared_ptr<rtc::LocalTrack>& track);
  std::shared_ptr<const rtc::RetransmissionRing> ring() const { return ring_; }

  // Asks the publisher for a keyframe: at once, or once PLIInterval has
  // passed since the last PLI; requests meanwhile are coalesced.
  void requestKeyframe();

  void close();

  // Outgoing sequence number and timestamp of a source's packet.
  struct Numbered {
    std::uint16_t seq;
    std::uint32_t ts;
  };
  Numbered translate(UpSource& source, std::uint16_t seq, std::uint32_t ts, Clock::time_point now);

  std::uint64_t packets() const { return packets_.load(); }
  std::uint64_t bytes() const { return bytes_.load(); }
  std::uint64_t plis() const;

 private:
  void noteSeq(UpSource& source, std::uint16_t seq, Clock::time_point now);
  void sendFiller(UpSource& source, const rtc::RtpView& packet, std::uint8_t expectedPT, Clock::time_point now);
  // Numbers p as the source's packet and writes it to the ring and every viewer.
  void send(UpSource& source, rtc::RtpPacket& p, const rtc::RtpView& packet, std::uint8_t expectedPT,
            Clock::time_point now);
  void sendPLILocked(Clock::time_point now);
  void reportLive(std::uint32_t ssrc);

  const ShareID id_;
  const SessionID owner_;
  const std::shared_ptr<Scheduler> scheduler_;
  const std::function<std::shared_ptr<VideoEvents>()> events_;
  const Clock::duration grace_;
  const log::Logger log_;
  const std::shared_ptr<MediaMetrics> media_;
  const std::shared_ptr<rtc::RetransmissionRing> ring_ = std::make_shared<rtc::RetransmissionRing>();
  UpLimiter lim_;

  std::atomic<bool> live_{false};
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> packets_{0};
  std::atomic<std::uint64_t> bytes_{0};

  std::mutex srcMu_;  // guards src_ (swapped rarely; read once per packet)
  std::shared_ptr<UpSource> src_;
  std::atomic<UpSource*> current_{nullptr};  // src_ for the packet path's identity check

  std::mutex viewersMu_;  // guards viewers_ changes
  std::shared_ptr<const std::vector<std::shared_ptr<rtc::LocalTrack>>> viewers_;
  std::atomic<std::uint64_t> viewersVersion_{0};

  std::mutex fmu_;  // numbering
  bool haveOut_ = false;
  std::uint16_t outSeq_ = 0;
  std::uint32_t outTS_ = 0;
  Clock::time_point outAt_{};

  mutable std::mutex kmu_;  // keyframe and timer state
  std::optional<Clock::time_point> lastPLI_;
  std::shared_ptr<Scheduler::Timer> pliTimer_;
  std::shared_ptr<Scheduler::Timer> goneTimer_;
  std::uint64_t plis_ = 0;
};

}  // namespace vorlane::sfu
