// The hub's construction, admission of connections, the life of a connection
// (upgrade, login, request loop, clean-up) and the orderly shutdown.
#include "hub/hub.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include "hub/core.hpp"
#include "netlimit/netlimit.hpp"

namespace vorlane::hub {

namespace {

// Makes an awaited operation hand back its error code as a value instead of throwing; the timer
// wait in shutdown() uses it.
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

// Zero and negative values both count as unset, so a MaxConnsPerIP of -1 becomes 8 just as 0 does.
template <typename D>
void orDefault(D& v, D def) {
  if (v <= D{}) v = def;
}

// Runs before the limiters are built, because the constructor derives their rates from the
// filled-in options and reloginIPRate() divides by MaxConnsPerIP, which must not be zero.
Options withDefaults(Options o) {
  using namespace std::chrono_literals;
  if (o.Software.empty()) o.Software = "vorlane-server";
  orDefault(o.MaxConnsPerIP, 8);
  orDefault(o.ChatPer10s, 10);
  orDefault(o.RequestsPerSec, 20);
  orDefault<std::chrono::nanoseconds>(o.TempChannelTTL, 30s);
  orDefault<std::chrono::nanoseconds>(o.HelloTimeout, 5s);
  orDefault<std::chrono::nanoseconds>(o.PingInterval, 15s);
  orDefault<std::chrono::nanoseconds>(o.PongTimeout, 30s);
  orDefault<std::chrono::nanoseconds>(o.WriteTimeout, 5s);
  orDefault(o.SendQueue, 512);
  orDefault<std::chrono::nanoseconds>(o.PeerClosedGrace, 500ms);
  orDefault<std::chrono::nanoseconds>(o.ScreenPendingTimeout, 30s);
  if (!o.Now) o.Now = [] { return WallClock::now(); };
  if (!o.Monotonic) o.Monotonic = [] { return Clock::now(); };
  if (!o.Timers) o.Timers = AsioTimers(o.Executor);
  return o;
}

// One token every 2 s / MaxConnsPerIP, in whole nanoseconds.
double reloginIPRate(int maxConns) {
  // Integer division drops the fraction: 8 connections give one token every 250,000,000 ns, so 4.0
  // tokens per second. A maxConns above 2,000,000,000 would give 0 here, which the lower bound of
  // 1 on the next line keeps out of the division.
  const std::int64_t every = 2'000'000'000 / maxConns;
  return 1e9 / static_cast<double>(std::max<std::int64_t>(every, 1));
}

// Counts a connection out of the hub when its serving ends, however it ends.
struct Admission {
  // Create it only after admit() has returned 0, since the destructor takes back what admit()
  // counted. The wg_ count drops last, after release() has finished with the lock and the maps,
  // because shutdown() takes a wg_ of zero to mean that no connection is being served. The
  // handshake count is not handled here.
  Core& h;
  std::string key;
  ~Admission() {
    h.release(key);
    h.wg_.fetch_sub(1);
  }
};

}  // namespace

Core::Core(Options o)
    : opts_(withDefaults(std::move(o))),
      log_(opts_.Logger),
      st_(opts_.Store),
      eng_(opts_.Engine),
      timers_(opts_.Timers),
      now_(opts_.Now),
      mono_(opts_.Monotonic),
      pw_(std::make_unique<PasswordVerifier>(2)),
      diag_(std::chrono::seconds(10), std::chrono::seconds(60), 60, 4096),
      metrics_(opts_.Metrics, requestTypes(), limiterNames()),
      authFails_(0.5, 5),
      joins_(0.2, std::max(1, 2 * opts_.MaxConnsPerIP)),
      relogins_(0.5, 20),
      reloginIP_(reloginIPRate(opts_.MaxConnsPerIP), std::max(20, 4 * opts_.MaxConnsPerIP)),
      passGuess_(0.5, 10),
      chanFails_(1, 30),
      passHash_(1, 5),
      general_(opts_.RequestsPerSec, std::max(1, 2 * opts_.RequestsPerSec)),
      chat_(opts_.ChatPer10s / 10.0, std::max(1, opts_.ChatPer10s)),
      chatAddr_(3 * opts_.ChatPer10s / 10.0, std::max(1, 3 * opts_.ChatPer10s)),
      poke_(1.0 / 3, 1),
      typing_(1, 3),
      restart_(0.5, 5),
      selfUpd_(5, 20),
      screenPub_(2, 10),
      screenNeg_(10, 20) {}

Core::~Core() {
  // The destructor body runs before any member is destroyed, so the join happens while the store
  // and engine pointers and the other members still exist.
  blocking_.join();
}

// Builds the core and fills it from the store. Any failure returns an error and drops the
// half-loaded core. Functions with the Locked suffix are called without mu_ here because h has not
// been handed out yet and no connection can reach it.
Result<std::shared_ptr<Core>> Core::New(Options opts) {
  if (opts.Store == nullptr || opts.Engine == nullptr) {
    return fail("hub: Store and Engine are required");
  }
  if (!opts.CertFingerprint) return fail("hub: CertFingerprint is required");
  if (!opts.Executor) return fail("hub: Executor is required");
  std::shared_ptr<Core> h(new Core(std::move(opts)));
  // Gives null when the engine does not implement VideoAPI, so video_ also tells whether screen
  // sharing is possible.
  h->video_ = dynamic_cast<sfu::VideoAPI*>(h->eng_);
  h->installVideoEvents();

  const auto ctx = store::Ctx::Background();
  auto settings = h->st_->ServerSettings(ctx);
  if (!settings) return fail(settings.error().wrap("hub"));
  h->settings_ = *settings;

  auto nicks = h->st_->PrivilegedNicks(ctx);
  if (!nicks) return fail(nicks.error().wrap("hub"));
  for (const auto& [uid, nick] : *nicks) reserveNickLocked(h->reserved_, uid, nick);

  auto rows = h->st_->Channels(ctx);
  if (!rows) return fail(rows.error().wrap("hub"));
  for (const auto& row : *rows) {
    Channel ch;
    ch.rec.ID = row.ID;
    ch.rec.Parent = row.Parent;
    ch.rec.Name = row.Name;
    ch.rec.Topic = row.Topic;
    ch.rec.Description = row.Description;
    ch.rec.Sort = row.Sort;
    // The record says only that a password exists; the hash itself is kept beside it in pwHash,
    // outside ch.rec.
    ch.rec.HasPassword = !row.PasswordHash.empty();
    ch.rec.MaxUsers = row.MaxUsers;
    // Whatever comes from the store is a permanent channel; the flag is set here rather than read
    // from the row.
    ch.rec.Permanent = true;
    ch.rec.NoVoice = row.NoVoice;
    ch.rec.Codec = {row.CodecBitrate, row.CodecMusic};
    ch.pwHash = row.PasswordHash;
    ch.createdAt = row.CreatedAt;
    h->channels_.emplace(row.ID, std::move(ch));
  }
  // A parent chain that runs into a missing channel, or still goes on after 8
  // steps (too deep or circular), puts the channel at the top level.
  for (auto& [id, ch] : h->channels_) {
    std::uint64_t p = ch.rec.Parent;
    int steps = 0;
    bool broken = false;
    while (p != 0) {
      auto it = h->channels_.find(p);
      // The missing-channel test comes first, so the iterator is valid when the walk goes on. The
      // parent is rewritten in place, which means that a loop is cut only once: if 5 and 6 name
      // each other and 5 is visited first, 5 moves to the top level and 6 then has the sound chain
      // 6, 5, 0 and stays where it is.
      if (it == h->channels_.end() || ++steps > MaxDepth) {
        broken = true;
        break;
      }
      p = it->second.rec.Parent;
    }
    if (broken) ch.rec.Parent = 0;
  }
  // Must follow the loading and repair of the tree, as it works on the channels now in memory.
  if (auto r = h->ensureDefaultChannel(); !r) return fail(r.error());
  // An AFK channel that no longer exists is switched off, with 0 meaning none. Only the copy in
  // memory changes here.
  if (h->settings_.AFKChannel != 0 && !h->channels_.contains(h->settings_.AFKChannel)) {
    h->settings_.AFKChannel = 0;
  }
  return h;
}

// Milliseconds since the epoch on the wall clock, which can be set back or forward; durations and
// limits belong to mono_ instead.
std::int64_t Core::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now_().time_since_epoch()).count();
}

