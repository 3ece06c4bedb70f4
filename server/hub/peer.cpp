// The session's voice peer: created after login, restarted automatically within a
// budget when its connection fails, and the client's "rtc.*" requests and "ping".
#include <utility>

#include <boost/asio/detached.hpp>

#include "hub/core.hpp"

namespace vorlane::hub {

namespace {
constexpr std::size_t kMaxAutoRestarts = 3;
constexpr auto kRestartWindow = std::chrono::seconds(60);
constexpr std::size_t kMaxAnswerBytes = 65536;
constexpr std::size_t kMaxCandidateBytes = 1024;
constexpr std::size_t kMaxMidBytes = 64;

proto::Error noMediaSession() {
  return proto::Error{std::string(proto::CodeNotFound), "no media session; send rtc.restart", 0};
}
}  // namespace

// Builds a peer off the network thread and swaps it into the session. Failure is not returned: the
// client gets a notice and s->peer stays as it was, so a caller that needs the outcome must look
// at s->peer afterwards.
asio::awaitable<void> Core::startPeer(std::shared_ptr<Session> s) {
  std::uint32_t sid = 0;
  {
    std::lock_guard lock(mu_);
    sid = s->id;
  }
  sfu::Signal signal = signalFor(s);
  // The callback holds Core weakly, so a peer that outlives the hub neither keeps it alive nor
  // calls into a destroyed one.
  std::weak_ptr<Core> self = weak_from_this();
  sfu::StateCallback onState = [self](std::uint32_t id, sfu::PeerState state) {
    if (auto h = self.lock()) h->onPeerState(id, state);
  };
  // Capturing by reference works because this coroutine's frame stays suspended, with its locals
  // intact, until the call is done.
  auto peer = co_await blocking([&] { return eng_->NewPeer(sid, signal, onState); });
  if (!peer) {
    log_.warn("create media peer", {{"sid", sid}, {"err", peer.error()}});
    s->sendEnv("notice", 0,
               proto::Notice{"error", "Voice connection could not be set up; retrying may help."});
    co_return;
  }
  std::shared_ptr<sfu::PeerAPI> old;
  {
    std::lock_guard lock(mu_);
    // Only the pointer swap happens under mu_; the old peer is closed after the lock is released,
    // so a slow Close does not hold up other users of the lock.
    old = std::exchange(s->peer, *peer);
  }
  if (old && old != *peer) co_await blocking([&] { (void)old->Close(); });
}

void Core::onPeerState(std::uint32_t sid, sfu::PeerState state) {
  if (state == sfu::PeerState::Failed) {
    spawnRestart(sid, state);
  } else if (state == sfu::PeerState::Closed) {
    std::weak_ptr<Core> self = weak_from_this();
    // A close may simply be part of the session ending. After the grace period autoRestart looks
    // the session up again and does nothing if it has gone, while a failure is handled without
    // delay.
    timers_->After(opts_.PeerClosedGrace, [self, sid, state] {
      if (auto h = self.lock()) h->spawnRestart(sid, state);
    });
  }
}

void Core::spawnRestart(std::uint32_t sid, sfu::PeerState state) {
  {
    // Testing closed_ and raising wg_ under one lock leaves no gap in which closed_ could be set
    // under mu_ between the two. The count drops again once autoRestart finishes.
    std::lock_guard lock(mu_);
    if (closed_) return;
    wg_.fetch_add(1);
  }
  asio::co_spawn(
      opts_.Executor,
      [self = shared_from_this(), sid, state]() -> asio::awaitable<void> {
        co_await self->autoRestart(sid, state);
        self->wg_.fetch_sub(1);
      },
      asio::detached);
}

// Restarts the session's current peer if the budget allows. The session is found by id because it
// may have ended since the state change was reported.
asio::awaitable<void> Core::autoRestart(std::uint32_t sid, sfu::PeerState state) {
  std::shared_ptr<sfu::PeerAPI> peer;
  bool exhausted = false;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(sid);
    if (it == sessions_.end()) co_return;
    Session& s = *it->second;
    if (!s.peer || !s.registered || s.closing()) co_return;
    const TimePoint now = mono_();
    // The window slides: with restarts at 0, 10 and 20 s, a failure at 30 s finds three entries
    // and gives up, but one at 60 s drops the first entry and restarts. Refused attempts are not
    // recorded, so they do not prolong the wait.
    std::erase_if(s.restarts, [&](TimePoint t) { return now - t >= kRestartWindow; });
    if (s.restarts.size() >= kMaxAutoRestarts) {
      exhausted = true;
    } else {
      s.restarts.push_back(now);
      // The shared copy keeps the peer alive through the restart, which runs without mu_.
      peer = s.peer;
    }
  }
  if (exhausted) {
    log_.warn("media peer failed repeatedly; waiting for client restart", {{"sid", sid}});
    co_return;
  }
  log_.info("media connection lost, restarting", {{"sid", sid}, {"state", sfu::Text(state)}});
  auto r = co_await blocking([&] { return peer->Restart(); });
  if (!r) {
    // The peer can be closed between the lookup and the restart, so this outcome is expected and
    // logged only at debug level.
    if (r.error().is(sfu::ErrClosed)) {
      log_.debug("restart media peer: session ended meanwhile", {{"sid", sid}});
    } else {
      log_.warn("restart media peer", {{"sid", sid}, {"err", r.error()}});
    }
  }
}

