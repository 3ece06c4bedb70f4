// Screen sharing: announcing, resizing and stopping shares, watching them, and
// relaying the SDP of the video connections. The media engine carries the video;
// the hub keeps the bookkeeping (ids, viewers, watch lists) and tells the
// screen-capable clients when a share goes live, changes or ends.
//
// A share is pending from its announcement until the engine reports its first
// video (then live), and is removed for good when its owner stops it or leaves,
// when no video came in time ("no_media") or when the engine lost its upstream.
// Others learn of a share only once it is live. The engine calls are made under
// the hub lock except the SDP ones, which may wait.
#include <algorithm>
#include <iterator>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "hub/core.hpp"
#include "vorlane/core/text.hpp"

namespace vorlane::hub {

namespace {

// The engine reports a share's first video and the loss of its upstream here. A
// report that arrives after the hub is gone is dropped.
class ScreenEvents final : public sfu::VideoEvents {
 public:
  // Takes the hub weakly, so an engine that keeps this object does not keep the hub alive with it.
  explicit ScreenEvents(std::weak_ptr<Core> core) : core_(std::move(core)) {}
  void ScreenLive(sfu::ShareID share) override {
    if (auto h = core_.lock()) h->screenLive(share);
  }
  void ScreenGone(sfu::ShareID share) override {
    if (auto h = core_.lock()) h->screenGone(share);
  }