std::string clientAddress(std::string_view remote) {
  auto unmapped = [](std::string_view text) -> std::optional<std::string> {
    boost::system::error_code ec;
    auto a = asio::ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
      return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
    }
    return a.to_string();
  };
  // The whole text is tried before any port is cut off, because a bare IPv6 address such as "::1"
  // would otherwise lose its last group at the final colon.
  if (auto a = unmapped(remote)) return *a;
  std::string_view host = remote;
  if (auto colon = remote.rfind(':'); colon != std::string_view::npos) host = remote.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (auto a = unmapped(host)) return *a;
  std::string out(host);
  std::erase(out, '[');
  std::erase(out, ']');
  return out;
}

// Logs a refusal at info level while diag_ allows it and at debug level after that, so a client
// that keeps retrying cannot flood the log.
void Core::refused(std::string_view ip, std::string_view key, std::string_view reason,
                   log::Attrs extra) {
  std::string limKey(key);
  // The budget is counted per pair of key and reason; the zero byte keeps the two parts apart, so
  // that different pairs cannot run together into the same string.
  limKey.push_back('\0');
  limKey.append(reason);
  const auto d = diag_.Allow(limKey, loglimit::Clock::now());
  if (d.droppedInPreviousWindow > 0) {
    log_.info("more refused connections were logged at debug level only (rate limit)",
              {{"count", d.droppedInPreviousWindow}, {"window", "1m0s"}});
  }
  const auto level = d.allow ? log::Level::Info : log::Level::Debug;
  // Leaves before the attributes are put together when the level is not being logged.
  if (!log_.enabled(level)) return;
  log_.with(extra).emit(level, "connection refused", {{"ip", ip}, {"reason", reason}});
}

