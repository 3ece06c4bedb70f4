// Test fixtures of the hub: in-memory connections, a manual clock that also fires
// the hub's timers, Ed25519 client identities, and a client that logs in exactly
// as a real one does (server.hello -> signed hello -> welcome).
#pragma once

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "hub/core.hpp"
#include "hub/hub.hpp"
#include "sfu/recording_engine.hpp"
#include "store/store.hpp"
#include "vorlane/proto/identity.hpp"
#include "vorlane/proto/proto.hpp"

namespace vorlane::hub::testing {

namespace asio = boost::asio;

// --- time ---

// The hub's two clocks: the wall clock (times on the wire and in the store) and the
// monotonic one (limits, time-outs, timers). Time passing moves both; a wall-clock
// step (time sync) moves only the wall clock.
class FakeClock {
 public:
  WallTime now() const { return wall_.load(); }
  TimePoint mono() const { return mono_.load(); }
  void advance(Duration d) {
    wall_.store(wall_.load() + d);
    mono_.store(mono_.load() + d);
  }
  void stepWall(Duration d) { wall_.store(wall_.load() + d); }

 private:
  // A fixed, plausible start: 2024-05-01T12:00:00Z.
  std::atomic<WallTime> wall_{WallTime(std::chrono::seconds(1714564800))};
  std::atomic<TimePoint> mono_{TimePoint(std::chrono::hours(1))};
};

// Timers fired by Advance on the test's thread, in due order.
class ManualTimers final : public Timers {
 public:
  explicit ManualTimers(FakeClock& clock) : clock_(clock) {}

  std::shared_ptr<Timer> After(std::chrono::nanoseconds d, std::function<void()> fn) override {
    auto t = std::make_shared<Entry>();
    t->due = clock_.mono() + std::chrono::duration_cast<Duration>(d);
    t->fn = std::move(fn);
    std::lock_guard lock(mu_);
    pending_.push_back(t);
    return t;
  }

  // Moves the clock forward by d, running every timer that falls due on the way.
  void Advance(Duration d) {
    const TimePoint target = clock_.mono() + d;
    for (;;) {
      std::shared_ptr<Entry> next;
      {
        std::lock_guard lock(mu_);
        std::erase_if(pending_, [](const auto& e) { return e->stopped.load(); });
        for (const auto& e : pending_) {
          if (e->due <= target && (!next || e->due < next->due)) next = e;
        }
        if (next) std::erase(pending_, next);
      }
      if (!next) break;
      if (next->due > clock_.mono()) clock_.advance(next->due - clock_.mono());
      if (!next->stopped.exchange(true)) next->fn();
    }
    if (target > clock_.mono()) clock_.advance(target - clock_.mono());
  }

  std::size_t Pending() {
    std::lock_guard lock(mu_);
    std::erase_if(pending_, [](const auto& e) { return e->stopped.load(); });
    return pending_.size();
  }

 private:
  struct Entry final : Timer {
    TimePoint due{};
    std::function<void()> fn;
    std::atomic<bool> stopped{false};
    void Stop() override { stopped.store(true); }
  };
  FakeClock& clock_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Entry>> pending_;
};

// --- connections ---

// A WebSocket in memory: the test pushes frames in and reads what the hub wrote.
class FakeConn final : public Conn, public std::enable_shared_from_this<FakeConn> {
 public:
  explicit FakeConn(asio::io_context& ioc)
      : ex_(ioc.get_executor()), wake_(ex_), gate_(ex_) {
    wake_.expires_at(asio::steady_timer::time_point::max());
    gate_.expires_at(asio::steady_timer::time_point::max());
  }

  asio::any_io_executor executor() const override { return ex_; }

  asio::awaitable<Result<Frame>> read() override {
    while (in_.empty() && !closed_) co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (in_.empty()) co_return fail(Error(httpd::ErrWebSocketClosed));
    Frame f = std::move(in_.front());
    in_.pop_front();
    if (f.data.size() > readLimit_) {
      // The WebSocket layer answers an oversized message with 1009 and closes.
      closeCode = 1009;
      closed_ = true;
      co_return fail("websocket: message too big");
    }
    co_return f;
  }