asio::awaitable<Reply> Core::handlePing(Session&, const proto::Envelope& env) {
  proto::Ping ping;
  if (auto d = proto::Decode(env, ping); !d) co_return std::unexpected(badRequest(d.error().text()));
  co_return okWith(proto::Pong{ping.TS, nowMs()});
}

asio::awaitable<Reply> Core::handleRTCAnswer(Session& s, const proto::Envelope& env) {
  proto::SDP sdp;
  if (auto d = proto::Decode(env, sdp); !d) co_return std::unexpected(badRequest(d.error().text()));
  // The size limit is checked before the peer has to parse the description.
  if (sdp.Type != "answer" || sdp.Description.empty() || sdp.Description.size() > kMaxAnswerBytes) {
    co_return std::unexpected(errInvalid("expected an SDP answer"));
  }
  std::shared_ptr<sfu::PeerAPI> peer;
  {
    std::lock_guard lock(mu_);
    peer = s.peer;
  }
  if (!peer) co_return std::unexpected(noMediaSession());
  if (auto r = peer->HandleAnswer(sdp); !r) co_return std::unexpected(errInvalid(r.error().text()));
  co_return okEmpty();
}

asio::awaitable<Reply> Core::handleRTCCandidate(Session& s, const proto::Envelope& env) {
  proto::ICECandidate cand;
  if (auto d = proto::Decode(env, cand); !d) co_return std::unexpected(badRequest(d.error().text()));
  if (cand.Candidate.size() > kMaxCandidateBytes ||
      (cand.SDPMid && cand.SDPMid->size() > kMaxMidBytes)) {
    co_return std::unexpected(errInvalid("candidate too long"));
  }
  std::shared_ptr<sfu::PeerAPI> peer;
  {
    std::lock_guard lock(mu_);
    peer = s.peer;
  }
  if (!peer) co_return std::unexpected(noMediaSession());
  if (auto r = peer->AddCandidate(cand); !r) co_return std::unexpected(errInvalid(r.error().text()));
  co_return okEmpty();
}

// Restarts the existing peer, or creates one if earlier setup failed. It has its own rate limit
// and neither reads nor uses up the automatic budget, so it still works after autoRestart has
// given up.
asio::awaitable<Reply> Core::handleRTCRestart(Session& s, const proto::Envelope&) {
  if (const Allowance a = allow(s, restart_); !a.allowed) co_return std::unexpected(rateLimited(a.wait));
  std::shared_ptr<sfu::PeerAPI> peer;
  std::uint32_t sid = 0;
  {
    std::lock_guard lock(mu_);
    if (!s.registered) co_return std::unexpected(proto::ErrSessionEnded());
    peer = s.peer;
    sid = s.id;
  }
  if (peer) {
    auto r = co_await blocking([&] { return peer->Restart(); });
    if (!r) {
      log_.warn("restart media peer", {{"sid", sid}, {"err", r.error()}});
      co_return std::unexpected(proto::ErrInternal());
    }
    co_return okEmpty();
  }
  co_await startPeer(s.shared_from_this());
  {
    std::lock_guard lock(mu_);
    // startPeer reports failure only through a notice, so a peer still missing here is what turns
    // into an error reply.
    if (!s.peer) co_return std::unexpected(proto::ErrInternal());
  }
  co_return okEmpty();
}

}  // namespace vorlane::hub