// Returns 0 on admission, else the HTTP status of the refusal. Nothing is counted until every
// check has passed, so a refused connection needs no undoing. Each admission must be balanced by
// one release(), one handshakeDone() and one decrement of wg_.
int Core::admit(const std::string& key) {
  std::lock_guard lock(mu_);
  if (closed_) return 503;
  if (pending_ >= MaxHandshakes) return 503;
  if (auto it = pendingByAddr_.find(key); it != pendingByAddr_.end() &&
                                          it->second >= MaxHandshakesPerAddr) {
    return 429;
  }
  // Allows four connections beyond MaxConnsPerIP: with the default of 8, the twelfth from one
  // address is admitted and the thirteenth gets 429.
  if (auto it = connsPerIP_.find(key); it != connsPerIP_.end() &&
                                       it->second >= opts_.MaxConnsPerIP + 4) {
    return 429;
  }
  ++connsPerIP_[key];
  ++pending_;
  ++pendingByAddr_[key];
  // Raised under the same lock as the closed_ check, so once shutdown() has set closed_ the count
  // can only fall.
  wg_.fetch_add(1);
  metrics_.admitted().add(1);
  metrics_.handshaking().add(1);
  return 0;
}

// Erasing the entry at zero keeps the map limited to addresses that have a connection open.
void Core::release(const std::string& key) {
  std::lock_guard lock(mu_);
  if (auto it = connsPerIP_.find(key); it != connsPerIP_.end() && --it->second <= 0) {
    connsPerIP_.erase(it);
  }
  metrics_.admitted().add(-1);
}

// Must run once for each admitted connection, since pending_ is lowered without a check. After a
// failed upgrade serveHTTP() calls it; otherwise the guard in runSession() does.
void Core::handshakeDone(const std::string& key) {
  std::lock_guard lock(mu_);
  --pending_;
  if (auto it = pendingByAddr_.find(key); it != pendingByAddr_.end() && --it->second <= 0) {
    pendingByAddr_.erase(it);
  }
  metrics_.handshaking().add(-1);
}

asio::awaitable<httpd::Response> Core::serveHTTP(httpd::Request& request) {
  const std::string ip = clientAddress(request.connection().remoteAddress());
  const std::string key = netlimit::KeyString(ip);
  // Browsers send an Origin header with WebSocket requests. The test comes before admit(), so such
  // a request takes up no connection or handshake slot.
  if (!request.header("Origin").empty()) {
    refused(ip, key, "browser request (Origin header)");
    co_return httpd::Response::error(403, "this endpoint is for the vorlane client only");
  }
  if (int status = admit(key); status != 0) {
    refused(ip, key, "too many connections or handshakes from this address",
            {{"status", status}});
    co_return httpd::Response::error(status, httpd::Response::statusText(status));
  }
  // From here on the admission is given back on every way out of the coroutine, including an
  // exception.
  Admission admitted{*this, key};
  const std::string fp = opts_.CertFingerprint(request.connection());
  httpd::WebSocketOptions wsOpts;
  wsOpts.readLimit = LoginReadLimit;
  wsOpts.writeTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(opts_.WriteTimeout);
  auto ws = co_await request.acceptWebSocket(wsOpts);
  if (!ws) {
    // runSession() and its guard are not reached on this path, so the handshake slot has to be
    // returned here.
    handshakeDone(key);
    refused(ip, key, "websocket upgrade failed", {{"err", ws.error()}});
    co_return httpd::Response::error(400, "Bad Request");
  }
  auto conn = WebSocketConn(std::move(*ws),
                            std::chrono::duration_cast<std::chrono::milliseconds>(opts_.WriteTimeout));
  co_await serveConn(std::move(conn), ip, key, fp);
  co_return httpd::Response{};
}