  asio::awaitable<Result<void>> write(std::string_view text) override {
    while (stalled && !aborted.load()) co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (aborted.load() || closeSent) co_return fail(Error(httpd::ErrWebSocketClosed));
    out.emplace_back(text);
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> ping(std::chrono::milliseconds) override {
    ++pings;
    if (failPing) co_return fail("websocket: pong timeout");
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> close(std::uint16_t code, std::string_view reason) override {
    closeCode = code;
    closeReason = std::string(reason);
    closeSent = true;
    closed_ = true;
    wake_.cancel();
    co_return Result<void>{};
  }

  void abort() override {
    aborted.store(true);
    asio::post(ex_, [self = shared_from_this()] {
      self->closed_ = true;
      self->wake_.cancel();
      self->gate_.cancel();
    });
  }

  void setReadLimit(std::uint64_t bytes) override { readLimit_ = bytes; }

  // --- the client side ---
  void push(std::string text, FrameKind kind = FrameKind::text) {
    in_.push_back(Frame{kind, std::move(text)});
    wake_.cancel();
  }
  // The client goes away (as when it closes its socket).
  void hangUp() {
    closed_ = true;
    wake_.cancel();
  }
  void unstall() {
    stalled = false;
    gate_.cancel();
  }
  bool ended() const { return aborted.load() || closeSent; }
  std::uint64_t readLimit() const { return readLimit_; }

  std::vector<std::string> out;
  bool stalled = false;
  bool failPing = false;
  int pings = 0;
  bool closeSent = false;
  std::uint16_t closeCode = 0;
  std::string closeReason;
  std::atomic<bool> aborted{false};

 private:
  asio::any_io_executor ex_;
  asio::steady_timer wake_;
  asio::steady_timer gate_;
  std::deque<Frame> in_;
  bool closed_ = false;
  std::uint64_t readLimit_ = UINT64_MAX;
};

// --- identities ---

class Identity {
 public:
  Identity() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) <= 0 || EVP_PKEY_keygen(ctx, &key_) <= 0) {
      throw std::runtime_error("ed25519 keygen");
    }
    EVP_PKEY_CTX_free(ctx);
    std::size_t n = pub_.size();
    EVP_PKEY_get_raw_public_key(key_, pub_.data(), &n);
  }
  ~Identity() { EVP_PKEY_free(key_); }
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  std::string pubKey() const { return proto::EncodeBase64(pub_); }
  std::string uid() const { return proto::UIDFromPubKey(pub_); }
  std::string sign(std::string_view message) const {
    std::array<std::uint8_t, 64> sig{};
    std::size_t n = sig.size();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(md, sig.data(), &n, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    EVP_MD_CTX_free(md);
    return proto::EncodeBase64(sig);
  }

 private:
  EVP_PKEY* key_ = nullptr;
  std::array<std::uint8_t, 32> pub_{};
};

inline constexpr std::string_view kFingerprint =
    "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// --- the fixture ---

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorlane-hub-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class Client;

// A hub over a real store in a temporary directory, the recording engine, a fake
// clock and manual timers, served on an io_context that the test runs.
class Env {
 public:
  explicit Env(std::function<void(Options&)> tweak = {},
               std::function<void(store::BootstrapSeed&)> seed = {}, bool video = false) {
    auto st = store::Store::Open(dir.path() / "vorlane.db");
    if (!st) throw std::runtime_error(st.error().text());
    store = std::move(*st);
    store::BootstrapSeed s;
    s.Name = "Test Server";
    s.MaxUsers = 64;
    s.Now = 1714564800000;
    if (seed) seed(s);
    if (auto r = store->Bootstrap(store::Ctx::Background(), s); !r) {
      throw std::runtime_error(r.error().text());
    }
    if (video) {
      videoEngine = std::make_unique<sfu::testing::RecordingVideoEngine>();
      engine = videoEngine.get();
    } else {
      plainEngine = std::make_unique<sfu::testing::RecordingEngine>();
      engine = plainEngine.get();
    }
    timers = std::make_shared<ManualTimers>(clock);
    opts.Store = store.get();
    opts.Engine = engine;
    opts.Executor = ioc.get_executor();
    opts.Timers = timers;
    opts.Logger = log::Logger();  // quiet
    opts.CertFingerprint = [](const httpd::Connection&) { return std::string(kFingerprint); };
    opts.Now = [this] { return clock.now(); };
    opts.Monotonic = [this] { return clock.mono(); };
    if (tweak) tweak(opts);
    start();
  }

