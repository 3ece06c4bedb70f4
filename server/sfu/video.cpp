/*
 * Carries screen-share video between clients and the server over two peer connections per session:
 * an up connection that feeds a client's packets into its shares, and a down connection that sends
 * it the shares it watches. The client makes the offers for the up connection, while the server
 * makes those for the down connection. Changes on the down side are not applied where they happen:
 * they only kick the session, whose loop then runs step() to compare wanted shares with existing
 * senders and perhaps produce one offer. The engine owns the maps of shares and sessions under
 * vmu_. A session may take vmu_ while holding its own mu_, so engine code releases vmu_ before it
 * calls into a session that locks mu_.
 */
#include "sfu/video.hpp"

#include <algorithm>
#include <cctype>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "sfu/peer.hpp"
#include "vorlane/proto/screen.hpp"
#include "vorlane/rtc/sdp.hpp"

namespace vorlane::sfu {
namespace {

namespace asio = boost::asio;

rtc::CodecSpec h264() {
  return rtc::CodecSpec{"H264", 90000, 0, H264PayloadType, std::string(H264Fmtp), {"nack", "nack pli", "ccm fir"}};
}

// Only these two states make a session give a connection up; in any other state it is kept.
bool lost(rtc::PeerConnectionState s) {
  return s == rtc::PeerConnectionState::kFailed || s == rtc::PeerConnectionState::kClosed;
}

// A track id fit for the log: valid UTF-8 ("?" for bad bytes), cut to 32 bytes.
std::string printableTrackID(std::string_view id) {
  std::string out;
  for (std::size_t i = 0; i < id.size() && out.size() < 32;) {
    const auto c = static_cast<unsigned char>(id[i]);
    // Sequence length from the lead byte: 0x41 gives 1, 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives 4.
    // A stray continuation byte such as 0x80 gives 0 and is treated as bad.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // A sequence cut off by the end of the id is bad too; this test also keeps the loop below from
    // reading past the end.
    bool ok = n > 0 && i + n <= id.size();
    for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(id[i + k]) & 0xC0) == 0x80;
    // Control characters are replaced as well, so an id cannot break a log line. Only one byte is
    // skipped, so decoding picks up again at the next valid lead byte.
    if (!ok || (n == 1 && c < 0x20)) {
      out += '?';
      ++i;
      continue;
    }
    // A character is never split: with 31 bytes written, a two-byte character ends the output at
    // 31.
    if (out.size() + n > 32) break;
    out.append(id.substr(i, n));
    i += n;
  }
  // A replaced byte still yields one byte, so the output stays as long as the input unless it was
  // cut. The ellipsis comes on top of the 32 bytes.
  if (out.size() < id.size() && id.size() > 32) out += "…";
  return out;
}

// Runs timers and posted work on an asio executor, where the tests use a clock they move by hand.
class ExecutorScheduler final : public Scheduler {
 public:
  explicit ExecutorScheduler(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  Clock::time_point now() override { return Clock::now(); }
  std::shared_ptr<Timer> after(Clock::duration delay, std::function<void()> fn) override {
    auto t = std::make_shared<AsioTimer>(ex_);
    t->timer.expires_after(delay);
    // The handler owns the timer object, so the wait survives even if the caller drops the
    // returned handle; stopping the callback takes cancel().
    t->timer.async_wait([t, fn = std::move(fn)](const boost::system::error_code& ec) {
      if (!ec && !t->cancelled.load()) fn();
    });
    return t;
  }
  void post(std::function<void()> fn) override { asio::post(ex_, std::move(fn)); }

 private:
  struct AsioTimer final : Timer {
    explicit AsioTimer(const asio::any_io_executor& ex) : timer(ex) {}
    // The wait runs out on its own (it is short) and then does nothing: the
    // timer object is never touched from two threads.
    void cancel() override { cancelled = true; }
    asio::steady_timer timer;
    // Atomic because cancel() may run on another thread than the handler that reads it.
    std::atomic<bool> cancelled{false};
  };
  asio::any_io_executor ex_;
};

}  // namespace

std::shared_ptr<Scheduler> executorScheduler(asio::any_io_executor executor) {
  return std::make_shared<ExecutorScheduler>(std::move(executor));
}

// Gives the form the rest relies on: sorted for the binary search in syncLocked, and free of
// duplicates so that sizes can be compared in step. For example {5, 0, 3, 5} becomes {3, 5}.
std::vector<ShareID> sortedIDs(std::vector<ShareID> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::erase(ids, ShareID{0});
  return ids;
}

// Wraps from 0xFFFFFFFF to 1 and never yields 0, because a curGen_ of 0 means that no offer is
// current.
std::uint32_t nextGen(std::uint32_t gen) { return gen == 0xFFFFFFFFu ? 1 : gen + 1; }

// Checks an offer before any session is touched and returns its DTLS fingerprint, which upOffer
// uses as the identity of the client's connection.
Result<std::string> inspectUpOffer(std::string_view sdp) {
  rtc::SdpLimits limits;
  // The parser must let through one section more than is allowed, so that an offer just over the
  // limit gets the specific error below and not a general parse error.
  limits.max_media_sections = std::max(limits.max_media_sections, MaxUpOfferSections + 1);
  auto parsed = rtc::SessionDescription::Parse(sdp, limits);
  if (!parsed) return fail("sfu: parse offer: {}", parsed.error().text());
  if (parsed->media.empty()) return fail("sfu: offer has no media section");
  if (parsed->media.size() > MaxUpOfferSections) return fail("sfu: offer has more than {} media sections", MaxUpOfferSections);
  for (const auto& m : parsed->media) {
    if (m.kind != "video") return fail("sfu: only video media sections are accepted");
  }
  // A session-level fingerprint wins; otherwise the first media section's is used.
  const rtc::Fingerprint* fp = parsed->fingerprint ? &*parsed->fingerprint
                               : parsed->media.front().fingerprint ? &*parsed->media.front().fingerprint
                                                                   : nullptr;
  if (!fp) return fail("sfu: offer has no DTLS fingerprint");
  std::string text = fp->ToString();
  // Fingerprints are compared as text, so two spellings of the same hex digits must come out
  // equal.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// ---------------------------------------------------------------------------
// Connections

struct VideoSession::UpConn {
  // Lower-case fingerprint from inspectUpOffer; an offer with the same one renegotiates this
  // connection, another one replaces it.
  std::string fp;
  std::shared_ptr<rtc::PeerConnection> pc;
  std::mutex mu;  // guards sources and done
  bool done = false;
  std::vector<std::pair<std::shared_ptr<Screen>, std::shared_ptr<UpSource>>> sources;

  // Once: closes the connection and detaches every source it fed.
  void teardown() {
    std::vector<std::pair<std::shared_ptr<Screen>, std::shared_ptr<UpSource>>> fed;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      // Emptying the list under the lock means a track that ends at the same time is no longer
      // found by on_track_ended, so each source is detached by one side only.
      fed.swap(sources);
    }
    // The lock is released by now: on_track_ended takes mu too, and a std::mutex must not be
    // locked twice by one thread.
    if (pc) pc->Close();
    for (auto& [screen, source] : fed) screen->detach(source);
  }
};

// One watched share on a down connection: where its packets come from, the media section that
// carries them, and what answers the viewer's NACKs.
struct DownSender {
  std::shared_ptr<Screen> scr;
  std::shared_ptr<rtc::Transceiver> transceiver;
  std::shared_ptr<rtc::NackResponder> responder;
  bool key = true;  // a keyframe must be asked for once the connection is connected
};

// One down connection with its offer state. The session's mu_ guards the fields, except for the
// routes, which have their own lock so that incoming RTCP does not wait for a running step().
struct VideoSession::DownConn {
  explicit DownConn(log::Logger log) : guard(NackGuard::DefaultHistory, std::move(log)) {}

