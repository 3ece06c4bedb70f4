// A media engine for tests of the hub: it creates no connection and forwards
// nothing, but records every call the hub makes, so tests can assert on the routes
// and deaf flags handed over, the peers created and removed, and the screen calls.
// Thread-safe; records are kept in call order.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sfu/api.hpp"

namespace vorlane::sfu::testing {

// The fields are public so that a test reads them directly, taking mu itself when another thread
// may still call the peer. A closed peer refuses new input with ErrClosed but keeps what it
// recorded before.
class RecordingPeer final : public PeerAPI {
 public:
  Result<void> AddCandidate(const proto::ICECandidate& c) override {
    std::lock_guard lock(mu);
    if (closed) return fail(Error(ErrClosed));
    // Recorded before failNext is asked, so a candidate whose call is made to fail still shows up
    // in the list. The closed check comes first, so a refused call leaves an armed failure in
    // place.
    candidates.push_back(c);
    return failNext("candidate");
  }
  Result<void> Close() override {
    std::lock_guard lock(mu);
    closed = true;
    return {};
  }
  Result<void> HandleAnswer(const proto::SDP& a) override {
    std::lock_guard lock(mu);
    if (closed) return fail(Error(ErrClosed));
    answers.push_back(a);
    return failNext("answer");
  }
  Result<void> Restart() override {
    std::lock_guard lock(mu);
    if (closed) return fail(Error(ErrClosed));
    ++restarts;
    return failNext("restart");
  }
  sfu::Stats Stats() override {
    std::lock_guard lock(mu);
    return stats;
  }

  // Makes the next call of the named kind fail with this text.
  void FailNext(std::string kind, std::string text) {
    std::lock_guard lock(mu);
    failures[std::move(kind)] = std::move(text);
  }

  std::mutex mu;
  bool closed = false;
  int restarts = 0;
  std::vector<proto::SDP> answers;
  std::vector<proto::ICECandidate> candidates;
  sfu::Stats stats;
  std::map<std::string, std::string> failures;

 private:
  // Call with mu held: it takes no lock itself, and std::mutex is not recursive. The text is read
  // before erase, which destroys the stored string. After that the kind succeeds again.
  Result<void> failNext(const std::string& kind) {
    auto it = failures.find(kind);
    if (it == failures.end()) return {};
    Error e(it->second);
    failures.erase(it);
    return fail(std::move(e));
  }
};

// The voice engine alone (no screen sharing).
class RecordingEngine : public EngineAPI {
 public:
  struct RoutesCall {
    SessionID session;
    Routes routes;
  };
  struct DeafCall {
    SessionID session;
    bool deaf;
  };

  // Only blocks later NewPeer calls: peers already made stay registered and are not closed here.
  Result<void> Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    return {};
  }

  // Refusals are tested in order: closed engine, refusal switched on by the test, session that
  // already has a peer. A refused call is not logged in newPeers_ and signals nothing. For session
  // 7 a success appends 7 and signals an offer reading "v=0 test offer 7".
  Result<std::shared_ptr<PeerAPI>> NewPeer(SessionID sid, Signal signal,
                                           StateCallback onState) override {
    std::shared_ptr<RecordingPeer> peer;
    {
      // The lock ends with this block, before the offer is signalled, so the callback may call
      // back into the engine without deadlocking.
      std::lock_guard lock(mu_);
      if (closed_) return fail(Error(ErrClosed));
      if (failNewPeer_) return fail("sfu: new PeerConnection: refused by test");
      if (peers_.contains(sid)) return fail("sfu: session {} already has a peer", sid);
      peer = std::make_shared<RecordingPeer>();
      peers_[sid] = peer;
      signals_[sid] = signal;
      states_[sid] = std::move(onState);
      newPeers_.push_back(sid);
    }
    // Like the real engine: the first offer has been signalled when NewPeer returns.
    if (signal) signal("rtc.offer", proto::SDP{"offer", "v=0 test offer " + std::to_string(sid)});
    return peer;
  }

  std::shared_ptr<PeerAPI> Peer(SessionID sid) override {
    std::lock_guard lock(mu_);
    auto it = peers_.find(sid);
    return it == peers_.end() ? nullptr : it->second;
  }

  // Logs the removal even for a session without a peer, then forgets the session's current state,
  // so NewPeer accepts the id again. The call histories stay as they are.
  void RemovePeer(SessionID sid) override {
    std::shared_ptr<RecordingPeer> peer;
    {
      std::lock_guard lock(mu_);
      removed_.push_back(sid);
      routes_.erase(sid);
      deaf_.erase(sid);
      if (auto it = peers_.find(sid); it != peers_.end()) {
        peer = it->second;
        peers_.erase(it);
      }
      signals_.erase(sid);
      states_.erase(sid);
    }
    // Closed after mu_ is released, so the engine's lock and the peer's are not held together. A
    // test that still holds the peer can see its closed flag.
    if (peer) (void)peer->Close();
  }

  // Logs repeats and sessions without a peer too: two calls with true leave two entries in
  // deafCalls_ and one value in deaf_.
  void SetDeaf(SessionID sid, bool deaf) override {
    std::lock_guard lock(mu_);
    deafCalls_.push_back({sid, deaf});
    deaf_[sid] = deaf;
  }

  void SetRoutes(SessionID sid, const Routes& routes) override {
    std::lock_guard lock(mu_);
    routeCalls_.push_back({sid, routes});
    routes_[sid] = routes;
  }

  // --- what the tests look at ---

