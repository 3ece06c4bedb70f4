/*
 * Relays one publisher's video packets to a changing set of viewers. attach makes a source
 * current, forward checks and limits each of its packets, and send renumbers them through
 * translate, stores them and writes them to the viewers. Delayed keyframe requests and the report
 * of a lost upstream run on scheduler timers that hold only weak references to the share. Four
 * mutexes split the state; where kmu_ and srcMu_ are both held, kmu_ is taken first. close is
 * final, and a second call does nothing.
 */
#include "sfu/screen.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace vorlane::sfu {

UpstreamLimit screenLimit(std::int64_t kbps) {
  if (kbps <= 0) return UpstreamLimit{60000, 120000, 52428800, 104857600};
  // A cap of 4000 gives 750000 bytes and 2500 packets per second; a cap of 1000 gives 187500
  // bytes, where the division yields only 625 packets, so the floor of 2000 applies.
  const double bytes = static_cast<double>(kbps) * 1000 / 8 * 1.5;
  const double packets = std::max(bytes / 300, 2000.0);
  return UpstreamLimit{packets, 2 * packets, bytes, 2 * bytes};
}

Screen::Screen(ShareID id, SessionID owner, std::int64_t kbps, std::shared_ptr<Scheduler> scheduler,
               std::function<std::shared_ptr<VideoEvents>()> events, Clock::duration upstreamGrace, log::Logger log,
               std::shared_ptr<MediaMetrics> media)
    : id_(id),
      owner_(owner),
      scheduler_(std::move(scheduler)),
      events_(std::move(events)),
      grace_(upstreamGrace),
      log_(std::move(log)),
      media_(media ? std::move(media) : std::make_shared<MediaMetrics>(nullptr)),
      lim_(screenLimit(kbps)),
      viewers_(std::make_shared<const std::vector<std::shared_ptr<rtc::LocalTrack>>>()) {}

void Screen::attach(const std::shared_ptr<UpSource>& source) {
  std::shared_ptr<UpSource> previous;
  {
    std::lock_guard lock(srcMu_);
    previous = std::exchange(src_, source);
    current_.store(source.get());
  }
  {
    std::lock_guard lock(kmu_);
    if (goneTimer_) {
      goneTimer_->cancel();
      goneTimer_.reset();
    }
  }
  // Viewers need a fresh keyframe from the new upstream.
  if (previous || live_.load()) requestKeyframe();
}

void Screen::detach(const std::shared_ptr<UpSource>& source) {
  {
    std::lock_guard lock(srcMu_);
    // A late detach of a replaced source must not disconnect its successor: after attaching A then
    // B, detaching A changes nothing.
    if (src_ != source) return;
    src_.reset();
    current_.store(nullptr);
  }
  if (closed_.load() || !live_.load()) return;
  std::lock_guard lock(kmu_);
  // closed_ is read again under kmu_ because close sets it before taking that lock: either this
  // sees it, or close finds the timer and cancels it.
  if (goneTimer_ || closed_.load()) return;
  goneTimer_ = scheduler_->after(grace_, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->kmu_);
      if (!self->goneTimer_) return;  // cancelled meanwhile
      self->goneTimer_.reset();
    }
    bool sourceless = false;
    {
      // attach stores its source before it clears the timer, so a source that arrived in between
      // is found here and no loss is reported.
      std::lock_guard lock(self->srcMu_);
      sourceless = !self->src_;
    }
    if (self->closed_.load() || !sourceless) return;
    self->log_.info("sfu: share lost its upstream");
    if (auto ev = self->events_()) ev->ScreenGone(self->id_);
  });
}

void Screen::forward(UpSource& source, const rtc::RtpView& packet, std::uint8_t expectedPT, Clock::time_point now) {
  if (closed_.load()) return;
  if (current_.load() != &source) return;  // a replaced source: read and dropped
  // Counted before any drop, so that packets refused below are not taken for upstream loss.
  noteSeq(source, packet.sequence(), now);

  const auto payload = packet.payload();
  if (packet.payload_type() != expectedPT || payload.empty()) {
    media_->drop(MediaKind::Video, DropCause::Malformed);
    sendFiller(source, packet, expectedPT, now);
    return;
  }
  const auto verdict = lim_.allow(payload.size(), now);
  if (!verdict.allowed) {
    media_->drop(MediaKind::Video, DropCause::RateLimit);
    if (verdict.warn) {
      log_.warn("sfu: share exceeds the upstream rate limit, dropping packets", {{"dropped", lim_.droppedPackets()}});
    }
    sendFiller(source, packet, expectedPT, now);
    return;
  }

  rtc::RtpPacket p;  // no extensions, CSRCs or padding; the marker stays
  p.marker = packet.marker();
  p.payload = payload;
  send(source, p, packet, expectedPT, now);
  packets_.fetch_add(1, std::memory_order_relaxed);
  bytes_.fetch_add(payload.size(), std::memory_order_relaxed);
  media_->in(MediaKind::Video, 1, packet.header_size() + payload.size());

  // The plain load spares later packets the exchange, and the exchange lets exactly one caller
  // report. Fillers return earlier, so they don't make a share live.
  if (!live_.load(std::memory_order_relaxed) && !live_.exchange(true)) reportLive(source.ssrc());
}