  std::shared_ptr<rtc::PeerConnection> pc;
  NackGuard guard;
  std::map<ShareID, DownSender> senders;
  // Media sections whose transceiver was stopped. They stay in the session description, so step()
  // rebuilds the connection once there are too many.
  std::size_t dead = 0;
  // True while an offer waits for its answer; step() makes no further offer until then.
  bool offered = false;
  std::uint32_t offerGen = 0;
  Clock::time_point offerAt{};
  bool answered = false;
  bool logged = false;
  bool done = false;

  // What the RTCP path needs of each sender, published whole on every change.
  struct Route {
    std::uint32_t ssrc;
    std::shared_ptr<rtc::NackResponder> responder;
    std::shared_ptr<Screen> scr;
  };
  std::mutex routesMu;
  std::shared_ptr<const std::vector<Route>> routes = std::make_shared<const std::vector<Route>>();
  std::array<std::uint8_t, 2048> scratch{};  // the RTCP path's; one compound at a time

  // Builds a new list and swaps the pointer. A reader still working on the old list keeps it alive
  // through its own reference.
  void publishRoutes() {
    auto next = std::make_shared<std::vector<Route>>();
    for (const auto& [id, s] : senders) {
      next->push_back({s.transceiver->local_track()->ssrc(), s.responder, s.scr});
    }
    std::lock_guard lock(routesMu);
    routes = std::move(next);
  }