// The counterpart of serveHTTP() for a connection that is already upgraded. With no HTTP reply to
// send, a refusal aborts the connection and reports the status to the caller.
asio::awaitable<int> Core::serve(std::shared_ptr<Conn> conn, ConnInfo info) {
  const std::string ip = clientAddress(info.remoteAddress);
  const std::string key = netlimit::KeyString(ip);
  if (int status = admit(key); status != 0) {
    refused(ip, key, "too many connections or handshakes from this address",
            {{"status", status}});
    conn->abort();
    co_return status;
  }
  Admission admitted{*this, key};
  co_await serveConn(std::move(conn), ip, key, std::move(info.fingerprint));
  co_return 0;
}

asio::awaitable<void> Core::serveConn(std::shared_ptr<Conn> conn, std::string ip, std::string key,
                                      std::string fingerprint) {
  // Keeps messages small until login succeeds, also for connections that came through serve() and
  // never had the WebSocket options applied. runSession() raises the limit afterwards.
  conn->setReadLimit(LoginReadLimit);
  auto s = std::make_shared<Session>(conn, std::move(ip), std::move(key),
                                     static_cast<std::size_t>(opts_.SendQueue), log_, timers_,
                                     opts_.WriteTimeout);
  s->slowDrops = &metrics_.slowClients();
  // Every task of the connection runs on the connection's executor.
  co_await asio::co_spawn(conn->executor(), runSession(std::move(s), std::move(fingerprint)),
                          asio::use_awaitable);
}

// Takes a session from registration in live_ through login and requests to clean-up. The tail runs
// whether or not the login succeeded, because a failed login has left an entry in live_ and
// running tasks too.
asio::awaitable<void> Core::runSession(std::shared_ptr<Session> s, std::string fingerprint) {
  // The done flag lets finish() be called early, after login, and again by the destructor while
  // the slot is returned only once. The key refers into s, a coroutine parameter that outlives
  // this local.
  struct HandshakeGuard {
    Core& h;
    const std::string& key;
    bool done = false;
    void finish() {
      if (!done) h.handshakeDone(key);
      done = true;
    }
    ~HandshakeGuard() { finish(); }
  } guard{*this, s->ipKey};

  bool closedHub = false;
  {
    // Checking closed_ and joining live_ under one lock leaves no gap: either shutdown() finds the
    // session in live_ and ends it, or this code sees closed_ and closes the connection itself.
    std::lock_guard lock(mu_);
    closedHub = closed_;
    if (!closedHub) {
      s->seq = ++connSeq_;
      live_.insert(s);
    }
  }
  if (closedHub) {
    (void)co_await s->conn->close(1001, "server shutdown");
    s->conn->abort();
    co_return;
  }
  s->startTasks(opts_.PingInterval, opts_.PongTimeout);
  const bool loggedIn = co_await handshake(s, std::move(fingerprint));
  // Returns the handshake slot now; left to the destructor, it would stay taken for as long as the
  // user is connected.
  guard.finish();
  if (loggedIn) {
    s->conn->setReadLimit(ReadLimit);
    co_await startPeer(s);
    co_await readLoop(s);
  }
  s->terminate("disconnect", false);
  // The session's tasks must have ended before cleanup() takes the session apart.
  co_await s->waitTasks();
  co_await cleanup(s);
}