// A packet of the current source that is not forwarded still has its number
// in the outgoing sequence: libwebrtc viewers hold every frame after a
// missing number until the next keyframe (a gap that no NACK can fill froze
// Chromium for about 3 s), so the number goes out as a packet of padding
// only, which they take as a harmless filler.
void Screen::sendFiller(UpSource& source, const rtc::RtpView& packet, std::uint8_t expectedPT, Clock::time_point now) {
  rtc::RtpPacket p;
  p.padding = 4;
  // Goes the same way as media, so it is also stored for retransmission, but packets_ and bytes_
  // leave it out.
  send(source, p, packet, expectedPT, now);
}

void Screen::send(UpSource& source, rtc::RtpPacket& p, const rtc::RtpView& packet, std::uint8_t expectedPT,
                  Clock::time_point now) {
  const auto out = translate(source, packet.sequence(), packet.timestamp(), now);
  p.payload_type = expectedPT;
  p.sequence = out.seq;
  p.timestamp = out.ts;
  p.ssrc = source.ssrc();
  const auto n = p.WriteTo(source.wire_);
  if (!n) return;
  const auto wire = std::span<const std::uint8_t>(source.wire_).first(*n);
  ring_->Store(wire);
  // The lock is taken only when the list has changed. A new source starts with a version of all
  // ones, so its first packet fetches the list, which is null until then.
  if (const auto v = viewersVersion_.load(std::memory_order_acquire); v != source.viewersVersion_) {
    std::lock_guard lock(viewersMu_);
    source.viewers_ = viewers_;
    source.viewersVersion_ = viewersVersion_.load();
  }
  std::uint64_t sent = 0;
  for (const auto& track : *source.viewers_) sent += track->WriteRaw(wire) ? 1 : 0;
  media_->out(MediaKind::Video, sent, sent * wire.size());
}

void Screen::reportLive(std::uint32_t ssrc) {
  log_.debug("sfu: share is live", {{"ssrc", ssrc}});
  // Posted: this runs on the publisher's receive thread, under its lock.
  scheduler_->post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    if (auto ev = self->events_()) ev->ScreenLive(self->id_);
  });
}

Screen::Numbered Screen::translate(UpSource& source, std::uint16_t seq, std::uint32_t ts, Clock::time_point now) {
  std::lock_guard lock(fmu_);
  // Offsets are fixed at a source's first packet; the share's first source keeps zero. Suppose
  // sequence 1000 and timestamp 90000 went out last, and 200 ms later a new source starts at 500
  // and 7000. That is 18000 ticks, so the offsets become 501 and 101000, and the packet leaves as
  // 1001 and 108000.
  if (!source.mapped_) {
    source.mapped_ = true;
    if (haveOut_) {
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - outAt_).count();
      const auto ticks = std::max<std::int64_t>(1, us * 90000 / 1000000);
      source.seqOff_ = static_cast<std::uint16_t>(outSeq_ - seq + 1);
      source.tsOff_ = static_cast<std::uint32_t>(outTS_ + static_cast<std::uint32_t>(ticks) - ts);
    }
  }
  const Numbered out{static_cast<std::uint16_t>(seq + source.seqOff_), static_cast<std::uint32_t>(ts + source.tsOff_)};
  // The signed difference tells newer from late across the wrap: after 65535, number 2 is 3 ahead.
  // A late packet is still renumbered but does not move the position from which the next source
  // continues.
  if (!haveOut_ || static_cast<std::int16_t>(out.seq - outSeq_) > 0) {
    haveOut_ = true;
    outSeq_ = out.seq;
    outTS_ = out.ts;
    outAt_ = now;
  }
  return out;
}