  // A viewer's RTCP: the guard trims its NACKs for the responders; PLI and
  // FIR ask the share for a keyframe.
  void onRtcp(std::span<const std::uint8_t> compound) {
    std::shared_ptr<const std::vector<Route>> rs;
    {
      std::lock_guard lock(routesMu);
      rs = routes;
    }
    const auto kept = guard.filter(compound, scratch);
    for (const auto& r : *rs) {
      if (kept) r.responder->HandleRtcp(*kept);
      // Looks at the original compound and not the filtered one, so keyframe requests get through
      // even when the guard keeps nothing.
      if (rtc::AsksForKeyframe(compound, r.ssrc)) r.scr->requestKeyframe();
    }
  }

  // Runs under the session's mu_, which is what makes the plain done flag sufficient.
  void teardown() {
    if (done) return;
    done = true;
    for (auto& [id, s] : senders) s.scr->removeViewer(s.transceiver->local_track());
    if (pc) pc->Close();
  }
};

// ---------------------------------------------------------------------------
// Session

VideoSession::VideoSession(std::shared_ptr<VideoEngine> e, SessionID id)
    : e_(std::move(e)),
      id_(id),
      log_(e_->core()->log.with({{"session", id}})),
      want_(std::make_shared<const std::vector<ShareID>>()),
      kick_(e_->core()->executor, 1) {}

VideoSession::~VideoSession() = default;

void VideoSession::start() {
  asio::post(e_->core()->executor, [self = shared_from_this()] { self->run(); });
}

// The channel holds one entry, so a send while one is waiting fails, and that is fine: the step to
// come reads the latest state and covers both kicks.
void VideoSession::kick() { (void)kick_.try_send(boost::system::error_code{}); }

// The controller: waits for a kick (or the unanswered-offer timer, which
// kicks), reconciles, and sends the offer a reconcile made. Written with
// completion handlers rather than a coroutine frame so that a closed session
// is let go as soon as its channel is closed.
void VideoSession::run() {
  // Nothing stores the loop: it lives through the pending receive handler, which holds it, and it
  // in turn holds the session. When the channel closes, the handler returns without waiting again
  // and both are let go.
  struct Loop : std::enable_shared_from_this<Loop> {
    std::shared_ptr<VideoSession> vs;
    asio::steady_timer timer;
    Loop(std::shared_ptr<VideoSession> s, const asio::any_io_executor& ex) : vs(std::move(s)), timer(ex) {}
    void wait() {
      vs->kick_.async_receive([self = shared_from_this()](boost::system::error_code ec) {
        if (ec || self->vs->done_.load()) {
          self->timer.cancel();
          return;
        }
        if (auto offer = self->vs->step(Clock::now())) {
          self->vs->sendOffer(*offer);
          // Setting a new expiry aborts the wait for an earlier offer, whose handler then returns
          // on its error code.
          self->timer.expires_after(OfferTimer);
          // Holds the session weakly, so a running offer timer does not keep a closed session
          // alive.
          self->timer.async_wait([weak = std::weak_ptr<VideoSession>(self->vs)](boost::system::error_code tec) {
            if (tec) return;
            if (auto s = weak.lock()) s->kick();
          });
        }
        // Waits again only after the step is done, so the loop never runs two steps of a session
        // at once.
        self->wait();
      });
    }
  };
  auto loop = std::make_shared<Loop>(shared_from_this(), e_->core()->executor);
  loop->wait();
}

void VideoSession::close() {
  if (done_.exchange(true)) return;
  // Ends the loop's pending receive with an error, which stops the controller.
  kick_.close();
  std::lock_guard lock(mu_);
  closed_ = true;
  // No offer has generation 0, so one that step() has returned but sendOffer has not yet checked
  // is discarded.
  curGen_ = 0;
  dropUpLocked();
  dropDownLocked();
}

// Returns an immutable snapshot; setWatch replaces the list and never edits it, so callers read it
// without the lock.
std::shared_ptr<const std::vector<ShareID>> VideoSession::want() {
  std::lock_guard lock(cfgMu_);
  return want_;
}

void VideoSession::setWatch(std::vector<ShareID> want, Signal signal) {
  {
    std::lock_guard lock(cfgMu_);
    // An empty signal keeps the one set before.
    if (signal) signal_ = std::move(signal);
    want_ = std::make_shared<const std::vector<ShareID>>(std::move(want));
  }
  // A new watch list lifts the hold that step() sets after repeated failures. It is cleared before
  // the kick so that the resulting step sees it.
  hold_ = false;
  kick();
}

void VideoSession::sendOffer(const Offer& offer) {
  std::lock_guard lock(sigMu_);
  // The connection may have been dropped since step() made the offer. If offer 4 was made and the
  // connection then went, curGen_ is 0 and nothing is sent.
  if (offer.gen != curGen_.load()) return;
  Signal signal;
  {
    std::lock_guard cfg(cfgMu_);
    // Copied so that cfgMu_ is free while the signal runs; sigMu_ stays held and keeps offers from
    // overlapping.
    signal = signal_;
  }
  if (signal) signal("video.down.offer", proto::VideoSDP{offer.gen, "offer", offer.sdp});
}

// ----- up connection

Result<std::shared_ptr<VideoSession::UpConn>> VideoSession::newUpConn(const std::string& fingerprint) {
  auto config = connectionConfig(e_->core(), log_);
  if (!config) return std::unexpected(config.error());
  auto u = std::make_shared<UpConn>();
  u->fp = fingerprint;
  config->answer.video = {h264()};
  config->answer.audio = {};
  // The callbacks belong to the connection, which the UpConn owns, so strong references here would
  // form a cycle that never frees.
  const std::weak_ptr<VideoSession> weakSelf = weak_from_this();
  const std::weak_ptr<UpConn> weakUp = u;
  config->on_track = [weakSelf, weakUp](const std::shared_ptr<rtc::RemoteTrack>& track) {
    auto s = weakSelf.lock();
    auto up = weakUp.lock();
    if (s && up) s->onUpTrack(up, track);
  };
  config->on_track_ended = [weakUp](const std::shared_ptr<rtc::RemoteTrack>& track) {
    auto up = weakUp.lock();
    if (!up) return;
    std::pair<std::shared_ptr<Screen>, std::shared_ptr<UpSource>> ended;
    {
      std::lock_guard lock(up->mu);
      auto it = std::find_if(up->sources.begin(), up->sources.end(),
                             [&](const auto& p) { return p.second->ssrc() == track->ssrc(); });
      if (it == up->sources.end()) return;
      // Taken out under the lock but detached after it, so mu is not held during the call into the
      // share.
      ended = std::move(*it);
      up->sources.erase(it);
    }
    ended.first->detach(ended.second);
  };
  config->on_state = [weakSelf, log = log_](rtc::PeerConnectionState st) {
    if (st == rtc::PeerConnectionState::kConnected) log.debug("sfu: video up connected");
    if (lost(st)) {
      // The callback only kicks; the next step() sees the lost state and drops the connection
      // under mu_.
      if (auto s = weakSelf.lock()) s->kick();
    }
  };
  auto pc = rtc::PeerConnection::Create(std::move(*config));
  if (!pc) return fail("sfu: new video PeerConnection: {}", pc.error().text());
  u->pc = *pc;
  return u;
}

void VideoSession::onUpTrack(const std::shared_ptr<UpConn>& u, const std::shared_ptr<rtc::RemoteTrack>& track) {
  const auto shareID = track->kind() == rtc::MediaKind::kVideo ? proto::ParseScreenTrackID(track->track_id())
                                                                : std::nullopt;
  auto scr = shareID ? e_->screenByID(*shareID) : nullptr;
  // The track id comes from the client, so the share must belong to this session: a client cannot
  // feed someone else's share by naming its id.
  if (!scr || scr->owner() != id_ || scr->closed()) {
    log_.debug("sfu: ignoring a video track without a published share", {{"track", printableTrackID(track->track_id())}});
    return;
  }
  // Weak, because the source is kept by the connection's own track handler. Once the connection is
  // gone, a keyframe request just reports false.
  const std::weak_ptr<rtc::PeerConnection> pc = u->pc;
  const auto ssrc = track->ssrc();
  auto source = std::make_shared<UpSource>(ssrc, [pc, ssrc] {
    auto p = pc.lock();
    return p && p->SendKeyframeRequest(ssrc);
  });
  {
    std::lock_guard lock(u->mu);
    // After teardown nobody would detach this source any more, so it must not be added.
    if (u->done) return;
    u->sources.emplace_back(scr, source);
  }
  const std::uint8_t pt = track->payload_type();
  scr->attach(source);
  // The handler uses the raw pointer for each packet, while keep holds the source alive for as
  // long as the handler exists.
  track->SetHandler([scr, src = source.get(), keep = source, pt](const rtc::RtpView& packet, Clock::time_point arrival) {
    scr->forward(*src, packet, pt, arrival);
  });
}

Result<std::string> VideoSession::upOffer(std::string_view sdp, const std::string& fingerprint) {
  std::lock_guard lock(mu_);
  if (closed_) return fail(Error(ErrClosed));
  if (!up_ || up_->fp != fingerprint) {
    // Tested before the current connection is touched. If a client moved from fingerprint A to B,
    // a late offer from A is refused here and B carries on.
    if (std::find(deadUp_.begin(), deadUp_.end(), fingerprint) != deadUp_.end()) {
      log_.info("sfu: refusing an offer from a dropped video up connection; the client has to start a new one");
      return fail(Error(ErrVideoUpDropped));
    }
  }
  if (up_ && up_->fp != fingerprint) {
    log_.info("sfu: client replaced its video up connection");
    dropUpLocked();
  }
  bool created = false;
  if (!up_) {
    auto u = newUpConn(fingerprint);
    if (!u) return std::unexpected(u.error());
    up_ = std::move(*u);
    created = true;
  }
  auto limited = limitSDPCandidates(sdp, MaxRemoteCandidates);
  if (limited.dropped > 0) {
    log_.debug("sfu: video offer has too many candidates, ignoring the rest",
               {{"kept", limited.kept}, {"dropped", limited.dropped}});
  }
  // Complete at once: the server's candidates are known without gathering.
  auto answer = up_->pc->SetRemoteOffer(limited.text);
  if (!answer) {
    // A failed renegotiation of a live connection leaves it as it was.
    if (created) dropUpLocked();
    return fail("sfu: apply video offer: {}", answer.error().text());
  }
  return std::move(*answer);
}

// Drops the up connection and remembers its fingerprint, so that upOffer can refuse late offers
// from it. The caller holds mu_.
void VideoSession::dropUpLocked() {
  if (!up_) return;
  auto u = std::move(up_);
  up_.reset();
  if (std::find(deadUp_.begin(), deadUp_.end(), u->fp) == deadUp_.end()) {
    // The list is bounded: the oldest fingerprint is forgotten first.
    if (deadUp_.size() >= MaxDeadFingerprints) deadUp_.pop_front();
    deadUp_.push_back(u->fp);
  }
  u->teardown();
}

// ----- down connection

Result<std::shared_ptr<VideoSession::DownConn>> VideoSession::newDownConn() {
  auto config = connectionConfig(e_->core(), log_);
  if (!config) return std::unexpected(config.error());
  auto d = std::make_shared<DownConn>(log_);
  const std::weak_ptr<VideoSession> weakSelf = weak_from_this();
  const std::weak_ptr<DownConn> weakDown = d;
  config->on_state = [weakSelf](rtc::PeerConnectionState st) {
    // Being connected matters too: step() then asks for the first keyframes.
    if (st == rtc::PeerConnectionState::kConnected || lost(st)) {
      if (auto s = weakSelf.lock()) s->kick();
    }
  };
  config->on_rtcp = [weakDown](std::span<const std::uint8_t> compound) {
    if (auto dc = weakDown.lock()) dc->onRtcp(compound);
  };
  auto pc = rtc::PeerConnection::Create(std::move(*config));
  if (!pc) return fail("sfu: new video PeerConnection: {}", pc.error().text());
  d->pc = *pc;
  return d;
}

void VideoSession::dropDownLocked() {
  if (!down_) return;
  auto d = std::move(down_);
  down_.reset();
  curGen_ = 0;
  d->teardown();
}

// Sliding window over recent rebuilds. Entries as old as RebuildWindow no longer count, and a
// refused attempt is not recorded, so it does not prolong the block.
bool VideoSession::allowRebuildLocked(Clock::time_point now) {
  std::erase_if(rebuilds_, [now](Clock::time_point t) { return now - t >= RebuildWindow; });
  if (rebuilds_.size() >= MaxRebuilds) return false;
  rebuilds_.push_back(now);
  return true;
}

// Makes the senders match the wanted shares and returns whether media sections changed, which
// means a new offer is needed. Expects want sorted, and the caller to hold mu_.
bool VideoSession::syncLocked(DownConn& d, const std::vector<ShareID>& want) {
  bool changed = false;
  for (auto it = d.senders.begin(); it != d.senders.end();) {
    auto& [id, s] = *it;
    if (std::binary_search(want.begin(), want.end(), id) && !s.scr->closed()) {
      ++it;
      continue;
    }
    const auto& track = s.transceiver->local_track();
    s.scr->removeViewer(track);
    d.guard.unbind(track->ssrc());
    // A failure is only logged: the sender goes anyway, as the viewer has already left the share.
    if (auto ok = d.pc->StopTransceiver(s.transceiver->mid()); !ok) {
      log_.debug("sfu: remove video track", {{"share", id}, {"err", ok.error()}});
    }
    it = d.senders.erase(it);
    ++d.dead;
    changed = true;
  }
  for (const auto id : want) {
    if (d.senders.contains(id)) continue;
    auto scr = e_->screenByID(id);
    // A wanted share that is not there yet is skipped; a later step adds it.
    if (!scr || scr->closed()) continue;
    rtc::TransceiverInit init;
    // The counter belongs to the session, so a mid is not used again, not even on a rebuilt
    // connection.
    init.mid = fmt::format("v{}", ++mids_);
    init.kind = rtc::MediaKind::kVideo;
    init.direction = rtc::SdpDirection::kSendOnly;
    init.codecs = {h264()};
    init.stream_id = fmt::format("vorlane-screen-{}", scr->owner());
    init.track_id = proto::ScreenTrackID(id);
    auto t = d.pc->AddTransceiver(std::move(init));
    if (!t) {
      log_.warn("sfu: add video track", {{"share", id}, {"err", t.error()}});
      continue;
    }
    const auto& track = (*t)->local_track();
    auto stream = d.guard.bind(track->ssrc());
    // Tells the guard which sequence numbers really went to this viewer. Set before addViewer, so
    // that the first forwarded packet is recorded too.
    track->SetSendObserver([stream](std::span<const std::uint8_t> packet) {
      if (auto v = rtc::RtpView::Parse(packet)) stream->onSent(v->sequence());
    });
    // Lost packets are answered from the share's own ring, so no copy is kept per viewer.
    DownSender s{scr, *t, std::make_shared<rtc::NackResponder>(scr->ring(), track), true};
    scr->addViewer(track);
    d.senders.emplace(id, std::move(s));
    changed = true;
  }
  d.publishRoutes();
  return changed;
}

void VideoSession::checkTransportLocked(DownConn& d) {
  // Logs once per connection; while no pair is selected yet, a later step tries again.
  if (d.logged) return;
  const auto pair = d.pc->selected_pair();
  if (!pair) return;
  d.logged = true;
  log_.info("sfu: video down connected", {{"transport", rtc::ToString(pair->transport)}, {"remote", pair->remote.ToString()}});
}

// One reconcile pass: drop what is lost or stuck, create the down connection if needed, ask for
// due keyframes, sync the senders, and return an offer if the sections changed.
std::optional<VideoSession::Offer> VideoSession::step(Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (closed_) return std::nullopt;
  if (up_ && lost(up_->pc->state())) {
    log_.info("sfu: video up connection lost", {{"state", rtc::ToString(up_->pc->state())}});
    dropUpLocked();
  }
  const auto wanted = want();
  const auto& want = *wanted;

  if (down_) {
    DownConn& d = *down_;
    const auto st = d.pc->state();
    if (lost(st)) {
      log_.info("sfu: video down connection lost", {{"state", rtc::ToString(st)}});
      dropDownLocked();
      // If a rebuild is allowed, control falls through and the new connection is made in this same
      // step. With nothing wanted, no attempt is counted.
      if (!want.empty() && !allowRebuildLocked(now)) {
        log_.warn("sfu: video down connection failed repeatedly; waiting for the next watch change");
        hold_ = true;
        return std::nullopt;
      }
    } else if (d.offered && now - d.offerAt >= OfferAnswerTimeout) {
      // No new offer can be made while one is outstanding, so an unanswered one is tolerated only
      // if it still fits. With senders {3, 5} and only {3} wanted, the sizes differ and the
      // connection is rebuilt.
      bool matches = d.senders.size() == want.size();
      for (const auto id : want) {
        auto it = d.senders.find(id);
        if (it == d.senders.end() || it->second.scr->closed()) matches = false;
      }
      if (!matches) {
        log_.info("sfu: video offer was not answered, rebuilding the down connection", {{"gen", d.offerGen}});
        dropDownLocked();
      }
    } else if (!d.offered && d.dead > MaxInactiveSections) {
      log_.debug("sfu: rebuilding the video down connection (too many inactive media sections)");
      dropDownLocked();
    }
  }

  if (!down_) {
    if (hold_.load()) return std::nullopt;
    // Watching shares that do not exist yet creates no connection.
    const bool anyShare = std::any_of(want.begin(), want.end(), [this](ShareID id) { return e_->screenByID(id) != nullptr; });
    if (!anyShare) return std::nullopt;
    auto d = newDownConn();
    if (!d) {
      log_.warn("sfu: create video down connection", {{"err", d.error()}});
      return std::nullopt;
    }
    down_ = std::move(*d);
  }
  DownConn& d = *down_;
  // Changes made meanwhile are not lost: downAnswer kicks, and that step picks them up.
  if (d.offered) return std::nullopt;

  // Runs before syncLocked, so senders added below keep their key flag until their own offer is
  // answered; a keyframe asked for earlier could not reach the viewer.
  if (d.answered && d.pc->state() == rtc::PeerConnectionState::kConnected) {
    checkTransportLocked(d);
    for (auto& [id, s] : d.senders) {
      if (!s.key) continue;
      s.key = false;
      s.scr->requestKeyframe();
    }
  }

  const bool changed = syncLocked(d, want);
  // Nothing left to send: the connection goes rather than being offered with
  // only inactive sections, which clients answer by rejecting every section.
  if (d.senders.empty()) {
    dropDownLocked();
    return std::nullopt;
  }
  if (!changed) return std::nullopt;

  auto sdp = d.pc->CreateOffer();
  if (!sdp) {
    log_.warn("sfu: create video offer", {{"err", sdp.error()}});
    // The senders are already changed but the client was never told, so the connection cannot be
    // kept; a later step starts afresh.
    dropDownLocked();
    return std::nullopt;
  }
  gen_ = nextGen(gen_);
  d.offered = true;
  d.offerGen = gen_;
  d.offerAt = now;
  curGen_ = gen_;
  return Offer{gen_, std::move(*sdp)};
}

Result<void> VideoSession::downAnswer(std::uint32_t gen, std::string_view sdp) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail(Error(ErrClosed));
    // The generation ties the answer to its offer: a late answer to an offer that was since
    // replaced, or whose connection is gone, is rejected.
    if (!down_ || !down_->offered || down_->offerGen != gen) {
      return fail("sfu: answer does not belong to the outstanding video offer");
    }
    auto limited = limitSDPCandidates(sdp, MaxRemoteCandidates);
    if (limited.dropped > 0) {
      log_.debug("sfu: video answer has too many candidates, ignoring the rest",
                 {{"kept", limited.kept}, {"dropped", limited.dropped}});
    }
    if (auto ok = down_->pc->SetRemoteAnswer(limited.text); !ok) {
      // The offer stays outstanding, so the timeout check in step() still applies to it.
      return fail("sfu: apply video answer: {}", ok.error().text());
    }
    down_->offered = false;
    down_->answered = true;
  }
  // After mu_ is released; the step asks for keyframes and offers changes that had to wait.
  kick();
  return {};
}