// Handles one request at a time: the next frame is read only after dispatch() has finished, so a
// client's requests are carried out in the order sent. A read error ends the loop quietly, while a
// non-text frame or an envelope without a type closes with 1003.
asio::awaitable<void> Core::readLoop(std::shared_ptr<Session> s) {
  while (!s->closing()) {
    auto m = co_await s->conn->read();
    if (!m) co_return;
    if (m->kind != FrameKind::text) {
      s->terminate("disconnect", true, 1003, "text frames only");
      co_return;
    }
    auto env = proto::DecodeEnvelope(m->data);
    if (!env || env->T.empty()) {
      s->terminate("disconnect", true, 1003, "malformed envelope");
      co_return;
    }
    co_await dispatch(*s, *env);
  }
}

// Copies what it needs under mu_, then does the engine and store work without the lock, so that
// slow calls do not hold up the other sessions.
asio::awaitable<void> Core::cleanup(std::shared_ptr<Session> s) {
  std::uint32_t sid = 0;
  bool wasRegistered = false;
  bool newest = true;
  std::string uid, nick, avatar;
  const std::string reason = s->leaveReason();
  {
    std::lock_guard lock(mu_);
    live_.erase(s);
    sid = s->id;
    // Read before detachLocked() clears the flag. It is already false when the session was
    // detached earlier, and then no second "user left" line is logged.
    wasRegistered = s->registered;
    detachLocked(*s, sid, reason, 0, "");
    uid = s->uid;
    nick = s->user.Nick;
    // When avatarNotLoaded holds a value, that one is written back instead of the avatar in the
    // user record.
    avatar = s->avatarNotLoaded.value_or(s->user.AvatarID);
    s->peer = nullptr;
    // A newer login of the same identity has stored its own nickname and avatar;
    // the session it replaced must not write its older ones over them.
    newest = reason != "replaced" &&
             std::none_of(sessions_.begin(), sessions_.end(), [&](const auto& kv) {
               return kv.second->uid == uid && kv.second->seq > s->seq;
             });
  }
  // An id of 0 means that the session never got one, so there is no engine peer to remove and no
  // identity to update.
  if (sid == 0) co_return;
  // The work captures by reference: this task waits for it, and closures with
  // owning captures must not be temporaries of a co_await expression (g++
  // destroys those twice).
  co_await blocking([&] { eng_->RemovePeer(sid); });
  if (newest) {
    const std::int64_t now = nowMs();
    auto r = co_await blocking([&] { return st_->UpdateIdentity(dbctx(), uid, nick, avatar, now); });
    if (!r) log_.warn("update identity", {{"uid", uid}, {"err", r.error()}});
  }
  if (wasRegistered) log_.info("user left", {{"sid", sid}, {"nick", nick}, {"reason", reason}});
}

// Needs mu_ held. The registered flag makes a second call do nothing, so cleanup() can call it
// even for a session that was detached before.
void Core::detachLocked(Session& s, std::uint32_t sid, std::string_view reason, std::uint32_t by,
                        std::string_view msg) {
  if (!s.registered) return;
  s.registered = false;
  sessions_.erase(sid);
  broadcastLocked("user.leave",
                  proto::UserLeave{sid, std::string(reason), by, std::string(msg)});
  // The engine peer is removed only later, in cleanup() and outside the lock. Blocking its routes
  // and making it deaf cuts its media off until then.
  sfu::Routes blocked;
  blocked.Blocked = true;
  eng_->SetRoutes(sid, blocked);
  eng_->SetDeaf(sid, true);
  published_.erase(sid);
  deafPublished_.erase(sid);
  screenLeaveLocked(s);
  // Skipped during shutdown, when all sessions are ending and the channels' empty timers have
  // already been stopped.
  if (!closed_) {
    recomputeRoutesLocked();
    channelLeftLocked(s.user.Channel);
  }
}

// The shared pointers keep the sessions alive even if the caller uses the list after giving up the
// lock.
std::vector<std::shared_ptr<Session>> Core::sortedSessionsLocked() const {
  std::vector<std::shared_ptr<Session>> out;
  out.reserve(sessions_.size());
  for (const auto& [sid, s] : sessions_) out.push_back(s);  // the map is ordered by id
  return out;
}

proto::ServerInfo Core::serverInfoLocked() const {
  return proto::ServerInfo{settings_.Name,          settings_.Welcome,    opts_.Software,
                           settings_.MaxUsers,      settings_.DefaultChannel,
                           settings_.AFKChannel,    settings_.AFKAfterSec};
}

proto::Permissions Core::permsOf(std::string_view role) const {
  return proto::PermissionsFor(role, opts_.AllowUserTempChannels);
}