void Screen::noteSeq(UpSource& s, std::uint16_t seq, Clock::time_point now) {
  if (!s.haveSeq_) {
    s.haveSeq_ = true;
    s.maxSeq_ = seq;
  } else {
    // With 100 as the highest, 104 adds 3 gaps; if 102 then arrives, it counts as late and gaps_
    // stays. A repeat of the highest number counts as neither.
    const auto d = static_cast<std::int16_t>(seq - s.maxSeq_);
    if (d > 0) {
      s.gaps_ += static_cast<std::uint64_t>(d - 1);
      s.maxSeq_ = seq;
    } else if (d < 0) {
      ++s.late_;
    }
  }

  // The loss report, at most every 10 s and only when something changed.
  const auto limited = lim_.droppedPackets();
  if (!s.lastLossLog_) {
    s.lastLossLog_ = now;
    // The limiter belongs to the share, so its total may hold drops from an earlier source; those
    // are taken as the baseline.
    s.loggedLimitDrops_ = limited;
    return;
  }
  if (now - *s.lastLossLog_ < LossLogInterval) return;
  if (s.gaps_ == s.loggedGaps_ && limited == s.loggedLimitDrops_) return;
  const auto interval = std::chrono::duration_cast<std::chrono::duration<double>>(now - *s.lastLossLog_).count();
  log_.info("sfu: share upstream lost packets", {{"missing", s.gaps_ - s.loggedGaps_},
                                                 {"recovered", s.late_ - s.loggedLate_},
                                                 {"rate_limited", limited - s.loggedLimitDrops_},
                                                 {"interval", fmt::format("{}s", std::llround(interval))}});
  s.loggedGaps_ = s.gaps_;
  s.loggedLate_ = s.late_;
  s.loggedLimitDrops_ = limited;
  s.lastLossLog_ = now;
}

void Screen::addViewer(const std::shared_ptr<rtc::LocalTrack>& track) {
  std::lock_guard lock(viewersMu_);
  // A published list is never changed, only replaced by a copy, since sources read theirs without
  // the lock.
  auto next = std::make_shared<std::vector<std::shared_ptr<rtc::LocalTrack>>>(*viewers_);
  next->push_back(track);
  viewers_ = std::move(next);
  viewersVersion_.fetch_add(1, std::memory_order_release);
}

void Screen::removeViewer(const std::shared_ptr<rtc::LocalTrack>& track) {
  std::lock_guard lock(viewersMu_);
  auto next = std::make_shared<std::vector<std::shared_ptr<rtc::LocalTrack>>>(*viewers_);
  std::erase(*next, track);
  viewers_ = std::move(next);
  viewersVersion_.fetch_add(1, std::memory_order_release);
}

void Screen::requestKeyframe() {
  if (closed_.load()) return;
  std::lock_guard lock(kmu_);
  if (pliTimer_) return;  // coalesced into the pending one
  const auto now = scheduler_->now();
  if (lastPLI_ && now - *lastPLI_ < PLIInterval) {
    // A request 100 ms after the last PLI waits 250 ms; others in that time join it.
    pliTimer_ = scheduler_->after(PLIInterval - (now - *lastPLI_), [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lock(self->kmu_);
      if (!self->pliTimer_) return;
      self->pliTimer_.reset();
      self->sendPLILocked(self->scheduler_->now());
    });
    return;
  }
  sendPLILocked(now);
}

void Screen::sendPLILocked(Clock::time_point now) {
  if (closed_.load()) return;
  std::shared_ptr<UpSource> src;
  {
    std::lock_guard lock(srcMu_);
    src = src_;
  }
  if (!src) return;
  lastPLI_ = now;
  ++plis_;
  // Runs with kmu_ held, so the callback must not call requestKeyframe or plis. A PLI that could
  // not be sent still counts and still starts the interval.
  if (!src->askKeyframe_ || !src->askKeyframe_()) log_.debug("sfu: send PLI", {{"err", "not sent"}});
}

std::uint64_t Screen::plis() const {
  std::lock_guard lock(kmu_);
  return plis_;
}

void Screen::close() {
  if (closed_.exchange(true)) return;
  std::uint64_t plis = 0;
  {
    std::lock_guard lock(kmu_);
    if (pliTimer_) pliTimer_->cancel();
    if (goneTimer_) goneTimer_->cancel();
    pliTimer_.reset();
    goneTimer_.reset();
    plis = plis_;
  }
  {
    std::lock_guard lock(viewersMu_);
    viewers_ = std::make_shared<const std::vector<std::shared_ptr<rtc::LocalTrack>>>();
    viewersVersion_.fetch_add(1, std::memory_order_release);
  }
  log_.debug("sfu: share closed", {{"packets", packets_.load()}, {"bytes", bytes_.load()}, {"keyframe_requests", plis}});
}

}  // namespace vorlane::sfu