VideoSession::DownView VideoSession::downView() {
  std::lock_guard lock(mu_);
  if (!down_) return {};
  return {true, down_->senders.size(), down_->dead, down_->offered, down_->offerGen, down_->answered};
}

bool VideoSession::hasUp() {
  std::lock_guard lock(mu_);
  return up_ != nullptr;
}

// Adds to the caller's counts without resetting them, so the engine can sum over its sessions.
void VideoSession::countPeers(MediaMetrics::StateCounts& byState) {
  std::lock_guard lock(mu_);
  if (up_ && up_->pc) ++byState[static_cast<std::size_t>(stateOf(up_->pc->state()))];
  if (down_ && down_->pc) ++byState[static_cast<std::size_t>(stateOf(down_->pc->state()))];
}

// Closes the connection but keeps down_ set, so the next step finds it lost just as after a real
// failure.
void VideoSession::failDownForTest() {
  std::lock_guard lock(mu_);
  if (down_) down_->pc->Close();
}

void VideoSession::failUpForTest() {
  std::lock_guard lock(mu_);
  if (up_) up_->pc->Close();
}

// The next offer gets nextGen(gen): setting 0xFFFFFFFF makes it 1.
void VideoSession::setGenForTest(std::uint32_t gen) {
  std::lock_guard lock(mu_);
  gen_ = gen;
}