HubInfo Core::info() const {
  std::lock_guard lock(mu_);
  return HubInfo{serverInfoLocked(), static_cast<int>(sessions_.size())};
}

// Works in two stages: a polite close with a notice and a wait up to the timeout, then an abort of
// whatever is left. Setting closed_ first makes admit() and runSession() turn new connections
// away.
asio::awaitable<Result<void>> Core::shutdown(std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    auto notice = proto::Encode("notice", 0, proto::Notice{"warn", "Server is shutting down."});
    // Encoded once and shared by all recipients. If encoding fails the pointer is null and clients
    // get only the close.
    auto msg = notice ? std::make_shared<const std::string>(std::move(*notice)) : nullptr;
    for (const auto& s : live_) {
      if (s->registered && msg) s->send(msg);
      s->terminate("disconnect", true, 1001, "server shutdown");
    }
    for (auto& [id, ch] : channels_) {
      if (ch.emptyTimer) ch.emptyTimer->Stop();
      ch.emptyTimer = nullptr;
      // Stop() can come too late for a callback that is already waiting for mu_; the changed
      // generation tells such a callback from a current one.
      ++ch.emptyGen;
    }
    for (auto& [id, share] : screens_.shares) {
      if (share->pending) share->pending->Stop();
      share->pending = nullptr;
    }
  }
  asio::steady_timer tick(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls wg_ every 5 ms. The lambda is a named local because its coroutine uses the captures
  // through the lambda object, which must live until the wait is over.
  auto waitAll = [&](bool untilDeadline) -> asio::awaitable<bool> {
    while (wg_.load() > 0) {
      if (untilDeadline && std::chrono::steady_clock::now() >= deadline) co_return false;
      tick.expires_after(std::chrono::milliseconds(5));
      co_await tick.async_wait(asTuple);
    }
    co_return true;
  };
  if (co_await waitAll(true)) co_return Result<void>{};
  {
    std::lock_guard lock(mu_);
    for (const auto& s : live_) s->terminate("disconnect", false);
    for (const auto& s : live_) s->conn->abort();
  }
  // Has no deadline: even on the error path the call returns only after every admitted connection
  // has been served to its end.
  co_await waitAll(false);
  co_return fail("hub: shutdown: context deadline exceeded");
}

// --- the public face ---

Hub::Hub(std::shared_ptr<Core> core) : core_(std::move(core)) {}
// Gives up only the handle's share of the core; it neither closes connections nor waits for them.
Hub::~Hub() = default;

Result<std::unique_ptr<Hub>> Hub::New(Options opts) {
  auto core = Core::New(std::move(opts));
  if (!core) return fail(core.error());
  return std::unique_ptr<Hub>(new Hub(std::move(*core)));
}

namespace {
// The coroutine frames hold the core, so a connection may outlive the Hub handle.
asio::awaitable<httpd::Response> serveHTTPWith(std::shared_ptr<Core> core, httpd::Request& r) {
  co_return co_await core->serveHTTP(r);
}
asio::awaitable<int> serveWith(std::shared_ptr<Core> core, std::shared_ptr<Conn> conn,
                               ConnInfo info) {
  co_return co_await core->serve(std::move(conn), std::move(info));
}
asio::awaitable<Result<void>> shutdownWith(std::shared_ptr<Core> core,
                                           std::chrono::milliseconds timeout) {
  co_return co_await core->shutdown(timeout);
}
}  // namespace

asio::awaitable<httpd::Response> Hub::ServeHTTP(httpd::Request& request) {
  // Not a coroutine itself, so the frame holds a copy of core_ and not this. The request is passed
  // by reference and must outlive the awaitable.
  return serveHTTPWith(core_, request);
}

httpd::Handler Hub::Handler() {
  // The handler owns its own share of the core and keeps working after the Hub is gone.
  return [core = core_](httpd::Request& r) { return serveHTTPWith(core, r); };
}

asio::awaitable<int> Hub::Serve(std::shared_ptr<Conn> conn, ConnInfo info) {
  return serveWith(core_, std::move(conn), std::move(info));
}

asio::awaitable<Result<void>> Hub::Shutdown(std::chrono::milliseconds timeout) {
  return shutdownWith(core_, timeout);
}

HubInfo Hub::Info() const { return core_->info(); }

}  // namespace vorlane::hub