  std::vector<RoutesCall> RouteCalls() const {
    std::lock_guard lock(mu_);
    return routeCalls_;
  }
  std::vector<DeafCall> DeafCalls() const {
    std::lock_guard lock(mu_);
    return deafCalls_;
  }
  // Clears the two histories only. The last routes and deaf flags, the created and removed peers
  // and the screen records survive, so RoutesOf still answers afterwards.
  void ClearCalls() {
    std::lock_guard lock(mu_);
    routeCalls_.clear();
    deafCalls_.clear();
  }
  // The routes last set for the session, if any.
  std::optional<Routes> RoutesOf(SessionID sid) const {
    std::lock_guard lock(mu_);
    auto it = routes_.find(sid);
    if (it == routes_.end()) return std::nullopt;
    return it->second;
  }
  // Nothing means the flag was not set since the session was last removed, which differs from an
  // explicit false.
  std::optional<bool> DeafOf(SessionID sid) const {
    std::lock_guard lock(mu_);
    auto it = deaf_.find(sid);
    if (it == deaf_.end()) return std::nullopt;
    return it->second;
  }
  // Gives the concrete type, so a test can arm FailNext or read the records. After RemovePeer it
  // returns null; take the pointer earlier to inspect a removed peer.
  std::shared_ptr<RecordingPeer> PeerOf(SessionID sid) const {
    std::lock_guard lock(mu_);
    auto it = peers_.find(sid);
    return it == peers_.end() ? nullptr : it->second;
  }
  std::vector<SessionID> NewPeers() const {
    std::lock_guard lock(mu_);
    return newPeers_;
  }
  std::vector<SessionID> Removed() const {
    std::lock_guard lock(mu_);
    return removed_;
  }
  // Reports a connection state of the session's peer as the engine would.
  void ReportState(SessionID sid, PeerState state) {
    StateCallback cb;
    {
      std::lock_guard lock(mu_);
      // Copied out so the callback runs without the lock; a session without one is skipped
      // silently.
      if (auto it = states_.find(sid); it != states_.end()) cb = it->second;
    }
    if (cb) cb(sid, state);
  }
  // Sends a signalling message to the session as the engine would.
  void SendSignal(SessionID sid, std::string_view type, const SignalRecord& rec) {
    Signal s;
    {
      std::lock_guard lock(mu_);
      if (auto it = signals_.find(sid); it != signals_.end()) s = it->second;
    }
    if (s) s(type, rec);
  }
  // Stays on until switched off, unlike the peer's one-shot FailNext.
  void FailNewPeer(bool on) {
    std::lock_guard lock(mu_);
    failNewPeer_ = on;
  }

 protected:
  // Shared with the derived engine, whose methods lock it too; none may call a locking method of
  // this class while holding it.
  mutable std::mutex mu_;

 private:
  bool closed_ = false;
  bool failNewPeer_ = false;
  std::map<SessionID, std::shared_ptr<RecordingPeer>> peers_;
  std::map<SessionID, Signal> signals_;
  std::map<SessionID, StateCallback> states_;
  std::map<SessionID, Routes> routes_;
  std::map<SessionID, bool> deaf_;
  std::vector<RoutesCall> routeCalls_;
  std::vector<DeafCall> deafCalls_;
  std::vector<SessionID> newPeers_;
  std::vector<SessionID> removed_;
};

// The engine with screen sharing as well.
class RecordingVideoEngine final : public RecordingEngine, public VideoAPI {
 public:
  struct WatchCall {
    SessionID session;
    std::vector<ShareID> shares;
  };

  Result<void> AddScreen(SessionID owner, ShareID share, std::int64_t kbps) override {
    std::lock_guard lock(mu_);
    // Adding a share again replaces its owner and cap.
    screens_[share] = {owner, kbps};
    return {};
  }
  void RemoveScreen(ShareID share) override {
    std::lock_guard lock(mu_);
    screens_.erase(share);
    removedScreens_.push_back(share);
  }
  void SetVideoEvents(std::shared_ptr<VideoEvents> events) override {
    std::lock_guard lock(mu_);
    events_ = std::move(events);
  }
  void SetWatch(SessionID session, std::vector<ShareID> shares, Signal) override {
    std::lock_guard lock(mu_);
    watchCalls_.push_back({session, std::move(shares)});
  }
  // Accepts every answer and records none.
  Result<void> VideoDownAnswer(SessionID, std::uint32_t, std::string_view) override { return {}; }
  Result<std::string> VideoUpOffer(SessionID, std::string_view) override {
    std::lock_guard lock(mu_);
    if (upOfferError_) return fail(*upOfferError_);
    return std::string("v=0 test answer");
  }

  // Makes every later up offer fail with err (none: succeed again).
  void FailUpOffers(std::optional<Error> err) {
    std::lock_guard lock(mu_);
    upOfferError_ = std::move(err);
  }
  // Registered shares: owner and bitrate cap.
  std::map<ShareID, std::pair<SessionID, std::int64_t>> Screens() const {
    std::lock_guard lock(mu_);
    return screens_;
  }
  std::vector<ShareID> RemovedScreens() const {
    std::lock_guard lock(mu_);
    return removedScreens_;
  }

  // Null until SetVideoEvents has passed a receiver.
  std::shared_ptr<VideoEvents> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<WatchCall> WatchCalls() const {
    std::lock_guard lock(mu_);
    return watchCalls_;
  }

 private:
  std::shared_ptr<VideoEvents> events_;
  std::map<ShareID, std::pair<SessionID, std::int64_t>> screens_;
  std::vector<ShareID> removedScreens_;
  std::vector<WatchCall> watchCalls_;
  std::optional<Error> upOfferError_;
};

}  // namespace vorlane::sfu::testing