// ---------------------------------------------------------------------------
// Engine side

VideoEngine::VideoEngine(std::shared_ptr<detail::EngineCore> core, std::shared_ptr<Scheduler> scheduler,
                         Clock::duration upstreamGrace)
    : core_(std::move(core)), scheduler_(std::move(scheduler)), grace_(upstreamGrace) {}

Result<void> VideoEngine::addScreen(SessionID owner, ShareID id, std::int64_t kbps) {
  if (owner == 0 || id == 0) return fail("sfu: invalid share");
  auto scr = std::make_shared<Screen>(
      id, owner, kbps, scheduler_, [weak = weak_from_this()]() -> std::shared_ptr<VideoEvents> {
        // The engine owns the share, so the share refers back to it weakly; once the engine is
        // gone there are no events to report to.
        auto e = weak.lock();
        return e ? e->events() : nullptr;
      },
      grace_, core_->log.with({{"share", id}, {"session", owner}}), core_->metrics);
  std::lock_guard lock(vmu_);
  if (vclosed_) return fail(Error(ErrClosed));
  // An existing share is left as it is and the new object is discarded.
  if (screens_.contains(id)) return fail("sfu: share {} exists", id);
  screens_.emplace(id, std::move(scr));
  return {};
}

void VideoEngine::removeScreen(ShareID id) {
  std::shared_ptr<Screen> scr;
  std::vector<std::shared_ptr<VideoSession>> sessions;
  {
    std::lock_guard lock(vmu_);
    auto it = screens_.find(id);
    if (it == screens_.end()) return;
    scr = std::move(it->second);
    screens_.erase(it);
    // Sessions are copied out and used after the lock: step() holds mu_ while screenByID takes
    // vmu_, so the opposite order could deadlock.
    for (const auto& [sid, vs] : vsess_) sessions.push_back(vs);
  }
  // Out of the map and closed before the kicks, so the steps they start drop its senders and do
  // not add it again.
  scr->close();
  for (const auto& vs : sessions) vs->kick();
}