 private:
  std::weak_ptr<Core> core_;
};

// Ids 3 and 7 are logged as [3 7].
std::string idList(const std::vector<std::uint32_t>& ids) {
  return fmt::format("[{}]", fmt::join(ids, " "));
}

// The ids in a but not in b (both ascending).
std::vector<std::uint32_t> without(const std::vector<std::uint32_t>& a,
                                   const std::vector<std::uint32_t>& b) {
  std::vector<std::uint32_t> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// Checks the kind and size of the description; whether its content is usable is left to the
// engine.
std::optional<proto::Error> checkSDP(const proto::VideoSDP& sdp, std::string_view type) {
  if (sdp.Type != type || sdp.Description.empty() || sdp.Description.size() > MaxVideoSDPBytes) {
    return errInvalid(
        fmt::format("expected an SDP {} of at most {} bytes", type, MaxVideoSDPBytes));
  }
  return std::nullopt;
}

}  // namespace

// Needs a Core already owned by a shared_ptr. Before that, weak_from_this is empty and each report
// would be dropped.
void Core::installVideoEvents() {
  if (video_) video_->SetVideoEvents(std::make_shared<ScreenEvents>(weak_from_this()));
}

bool Core::screenOn() const { return video_ != nullptr && opts_.Screen.Enabled; }

// The callback holds the session weakly, so the engine may keep it past the session's end, when
// calls do nothing. The visit sends whichever message type the record holds.
sfu::Signal Core::signalFor(const std::shared_ptr<Session>& s) {
  std::weak_ptr<Session> weak = s;
  return [weak](std::string_view type, const sfu::SignalRecord& rec) {
    auto target = weak.lock();
    if (!target) return;
    std::visit([&](const auto& r) { target->sendEnv(type, 0, r); }, rec);
  };
}

// Encodes the event once and sends the same message to every screen-capable session. The caller
// holds mu_, which guards the walk over sessions_.
template <typename T>
void Core::screenBroadcastLocked(std::string_view type, const T& payload) {
  if (closed_) return;
  auto msg = encodeEvent(type, payload);
  if (!msg) return;
  for (const auto& [sid, s] : sessions_) {
    if (s->screen) s->send(msg);
  }
}

// --- requests ---

asio::awaitable<Reply> Core::handleScreenPublish(Session& s, const proto::Envelope& env) {
  if (!s.screen) co_return std::unexpected(proto::ErrScreenNotEnabled());
  proto::ScreenPublish req;
  if (auto d = proto::Decode(env, req); !d) co_return std::unexpected(badRequest(d.error().text()));
  if (req.Kind != proto::SourceMonitor && req.Kind != proto::SourceWindow) {
    co_return std::unexpected(errInvalid(
        fmt::format("kind must be \"{}\" or \"{}\"", proto::SourceMonitor, proto::SourceWindow)));
  }
  if (auto e = validScreenSize(req.W, req.H, req.FPS)) co_return std::unexpected(*e);
  if (req.Kbps < 0 || req.Kbps > MaxScreenKbps) {
    co_return std::unexpected(errInvalid(fmt::format("bitrate must be 0..{} kbit/s", MaxScreenKbps)));
  }
  const std::int64_t cap = opts_.Screen.MaxKbps;
  // A cap of zero or less means no server limit, which leaves MaxScreenKbps as the bound.
  if (cap > 0 && req.Kbps > cap) {
    co_return std::unexpected(
        errInvalid(fmt::format("bitrate above the server limit of {} kbit/s", cap)));
  }
  std::string name = cleanScreenName(req.Name, MaxScreenNameChars);
  // Asked after the checks on the request itself, so a malformed one is refused without touching
  // the allowance.
  if (const Allowance a = allow(s, screenPub_); !a.allowed) {
    co_return std::unexpected(rateLimited(a.wait));
  }

  std::lock_guard lock(mu_);
  // Read under mu_, because the session may have ended while the request was on its way here.
  if (!s.registered) co_return std::unexpected(proto::ErrSessionEnded());
  const std::int64_t most = maxScreenSources(opts_.Screen.MaxSourcesPerUser);
  // Counts by uid and includes pending shares, so several sessions of one user draw on one limit.
  if (screens_.countOf(s.uid) >= static_cast<std::size_t>(most)) {
    co_return std::unexpected(errInvalid(fmt::format("at most {} shares at a time", most)));
  }
  const std::uint32_t id = screens_.nextID();
  // The engine is asked before the share is stored, so a failure leaves nothing to undo in
  // screens_; the id is merely skipped. A negative cap is passed as 0.
  if (auto r = video_->AddScreen(s.id, id, std::max<std::int64_t>(cap, 0)); !r) {
    log_.error("register screen share", {{"id", id}, {"sid", s.id}, {"err", r.error()}});
    co_return std::unexpected(proto::ErrInternal());
  }
  auto share = std::make_shared<Share>();
  // The two zeros are the viewer count and the start time, which is set once video arrives.
  share->src = proto::ScreenSource{id, s.id, req.Kind, std::move(name), req.W, req.H, req.FPS, 0, 0};
  share->owner = s.weak_from_this();
  share->ownerUID = s.uid;
  share->kbps = req.Kbps;
  std::weak_ptr<Core> self = weak_from_this();
  std::weak_ptr<Share> weakShare = share;
  // The share owns this timer, so the callback holds it weakly to avoid a cycle. Stopping a timer
  // may come too late, hence the checks under mu_ that the share is still pending and still the
  // one stored under its id. As the handler holds mu_, the check cannot run before the share is
  // stored below.
  share->pending = timers_->After(opts_.ScreenPendingTimeout, [self, weakShare, id] {
    auto h = self.lock();
    if (!h) return;
    std::lock_guard lock(h->mu_);
    auto sh = weakShare.lock();
    if (sh && !sh->live && h->screens_.find(id) == sh) h->removeShareLocked(sh, "no_media");
  });
  screens_.shares.emplace(id, share);
  log_.debug("screen share announced",
             {{"id", id}, {"sid", s.id}, {"kind", share->src.Kind}, {"name", share->src.Name},
              {"w", req.W}, {"h", req.H}, {"fps", req.FPS}, {"kbps", req.Kbps}});
  co_return okWith(proto::ScreenPublished{req.Local, id});
}

asio::awaitable<Reply> Core::handleScreenResize(Session& s, const proto::Envelope& env) {
  if (!s.screen) co_return std::unexpected(proto::ErrScreenNotEnabled());
  proto::ScreenResize req;
  if (auto d = proto::Decode(env, req); !d) co_return std::unexpected(badRequest(d.error().text()));
  if (auto e = validScreenSize(req.W, req.H, req.FPS)) co_return std::unexpected(*e);
  if (const Allowance a = allow(s, screenPub_); !a.allowed) {
    co_return std::unexpected(rateLimited(a.wait));
  }
  std::lock_guard lock(mu_);
  auto share = screens_.find(req.ID);
  // Somebody else's share gets the same answer as one that does not exist.
  if (!share || !s.registered || share->src.Session != s.id) {
    co_return std::unexpected(errNotFound("share"));
  }
  auto& src = share->src;
  if (src.W == req.W && src.H == req.H && src.FPS == req.FPS) co_return okEmpty();
  src.W = req.W;
  src.H = req.H;
  src.FPS = req.FPS;
  // While the share is pending the new size is just stored; the others receive it later with
  // screen.add.
  if (share->live) screenBroadcastLocked("screen.update", src);
  co_return okEmpty();
}

asio::awaitable<Reply> Core::handleScreenUnpublish(Session& s, const proto::Envelope& env) {
  if (!s.screen) co_return std::unexpected(proto::ErrScreenNotEnabled());
  proto::ScreenRef req;
  if (auto d = proto::Decode(env, req); !d) co_return std::unexpected(badRequest(d.error().text()));
  std::lock_guard lock(mu_);
  auto share = screens_.find(req.ID);
  if (!share || !s.registered || share->src.Session != s.id) {
    co_return std::unexpected(errNotFound("share"));
  }
  removeShareLocked(share, "stopped");
  co_return okEmpty();
}

asio::awaitable<Reply> Core::handleScreenWatch(Session& s, const proto::Envelope& env) {
  if (!s.screen) co_return std::unexpected(proto::ErrScreenNotEnabled());
  proto::ScreenWatch req;
  if (auto d = proto::Decode(env, req); !d) co_return std::unexpected(badRequest(d.error().text()));
  // The list comes back ascending and without duplicates, which both the comparison and the
  // differences below depend on.
  auto wanted = watchList(std::move(req.IDs));
  if (!wanted) co_return std::unexpected(wanted.error());
  if (const Allowance a = allow(s, screenNeg_); !a.allowed) {
    co_return std::unexpected(rateLimited(a.wait));
  }
  std::lock_guard lock(mu_);
  if (!s.registered) co_return std::unexpected(proto::ErrSessionEnded());
  // Ids that are unknown or not yet live are dropped without an error. If 3 is being watched and 3
  // and 9 are requested while 9 is pending, the list is 3 again and nothing happens. Erasing keeps
  // the order.
  std::erase_if(*wanted, [&](std::uint32_t id) {
    auto share = screens_.find(id);
    return !share || !share->live;
  });
  if (*wanted == s.watching) co_return okEmpty();
  // The old list is kept for the differences. Going from 3 and 7 to 7 and 9, share 3 loses this
  // viewer, 9 gains it and 7 is left alone.
  const std::vector<std::uint32_t> old = std::exchange(s.watching, *wanted);
  // The engine is given the whole new list, not the difference.
  video_->SetWatch(s.id, s.watching, signalFor(s.shared_from_this()));
  for (std::uint32_t id : without(old, s.watching)) {
    if (auto share = screens_.find(id)) setViewerLocked(*share, s.id, false);
  }
  for (std::uint32_t id : without(s.watching, old)) {
    if (auto share = screens_.find(id)) setViewerLocked(*share, s.id, true);
  }
  log_.info("screen watch", {{"sid", s.id}, {"nick", s.user.Nick}, {"watching", idList(s.watching)}});
  co_return okEmpty();
}

asio::awaitable<Reply> Core::handleVideoUpOffer(Session& s, const proto::Envelope& env) {
  if (!s.screen) co_return std::unexpected(proto::ErrScreenNotEnabled());
  proto::VideoSDP req;
  if (auto d = proto::Decode(env, req); !d) co_return std::unexpected(badRequest(d.error().text()));
  if (auto e = checkSDP(req, "offer")) co_return std::unexpected(*e);
  if (const Allowance a = allow(s, screenNeg_); !a.allowed) {
    co_return std::unexpected(rateLimited(a.wait));
  }
  std::uint32_t sid = 0;
  {
    // The scope releases mu_ before the co_await below. That call may wait, and holding the lock
    // meanwhile would stall the hub.
    std::lock_guard lock(mu_);
    if (!s.registered) co_return std::unexpected(proto::ErrSessionEnded());
    sid = s.id;
  }
  // Applying an offer may wait for the engine; it runs off the network threads.
  auto answer = co_await blocking([&] { return video_->VideoUpOffer(sid, req.Description); });
  if (!answer) {
    // A dropped connection has a code of its own, since another offer on it is no use: the client
    // has to start a new one. Other failures are reported as invalid input.
    if (answer.error().is(sfu::ErrVideoUpDropped)) {
      co_return std::unexpected(proto::Error{
          std::string(proto::CodeRestart),
          "the server dropped this video connection; offer from a new one", 0});
    }
    co_return std::unexpected(errInvalid(answer.error().text()));
  }
  co_return okWith(proto::VideoSDP{0, "answer", std::move(*answer)});
}

asio::awaitable<Reply> Core::handleVideoDownAnswer(Session& s, const proto::Envelope& env) {
  if (!s.screen) co_return std::unexpected(proto::ErrScreenNotEnabled());
  proto::VideoSDP req;
  if (auto d = proto::Decode(env, req); !d) co_return std::unexpected(badRequest(d.error().text()));
  if (auto e = checkSDP(req, "answer")) co_return std::unexpected(*e);
  std::uint32_t sid = 0;
  {
    // Takes the id under mu_ and lets go of the lock before waiting for the engine.
    std::lock_guard lock(mu_);
    sid = s.id;
  }
  // Gen is handed on as the client sent it. The lambda may capture by reference because sid and
  // req live in the coroutine's frame until it has finished.
  auto r = co_await blocking([&] { return video_->VideoDownAnswer(sid, req.Gen, req.Description); });
  if (!r) co_return std::unexpected(errInvalid(r.error().text()));
  co_return okEmpty();
}

// --- engine reports ---

void Core::screenLive(std::uint32_t id) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  auto share = screens_.find(id);
  // The share may have been removed while the report was on its way, and a repeated report must
  // not announce it again or reset its start time.
  if (!share || share->live) return;
  auto owner = share->owner.lock();
  if (!owner || !owner->registered) return;
  // Set before the timer is stopped: a timeout already waiting for mu_ then finds the share live
  // and leaves it alone.
  share->live = true;
  if (share->pending) share->pending->Stop();
  share->pending = nullptr;
  share->src.Started = nowMs();
  screenBroadcastLocked("screen.add", share->src);
  const auto& src = share->src;
  log_.info("screen share started",
            {{"id", id}, {"sid", src.Session}, {"nick", owner->user.Nick}, {"kind", src.Kind},
             {"name", src.Name}, {"w", src.W}, {"h", src.H}, {"fps", src.FPS},
             {"kbps", share->kbps}});
}

// Serves pending and live shares alike. A report for a share already removed finds nothing and
// ends here.
void Core::screenGone(std::uint32_t id) {
  std::lock_guard lock(mu_);
  if (auto share = screens_.find(id)) removeShareLocked(share, "upstream_lost");
}

// --- bookkeeping ---

void Core::setViewerLocked(Share& share, std::uint32_t sid, bool on) {
  // An unchanged viewer list ends here, so clients are not sent an update that says nothing new.
  if (!share.setViewer(sid, on)) return;
  // Every screen-capable client gets the new count with the share; the owner alone also gets the
  // viewers' ids below.
  screenBroadcastLocked("screen.update", share.src);
  auto owner = share.owner.lock();
  if (owner && owner->registered && owner->screen && !closed_) {
    owner->sendEnv("screen.viewers", 0, proto::ScreenViewers{share.src.ID, share.viewers});
  }
}

// The one way out for a share, whether its owner stops it or leaves, the timeout strikes or the
// engine loses it. The caller holds mu_, and the reason goes out to clients as given.
void Core::removeShareLocked(const std::shared_ptr<Share>& share, std::string_view reason) {
  const std::uint32_t id = share->src.ID;
  if (screens_.find(id) != share) return;  // removed before
  // The caller must pass a pointer of its own: a reference to the map's element would dangle after
  // this erase.
  screens_.shares.erase(id);
  if (share->pending) share->pending->Stop();
  share->pending = nullptr;
  video_->RemoveScreen(id);
  // The viewers are taken off the share in their own lists alone. Going through setViewerLocked
  // would change the vector being walked and send an update for each viewer of a share that is
  // ending. It also keeps the count for the log below.
  for (std::uint32_t sid : share->viewers) {
    Session* viewer = sessionLocked(sid);
    if (viewer == nullptr) continue;
    std::erase(viewer->watching, id);
    video_->SetWatch(sid, viewer->watching, signalFor(viewer->shared_from_this()));
  }
  const proto::ScreenRef removed{id, std::string(reason)};
  auto owner = share->owner.lock();
  // A live share was announced to all screen-capable clients, so all are told. A pending one is
  // known to its owner alone, who is told further down.
  if (share->live) {
    screenBroadcastLocked("screen.remove", removed);
    // Clamped at zero in case nowMs has gone back since the start.
    const auto duration = std::chrono::milliseconds(std::max<std::int64_t>(nowMs() - share->src.Started, 0));
    log_.info("screen share stopped",
              {{"id", id}, {"sid", share->src.Session},
               {"nick", owner ? std::string_view(owner->user.Nick) : std::string_view()},
               {"reason", reason}, {"duration", FormatDuration(duration)},
               {"viewers", share->viewers.size()}});
    return;
  }
  if (owner && owner->registered && owner->screen && !closed_) {
    owner->sendEnv("screen.remove", 0, removed);
  }
  log_.debug("screen share dropped before it went live",
             {{"id", id}, {"sid", share->src.Session}, {"reason", reason}});
}

// Ends the session's own shares first and then its viewing of others. The caller holds mu_;
// without an engine there are no shares to end.
void Core::screenLeaveLocked(Session& s) {
  if (!video_) return;
  // Collected first because removeShareLocked erases from the map this loop walks. The copies also
  // keep the shares alive through their removal.
  std::vector<std::shared_ptr<Share>> owned;
  for (const auto& [id, share] : screens_.shares) {  // ascending ids
    if (share->src.Session == s.id) owned.push_back(share);
  }
  for (const auto& share : owned) removeShareLocked(share, "left");
  // Comes after the removals, which shorten the watching lists of viewers and could touch this
  // session's own. setViewerLocked leaves s.watching alone, so it can be walked here and cleared
  // afterwards.
  for (std::uint32_t id : s.watching) {
    if (auto share = screens_.find(id)) setViewerLocked(*share, s.id, false);
  }
  s.watching.clear();
}

}  // namespace vorlane::hub