  ~Env() {
    if (hub) {
      for (auto& c : conns_) c->hangUp();
      pump([&] { return served_ == spawned_; });
      hub.reset();
    }
  }

  void start() {
    auto h = Hub::New(opts);
    if (!h) throw std::runtime_error(h.error().text());
    hub = std::move(*h);
  }

  Core& core() { return hub->core(); }

  // Runs the io_context until pred holds (5 s of real time at most: a safety net
  // for a failing test, never a wait the test relies on).
  bool pump(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      ioc.run_one_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // Runs what is ready until the io_context has been idle for a few
  // milliseconds (messages queued to clients have been written by then).
  void settle() {
    int idle = 0;
    while (idle < 5) {
      if (ioc.poll() > 0 || ioc.run_one_for(std::chrono::milliseconds(2)) > 0) {
        idle = 0;
      } else {
        ++idle;
      }
    }
  }

  // Hands a new connection to the hub; `status` receives what Serve gave.
  std::shared_ptr<FakeConn> connect(std::string ip = "192.0.2.10",
                                    std::shared_ptr<int> status = nullptr) {
    auto conn = std::make_shared<FakeConn>(ioc);
    conns_.push_back(conn);
    ++spawned_;
    asio::co_spawn(ioc, hub->Serve(conn, ConnInfo{std::move(ip), std::string(kFingerprint)}),
                   [this, status](std::exception_ptr e, int st) {
                     ++served_;
                     if (e) std::rethrow_exception(e);
                     if (status) *status = st;
                   });
    return conn;
  }

  asio::io_context ioc;  // first: everything below may hold objects bound to it
  TempDir dir;
  std::unique_ptr<store::Store> store;
  std::unique_ptr<sfu::testing::RecordingEngine> plainEngine;
  std::unique_ptr<sfu::testing::RecordingVideoEngine> videoEngine;
  sfu::testing::RecordingEngine* engine = nullptr;
  FakeClock clock;
  std::shared_ptr<ManualTimers> timers;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  Options opts;
  std::unique_ptr<Hub> hub;
  int spawned_ = 0;
  int served_ = 0;

 private:
  std::vector<std::shared_ptr<FakeConn>> conns_;
};

// What a client sends in its hello besides the signed identity.
struct HelloOptions {
  std::int64_t version = 1;
  std::string password{};
  std::uint64_t channel = 0;
  std::string channelPassword{};
  bool muted = false;
  bool deaf = false;
  std::uint64_t dmSince = 0;
  std::vector<std::string> features{};
  std::string fingerprint = std::string(kFingerprint);
  bool badSignature = false;
  std::optional<std::string> pubKey{};  // instead of the identity's
  std::optional<std::string> sig{};     // instead of a real signature
  std::string client = "vorlane-test";
};

// One client on a FakeConn.
class Client {
 public:
  Client(Env& env, std::string nick, std::string ip = "192.0.2.10",
         std::shared_ptr<Identity> id = nullptr)
      : env(env), nick(std::move(nick)), ip(std::move(ip)),
        id(id ? std::move(id) : std::make_shared<Identity>()) {}

  // Connects and sends the hello; gives the hello's reply ("ok" or "err").
  proto::Envelope login(const HelloOptions& o = {}) {
    conn = env.connect(ip);
    auto hello = waitFor("server.hello");
    proto::ServerHello sh;
    if (!proto::Decode(hello, sh)) throw std::runtime_error("server.hello does not decode");
    nonce = sh.Nonce;
    proto::Hello h;
    h.Version = o.version;
    h.Client = o.client;
    h.Platform = "linux";
    h.Nick = nick;
    h.PubKey = o.pubKey ? *o.pubKey : id->pubKey();
    h.Sig = o.sig ? *o.sig
                  : id->sign(proto::AuthMessage(o.badSignature ? "other" : nonce, o.fingerprint));
    h.CertFP = o.fingerprint;
    h.Password = o.password;
    h.Channel = o.channel;
    h.ChannelPassword = o.channelPassword;
    h.Muted = o.muted;
    h.Deaf = o.deaf;
    h.DMSince = o.dmSince;
    h.Features = o.features;
    sendRaw(*proto::Encode("hello", 1, h));
    auto reply = waitReply(1);
    if (reply.T == "ok") {
      proto::Decode(reply, welcome);
      sid = welcome.Session;
    }
    return reply;
  }
  // Logs in and insists on success.
  proto::Welcome mustLogin(const HelloOptions& o = {}) {
    auto r = login(o);
    if (r.T != "ok") throw std::runtime_error("login refused: " + r.D.text);
    return welcome;
  }