void VideoEngine::setVideoEvents(std::shared_ptr<VideoEvents> events) {
  std::lock_guard lock(eventsMu_);
  vevents_ = std::move(events);
}

std::shared_ptr<VideoEvents> VideoEngine::events() {
  std::lock_guard lock(eventsMu_);
  return vevents_;
}

Result<std::shared_ptr<VideoSession>> VideoEngine::session(SessionID id, bool create) {
  std::shared_ptr<VideoSession> vs;
  {
    std::lock_guard lock(vmu_);
    if (vclosed_) return fail(Error(ErrClosed));
    if (auto it = vsess_.find(id); it != vsess_.end()) return it->second;
    if (!create) return fail("sfu: no video connection");
    // Session and engine hold each other; taking the session out of vsess_, as removeVideo and
    // closeVideo do, breaks the cycle.
    vs = std::make_shared<VideoSession>(shared_from_this(), id);
    vsess_.emplace(id, vs);
  }
  // With byHand_ set no loop runs, and steps happen only when called directly.
  if (!byHand_) vs->start();
  return vs;
}

std::shared_ptr<Screen> VideoEngine::screenByID(ShareID id) {
  std::lock_guard lock(vmu_);
  auto it = screens_.find(id);
  return it == screens_.end() ? nullptr : it->second;
}

void VideoEngine::setWatch(SessionID id, std::vector<ShareID> shares, Signal signal) {
  auto want = sortedIDs(std::move(shares));
  // An empty list creates no session, but an existing one still gets it and then drops its down
  // connection.
  auto vs = session(id, !want.empty());
  if (!vs) return;
  (*vs)->setWatch(std::move(want), std::move(signal));
}

Result<std::string> VideoEngine::upOffer(SessionID id, std::string_view sdp) {
  // Checked first, so an unacceptable offer does not leave a new session behind.
  auto fp = inspectUpOffer(sdp);
  if (!fp) return std::unexpected(fp.error());
  auto vs = session(id, true);
  if (!vs) return std::unexpected(vs.error());
  return (*vs)->upOffer(sdp, *fp);
}

Result<void> VideoEngine::downAnswer(SessionID id, std::uint32_t gen, std::string_view sdp) {
  auto vs = session(id, false);
  if (!vs) return std::unexpected(vs.error());
  return (*vs)->downAnswer(gen, sdp);
}

// Removes a session together with the shares it owns. The maps are emptied under vmu_, and the
// closing happens afterwards.
void VideoEngine::removeVideo(SessionID owner) {
  std::shared_ptr<VideoSession> own;
  std::vector<std::shared_ptr<Screen>> removed;
  std::vector<std::shared_ptr<VideoSession>> others;
  {
    std::lock_guard lock(vmu_);
    if (auto it = vsess_.find(owner); it != vsess_.end()) {
      own = std::move(it->second);
      vsess_.erase(it);
    }
    for (auto it = screens_.begin(); it != screens_.end();) {
      if (it->second->owner() == owner) {
        removed.push_back(std::move(it->second));
        it = screens_.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& [sid, vs] : vsess_) others.push_back(vs);
  }
  for (const auto& s : removed) s->close();
  if (own) own->close();
  // Other sessions have something to reconcile only if a share went away.
  if (!removed.empty()) {
    for (const auto& vs : others) vs->kick();
  }
}

void VideoEngine::countPeers(MediaMetrics::StateCounts& byState) {
  std::vector<std::shared_ptr<VideoSession>> sessions;
  {
    std::lock_guard lock(vmu_);
    for (const auto& [id, v] : vsess_) sessions.push_back(v);
  }
  for (const auto& v : sessions) v->countPeers(byState);
}

void VideoEngine::closeVideo() {
  std::map<SessionID, std::shared_ptr<VideoSession>> sessions;
  std::map<ShareID, std::shared_ptr<Screen>> screens;
  {
    std::lock_guard lock(vmu_);
    // Set under the same lock that empties the maps, so addScreen and session cannot add an entry
    // that nobody would close.
    vclosed_ = true;
    sessions.swap(vsess_);
    screens.swap(screens_);
  }
  for (const auto& [id, s] : screens) s->close();
  for (const auto& [id, vs] : sessions) vs->close();
}

}  // namespace vorlane::sfu