  void sendRaw(std::string text, FrameKind kind = FrameKind::text) {
    conn->push(std::move(text), kind);
  }

  // Sends a request and waits for its reply.
  template <typename T>
  proto::Envelope request(std::string_view type, const T& payload) {
    const std::uint32_t rid = ++lastID_;
    sendRaw(*proto::Encode(type, rid, payload));
    return waitReply(rid);
  }
  proto::Envelope request(std::string_view type) {
    const std::uint32_t rid = ++lastID_;
    sendRaw(*proto::Encode(type, rid));
    return waitReply(rid);
  }
  // The error of a reply (code "" for "ok").
  static proto::Error errorOf(const proto::Envelope& e) {
    proto::Error err;
    if (e.T == "err") proto::Decode(e, err);
    return err;
  }

  // Every envelope received so far.
  std::vector<proto::Envelope> received() {
    std::vector<proto::Envelope> out;
    if (!conn) return out;
    for (const auto& text : conn->out) {
      auto e = proto::DecodeEnvelope(text);
      if (e) out.push_back(*e);
    }
    return out;
  }
  // The events of a type received so far, after letting queued ones arrive.
  std::vector<proto::Envelope> events(std::string_view type) {
    env.settle();
    std::vector<proto::Envelope> out;
    for (auto& e : received()) {
      if (e.T == type) out.push_back(e);
    }
    return out;
  }
  template <typename T>
  std::vector<T> eventsAs(std::string_view type) {
    std::vector<T> out;
    for (auto& e : events(type)) {
      T v;
      proto::Decode(e, v);
      out.push_back(v);
    }
    return out;
  }
  void forget() {
    if (conn) conn->out.clear();
  }

  proto::Envelope waitFor(std::string_view type) {
    proto::Envelope found;
    bool ok = env.pump([&] {
      for (auto& e : received()) {
        if (e.T == type) {
          found = e;
          return true;
        }
      }
      return false;
    });
    if (!ok) throw std::runtime_error("no " + std::string(type) + " arrived");
    return found;
  }
  proto::Envelope waitReply(std::uint32_t rid) {
    proto::Envelope found;
    bool ok = env.pump([&] {
      for (auto& e : received()) {
        if ((e.T == "ok" || e.T == "err") && e.ID == rid) {
          found = e;
          return true;
        }
      }
      return false;
    });
    if (!ok) throw std::runtime_error("no reply to request " + std::to_string(rid));
    return found;
  }
  bool waitEnded() {
    return env.pump([&] { return conn->ended(); });
  }
  void hangUp() { conn->hangUp(); }

  Env& env;
  std::string nick;
  std::string ip;
  std::shared_ptr<Identity> id;
  std::shared_ptr<FakeConn> conn;
  std::string nonce;
  proto::Welcome welcome;
  std::uint32_t sid = 0;

 private:
  std::uint32_t lastID_ = 1;
};

// A logged-in client whose identity holds `role` in the store before it logs in.
inline std::unique_ptr<Client> loginAs(Env& env, const std::string& nick, const std::string& role,
                                       const std::string& ip) {
  auto c = std::make_unique<Client>(env, nick, ip);
  if (role != "user") {
    if (!env.store->SetRole(store::Ctx::Background(), c->id->uid(), role)) {
      throw std::runtime_error("cannot give " + nick + " the role " + role);
    }
  }
  c->mustLogin();
  return c;
}

}  // namespace vorlane::hub::testing
