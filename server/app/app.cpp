/*
 * Assembles the whole server and runs it from start to shutdown. Server::New fills a Parts object
 * step by step, from data directory and database over certificates, listener, media engine, files
 * and hub to the HTTPS server, while its event loop threads already run. Run then lets connections
 * through, starts the background tasks, and waits until it is told to stop or a task fails.
 * Shutdown goes the other way under one deadline, and a TaskGroup tells when the tasks are done.
 * The blocking calls here must come from a thread outside the event loop, because they wait for
 * work that those threads do.
 */
#include "app/app.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <charconv>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "acme/manager.hpp"
#include "app/admin.hpp"
#include "app/engine.hpp"
#include "app/errorlog.hpp"
#include "app/intake.hpp"
#include "app/listen.hpp"
#include "app/plainhttp.hpp"
#include "app/routes.hpp"
#include "config/netaddr.hpp"
#include "diskspace/diskspace.hpp"
#include "files/service.hpp"
#include "fsperm/fsperm.hpp"
#include "httpd/server.hpp"
#include "hub/hub.hpp"
#include "metrics/metrics.hpp"
#include "netlimit/netlimit.hpp"
#include "portmux/portmux.hpp"
#include "store/store.hpp"
#include "tlsutil/provider.hpp"
#include "version/version.hpp"
#include "vorlane/core/text.hpp"

namespace vorlane::app {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view kDatabaseFile = "vorlane.db";
constexpr std::string_view kUploadDir = "files";
constexpr int kTotalTCPConns = 4096;
constexpr auto kDefaultReadTimeout = 30s;
// Upper bound for reading a request header, whatever read timeout is configured: with 30 s the
// header gets 10 s, with 5 s it gets 5 s.
constexpr auto kMaxHeaderReadTimeout = 10s;
constexpr auto kIdleTimeout = 120s;
constexpr std::size_t kMaxHeaderBytes = 65536;
constexpr auto kJanitorPeriod = 24h;

// Wall-clock time in milliseconds since the Unix epoch, for stored times. Deadlines use the steady
// clock instead, since this one can jump.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Runs a coroutine on the server's threads and waits for its result. Only from a
// thread that is not one of them.
template <typename T>
Result<T> runOnIo(asio::io_context& ioc, asio::awaitable<Result<T>> task) {
  try {
    // get() blocks until the coroutine ends and rethrows what it threw; the catch turns that into
    // an Error so that a shutdown step cannot unwind its caller. Without a running event loop
    // thread it would wait forever.
    return asio::co_spawn(ioc, std::move(task), asio::use_future).get();
  } catch (const std::exception& e) {
    return fail("{}", e.what());
  }
}

// Warns when others than the owner may replace the program or its folder: whoever
// can do that runs code as this server's account.
void warnWritableExecutable(const log::Logger& log) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // Without a readable /proc the check is skipped; it is a warning and must not stop the start.
  if (ec) return;
  for (const fs::path& p : {exe, exe.parent_path()}) {
    if (fsperm::WritableByOthers(p)) {
      log.warn(
          "non-administrators can modify the server executable or its folder; anyone who replaces it runs code as "
          "this service (install it to a protected folder, see the README)",
          {{"path", p.string()}});
      return;
    }
  }
}

// What the hub needs of the file service.
class FileServiceView final : public hub::FileService {
 public:
  // Keeps a reference, so the service must outlive the view. Parts declares files before hub,
  // which destroys the hub first.
  explicit FileServiceView(files::Service& s) : s_(s) {}
  std::int64_t MaxUploadBytes() const override { return s_.MaxBytes(); }
  Result<proto::FileToken> IssueToken(std::string_view uid) override {
    auto issued = s_.IssueToken(uid);
    if (!issued) return std::unexpected(issued.error());
    return proto::FileToken{issued->token, issued->expiresMs};
  }
  void RevokeUID(std::string_view uid) override { s_.RevokeUID(uid); }

 private:
  files::Service& s_;
};

// Counts the tasks Run starts and collects the first failures of serving tasks.
class TaskGroup {
 public:
  // Must be called before the task is spawned: otherwise a task that ends quickly takes the count
  // below zero, or waitAll sees zero while one is about to begin.
  void started() {
    std::lock_guard lock(mu_);
    ++running_;
  }
  // Call exactly once for each started(), with an error if the task failed. The first two errors
  // are kept and later ones dropped, so the list stays bounded.
  void ended(std::optional<Error> err = std::nullopt) {
    std::lock_guard lock(mu_);
    --running_;
    if (err && errors_.size() < 2) errors_.push_back(std::move(*err));
    cv_.notify_all();
  }
  // Until `stop` fires or a task reports an error; gives that error.
  std::optional<Error> waitForStopOrError(std::stop_token stop) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, stop, [&] { return !errors_.empty(); });
    // Looks at the errors and not at why the wait ended, so a failure that arrives together with
    // the stop request is still reported.
    if (errors_.empty()) return std::nullopt;
    return errors_.front();
  }
  // Returns once every started task has ended. It asks nobody to stop, so the caller must have
  // done that first or it blocks.
  void waitAll() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int running_ = 0;
  std::vector<Error> errors_;
};

// Counts the requests answered on the HTTPS port by protocol and status class.
// The WebSocket endpoint is left out: its handler returns when the session ends.
httpd::Handler countRequests(httpd::Handler inner, metrics::Registry& reg) {
  // The ten counters are looked up once here, so that a request costs an increment and no search
  // by label. The first index is the protocol, the second the status class less one.
  std::array<std::array<metrics::Counter*, 5>, 2> counters{};
  for (int p = 0; p < 2; ++p) {
    for (int c = 0; c < 5; ++c) {
      counters[p][c] = &reg.counter("vorlane_http_requests_total",
                                    "HTTP requests answered on the HTTPS port, by protocol and status class.",
                                    {{"protocol", p == 0 ? "1.1" : "2"}, {"code", fmt::format("{}xx", c + 1)}});
    }
  }
  return [inner = std::move(inner), counters](httpd::Request& req) -> asio::awaitable<httpd::Response> {
    httpd::Response response = co_await inner(req);
    if (req.path() != "/ws") {
      // 404 / 100 is 4, which lands at index 3, the "4xx" counter. The clamp keeps an odd status
      // such as 0 or 700 inside the array, as 1xx or 5xx.
      const int status = std::clamp(response.status / 100, 1, 5);
      counters[req.version() == 20 ? 1 : 0][status - 1]->inc();
    }
    co_return response;
  };
}

// "127.0.0.1:9987" or "[::]:9987".
std::string endpointText(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

}  // namespace

// Everything a server owns. Members are destroyed from the bottom up, so a component stands below
// those it points to: the hub below files and engine, files below store and disk guard. Keep that
// order when adding a member.
struct Server::Parts {
  // Declared first: destroyed last, after every component that uses it.
  asio::io_context ioc;
  // Keeps ioc.run() from returning while there is nothing to do; without it the threads would end
  // before the first task is posted.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;

  config::Config cfg;
  log::Logger log;
  fs::path dataDir;
  std::unique_ptr<diskspace::Guard> disk;
  std::unique_ptr<store::Store> st;
  std::string adminToken;
  std::vector<config::IP> candidates;
  std::unique_ptr<tlsutil::Provider> tls;
  acme::Manager* acme = nullptr;  // owned by `tls`; ACME mode only
  std::unique_ptr<PlainHTTPServer> acmeHTTP;
  metrics::Registry metrics;
  std::string metricsListen;  // VORLANE_METRICS_LISTEN; empty = no metrics listener
  std::unique_ptr<PlainHTTPServer> metricsHTTP;
  // The accepting side without a multiplexer; its strand serialises accept and close.
  asio::strand<asio::any_io_executor> lnStrand;
  // Set when the TCP port is not shared with ICE; otherwise the listener moves into mux. After a
  // full build exactly one of the two is set.
  std::unique_ptr<netlimit::Listener> ln;
  tcp::endpoint tcpAddr;
  std::shared_ptr<HTTPSIntake> intake = std::make_shared<HTTPSIntake>();
  // Null unless ICE over TCP shares the HTTPS port.
  std::shared_ptr<ICEIntake> ice;
  std::shared_ptr<portmux::Mux> mux;
  std::shared_ptr<Engine> eng;
  std::unique_ptr<files::Service> files;
  std::unique_ptr<hub::Hub> hub;
  std::shared_ptr<HTTPErrorLog> errLog;
  std::unique_ptr<httpd::Server> srv;

  std::atomic<bool> ran{false};
  std::once_flag closeOnce;
  // The outcome of the one real release, handed to later callers of release() as well.
  Result<> closeErr;

  // Copies the configuration, so the caller's object need not outlive New. The threads start in
  // the body, when the members they use are constructed, and after the work guard, without which
  // run() could return at once.
  Parts(unsigned threadCount, const config::Config& config, log::Logger logger)
      : ioc(static_cast<int>(threadCount)),
        cfg(config),
        log(std::move(logger)),
        lnStrand(asio::make_strand(ioc.get_executor())) {
    work.emplace(ioc.get_executor());
    for (unsigned i = 0; i < threadCount; ++i) threads.emplace_back([this] { runLoop(); });
  }

  // Runs the event loop; a task that fails with an exception is logged and the
  // loop goes on serving everybody else.
  void runLoop() {
    for (;;) {
      try {
        ioc.run();
        // run() returns normally when the context is stopped or out of work, and that ends the
        // thread. After an exception it may simply be called again, without a restart.
        return;
      } catch (const std::exception& e) {
        log.error("task failed", {{"err", e.what()}});
      } catch (...) {
        log.error("task failed", {{"err", "unknown exception"}});
      }
    }
  }

  // Release comes first because it posts work to the event loop and waits for it, which needs the
  // threads alive. The threads are joined before the first member is destroyed, so no handler runs
  // on a half-destroyed object.
  ~Parts() {
    (void)release();
    if (srv) srv->Close();
    work.reset();
    ioc.stop();
    for (auto& t : threads) t.join();
  }

  Result<> build(const Params& params);
  acme::ManagerOptions acmeOptions(const tlsutil::ACMESettings& s) const;
  Result<> startACMEHTTP(const std::shared_ptr<TaskGroup>& tasks);
  void registerMetrics();
  Result<> startMetricsHTTP(const std::shared_ptr<TaskGroup>& tasks);
  void logStartup() const;
  // The port really bound, which matters when the configuration asks for port 0. Before the
  // listener exists it falls back to the configured one.
  int tcpPort() const { return tcpAddr.port() != 0 ? tcpAddr.port() : cfg.Network.TCPPort(); }
  int udpPort() const;
  Result<> release();
  Result<> releaseOnce();
  asio::awaitable<void> acceptLoop(std::shared_ptr<TaskGroup> tasks);
  void closeListener();
};

// Takes the port from the engine's first address, since the engine knows what it bound:
// "[::]:9987" gives 9987, the text after the last colon. Without an engine or a usable port there,
// the configured value is given.
int Server::Parts::udpPort() const {
  if (eng) {
    for (const auto& addr : eng->UDPAddrs()) {
      const auto colon = addr.rfind(':');
      if (colon == std::string::npos) break;
      int port = 0;
      const std::string digits = addr.substr(colon + 1);
      if (std::from_chars(digits.data(), digits.data() + digits.size(), port).ec == std::errc{} && port > 0) return port;
      break;
    }
  }
  return static_cast<int>(cfg.Network.UDPPort);
}

// Fills the members in dependency order. A failure returns at once and leaves the later members
// empty; New then calls release(), which skips what was not made.
Result<> Server::Parts::build(const Params& params) {
  // Checked between steps so that a stop request during start-up does not have to wait for the
  // whole build.
  const auto stopped = [&]() -> Result<> {
    if (params.Stop.stop_requested()) return fail("app: start-up interrupted");
    return {};
  };
  store::Ctx ctx;
  ctx.stop = params.Stop;

  // 1-3: the data directory, the program's own permissions, the disk guard.
  dataDir = cfg.Data.Dir;
  // Comes before the other steps because the database, the key file, the uploads and the
  // certificate provider use this directory.
  if (auto r = fsperm::MkdirPrivate(dataDir); !r) return fail(r.error().wrap("data directory"));
  warnWritableExecutable(log);
  disk = std::make_unique<diskspace::Guard>(dataDir, diskspace::kDefaultMinFree);

  // 4-6: the database, its first-start seed and the bootstrap admin key.
  auto opened = store::Store::Open(dataDir / kDatabaseFile);
  if (!opened) return fail(opened.error());
  st = std::move(*opened);
  // Bounds and values are in seconds: a call of 3 ms is observed as 0.003 and falls between the
  // bounds 0.0025 and 0.005.
  st->SetCallObserver([h = &metrics.histogram("vorlane_db_call_seconds",
                                              "Time of each database operation, waiting for a connection included.",
                                              {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 1})](
                          std::chrono::steady_clock::duration took) {
    h->observe(std::chrono::duration<double>(took).count());
  });
  store::BootstrapSeed seed;
  seed.Name = cfg.Server.Name;
  seed.Welcome = cfg.Server.Welcome;
  seed.MaxUsers = cfg.Server.MaxUsers;
  seed.AFKChannelName = cfg.Server.AFKChannelName;
  seed.AFKAfterSec = cfg.Server.AFKAfterSec;
  seed.Now = nowMs();
  auto seeded = st->Bootstrap(ctx, seed);
  if (!seeded) return fail(seeded.error());
  if (*seeded) {
    log.info(
        "database initialised from configuration (later changes to [server] name/welcome/max_users/AFK are made in "
        "the app)");
  }
  FILE* bannerOut = params.Banner ? params.Banner : stderr;
  // The key may be shown only if the stream is a terminal. With stderr redirected to a file or the
  // journal, isatty gives 0 and the banner names the file instead.
  const Banner banner{bannerOut, ::isatty(::fileno(bannerOut)) == 1};
  auto key = bootstrapAdmin(*st, ctx, dataDir / kAdminTokenFile, log, banner, nowMs());
  if (!key) return fail(key.error());
  adminToken = std::move(*key);
  if (auto r = stopped(); !r) return r;

  // 7-8: the addresses to announce and the certificate provider.
  std::vector<config::Iface> ifaces;
  if (auto list = config::SystemInterfaces(); list) {
    ifaces = std::move(*list);
  } else {
    // Not fatal: the candidates are then worked out with an empty interface list.
    log.warn("cannot list network interfaces", {{"err", list.error()}});
  }
  candidates = config::CandidateIPs(cfg.Network, ifaces);
  tlsutil::ProviderConfig pc;
  pc.Mode = cfg.TLS.Mode;
  pc.DataDir = dataDir;
  pc.CertFile = cfg.TLS.CertFile;
  pc.KeyFile = cfg.TLS.KeyFile;
  pc.ACMEDomain = cfg.TLS.ACMEDomain;
  pc.ACMEEmail = cfg.TLS.ACMEEmail;
  for (const auto& ip : candidates) pc.Addrs.push_back(ip.to_string());
  pc.Logger = [l = log.with({{"component", "tls"}})](std::string_view line) {
    l.warn("certificate provider", {{"detail", line}});
  };
  // Makes the ACME manager for the provider and keeps a plain pointer to it, since Run must start
  // it later. The pointer is taken before the move; moving the unique_ptr leaves the object where
  // it is, so the pointer holds as long as tls does.
  pc.ACME = [this](const tlsutil::ACMESettings& s) -> Result<std::unique_ptr<tlsutil::CertificateSource>> {
    auto m = acme::Manager::New(acmeOptions(s));
    if (!m) return std::unexpected(m.error());
    acme = m->get();
    return std::move(*m);
  };
  auto provider = tlsutil::Provider::New(std::move(pc));
  if (!provider) return fail(provider.error());
  tls = std::move(*provider);
  if (auto r = stopped(); !r) return r;

  // 9-11: the TCP listener, its per-address limit and the multiplexer.
  auto acceptor = listenTCP(lnStrand, cfg.Network.Listen);
  if (!acceptor) return fail("listen {}: {}", cfg.Network.Listen, acceptor.error().text());
  const log::Logger httpsLog = log.with({{"component", "https"}});
  auto limited = std::make_unique<netlimit::Listener>(std::move(*acceptor), tcpConnsPerAddr(cfg.Network.MaxConnsPerIP),
                                                      kTotalTCPConns, httpsLog);
  // Must be read before the listener is moved into mux or ln below.
  tcpAddr = limited->Addr();
  metrics.observe("vorlane_rate_limited_total", "Requests and logins refused by a rate limiter, by limiter.",
                  metrics::Type::counter, {{"limiter", "tcp_connections"}},
                  [a = limited->admission()] { return static_cast<double>(a->refusedTotal()); });
  // On a shared port the multiplexer owns the listener and hands a connection to one of two
  // intakes, together with the bytes it has already read. The callbacks hold the intakes by
  // shared_ptr, so they do not depend on Parts staying alive.
  if (cfg.Network.ICETCPShared()) {
    ice = std::make_shared<ICEIntake>(endpointText(tcpAddr));
    mux = portmux::Mux::New(
        ioc.get_executor(), std::move(limited), log.with({{"component", "portmux"}}),
        [in = intake](netlimit::Conn c, std::string read) { in->Deliver(std::move(c), std::move(read)); },
        [in = ice](netlimit::Conn c, std::string read) { in->Deliver(std::move(c), std::move(read)); });
  } else {
    ln = std::move(limited);
  }

  // 12: the media engine.
  sfu::EngineConfig ec;
  ec.UDPPort = static_cast<int>(cfg.Network.UDPPort);
  ec.TCPPort = cfg.Network.ICETCPSeparatePort();
  // Null when the port is not shared.
  ec.TCPListener = ice;
  ec.ListenIP = cfg.Network.ListenIP;
  ec.PublicIPs = cfg.Network.PublicIPs;
  ec.Logger = log.with({{"component", "sfu"}});
  ec.ExcludeInterfaces = cfg.Network.ExcludeInterfaces;
  ec.IncludeLoopback = cfg.Network.IncludeLoopback;
  ec.Metrics = &metrics;
#if VORLANE_HAVE_ENGINE
  ec.Executor = ioc.get_executor();
#endif
  auto engine = NewEngine(std::move(ec));
  if (!engine) return fail(engine.error().wrap("media engine"));
  eng = std::move(*engine);

  // 13: the file service.
  files::Options fo;
  fo.Dir = dataDir / kUploadDir;
  // Plain pointers to members of Parts; store and disk guard are declared above files and so
  // outlive it.
  fo.Store = st.get();
  fo.MaxBytes = cfg.Data.MaxUploadBytes();
  fo.Disk = disk.get();
  fo.Logger = log.with({{"component", "files"}});
  auto fileService = files::Service::New(std::move(fo));
  if (!fileService) return fail(fileService.error());
  files = std::move(*fileService);

  // 14: the hub.
  hub::Options ho;
  ho.Store = st.get();
  ho.Engine = eng.get();
  ho.Files = std::make_shared<FileServiceView>(*files);
  ho.Executor = ioc.get_executor();
  ho.Logger = log.with({{"component", "hub"}});
  ho.Software = version::Software();
  ho.ServerPassword = cfg.Server.Password;
  ho.AllowUserTempChannels = cfg.Server.AllowUserTempChannels;
  ho.MaxConnsPerIP = static_cast<int>(cfg.Network.MaxConnsPerIP);
  ho.BindAuthToCert = cfg.TLS.BindAuthToCert;
  // Asked for the connection's own TLS session and not captured once here, because the certificate
  // can change while the server runs.
  ho.CertFingerprint = [t = tls.get()](const httpd::Connection& c) { return t->ServedFingerprint(c.ssl()); };
  for (const auto& s : cfg.Network.ICEServers) ho.ICEServers.push_back({s.URLs, s.Username, s.Credential});
  ho.ChatPer10s = static_cast<int>(cfg.Limits.ChatPer10s);
  ho.RequestsPerSec = static_cast<int>(cfg.Limits.RequestsPerSec);
  ho.HistoryDays = cfg.Data.HistoryDays;
  ho.AdminTokenFile = (dataDir / kAdminTokenFile).string();
  // A callback and not a value, so the answer follows the disk as it fills up or is cleared.
  ho.DiskLow = [d = disk.get()] { return d->Low(std::chrono::system_clock::now()); };
  ho.Screen = {cfg.Screen.Enabled, cfg.Screen.MaxSourcesPerUser, cfg.Screen.MaxKbps};
  ho.Metrics = &metrics;
  auto h = hub::Hub::New(std::move(ho));
  if (!h) return fail(h.error());
  hub = std::move(*h);

  // 15-16: the routes and the HTTPS server.
  RouteHandlers rh;
  rh.ws = hub->Handler();
  rh.files = files->Handler();
  // Worked out anew on each call, so the number of users and the server name are current. It uses
  // hub, which is set above.
  rh.facts = [this] {
    const auto info = hub->Info();
    return InfoFacts{info.Server.Name, !cfg.Server.Password.empty(), info.Users, info.Server.MaxUsers, tcpPort(),
                     udpPort()};
  };
  rh.fingerprint = [t = tls.get()](const httpd::Connection& c) { return t->ServedFingerprint(c.ssl()); };
  auto router = newMux(std::move(rh));
  if (!router) return fail(router.error());
  // Needs disk, files and hub, which its callbacks point to, so it cannot move further up.
  registerMetrics();

  // A value below 1 ms, such as an unset 0, means the default of 30 s.
  const auto readTimeout = params.ReadTimeout >= 1ms ? params.ReadTimeout : std::chrono::milliseconds(kDefaultReadTimeout);
  errLog = std::make_shared<HTTPErrorLog>(httpsLog);
  httpd::Options so;
  so.handler = countRequests(std::move(*router), metrics);
  so.tls = tls->TLSConfig();
  so.headerReadTimeout = std::min<std::chrono::milliseconds>(readTimeout, kMaxHeaderReadTimeout);
  so.readTimeout = readTimeout;
  so.idleTimeout = kIdleTimeout;
  so.maxHeaderBytes = kMaxHeaderBytes;
  so.errorLog = [l = errLog](std::string_view line) { (*l)(line); };
  // The gauge goes up on opened and down on closed, so it is right only if both events come for a
  // connection; the counter only goes up. Both are looked up once, here.
  so.connectionHook = [open = &metrics.gauge("vorlane_https_connections", "HTTPS connections open."),
                       total = &metrics.counter("vorlane_https_connections_total", "HTTPS connections accepted.")](
                          httpd::Connection&, httpd::ConnectionEvent event) {
    if (event == httpd::ConnectionEvent::opened) {
      open->add(1);
      total->inc();
    } else if (event == httpd::ConnectionEvent::closed) {
      open->add(-1);
    }
  };
  auto server = httpd::Server::New(ioc.get_executor(), std::move(so));
  if (!server) return fail(server.error().wrap("https"));
  srv = std::move(*server);

  // The operators' metrics, on a listener of their own when asked for.
  if (const char* listen = std::getenv("VORLANE_METRICS_LISTEN"); listen && *listen) metricsListen = listen;
  return {};
}

// What the server does, for the metrics page: the process, HTTPS connections
// and requests, file transfers, the disk guard and the sessions.
void Server::Parts::registerMetrics() {
  using metrics::Type;
  metrics::addProcessMetrics(metrics);
  metrics.observe("vorlane_build_info", "The running version.", Type::gauge,
                  {{"version", std::string(version::kNumber)}, {"commit", std::string(version::CommitID())}},
                  [] { return 1.0; });
  // Gives a callback that reads the atomic by reference, so the file service must exist whenever
  // the page is rendered; the event loop threads that render it are joined before files is
  // destroyed. Relaxed order is enough because each number stands alone.
  const auto relaxed = [](const std::atomic<std::uint64_t>& v) {
    return [&v] { return static_cast<double>(v.load(std::memory_order_relaxed)); };
  };
  const files::TransferStats& transfers = files->Stats();
  metrics.observe("vorlane_file_uploads_total", "Files stored.", Type::counter, {}, relaxed(transfers.uploads));
  metrics.observe("vorlane_file_upload_bytes_total", "Bytes of the files stored.", Type::counter, {},
                  relaxed(transfers.uploadBytes));
  metrics.observe("vorlane_file_downloads_total", "File downloads answered with file bytes (200 and 206).",
                  Type::counter, {}, relaxed(transfers.downloads));
  metrics.observe("vorlane_file_download_bytes_total", "File bytes those downloads carry.", Type::counter, {},
                  relaxed(transfers.downloadBytes));
  metrics.observe("vorlane_disk_free_bytes", "Free bytes of the data directory's volume (cached up to 10 s).",
                  Type::gauge, {}, [d = disk.get()] {
                    const auto space = d->Available(std::chrono::system_clock::now());
                    // NaN tells a reader that the free space is unknown, where 0 would look like a
                    // full disk.
                    return space.known ? static_cast<double>(space.bytes) : NAN;
                  });
  metrics.observe("vorlane_disk_low", "1 while uploads and chat from unknown users are refused for lack of disk space.",
                  Type::gauge, {}, [d = disk.get()] { return d->Low(std::chrono::system_clock::now()) ? 1.0 : 0.0; });
  metrics.observe("vorlane_sessions", "Logged-in sessions.", Type::gauge, {},
                  [h = hub.get()] { return static_cast<double>(h->Info().Users); });
}

// The ACME manager's settings: the provider's, the private CA the environment may
// name (VORLANE_ACME_DIRECTORY, VORLANE_ACME_CA_FILE), and HTTP-01 only when its
// listener runs.
acme::ManagerOptions Server::Parts::acmeOptions(const tlsutil::ACMESettings& s) const {
  acme::ManagerOptions o;
  o.domain = s.domain;
  o.email = s.email;
  o.cacheDir = s.cacheDir;
  if (const char* dir = std::getenv("VORLANE_ACME_DIRECTORY"); dir && *dir) o.directoryURL = dir;
  if (const char* roots = std::getenv("VORLANE_ACME_CA_FILE"); roots && *roots) o.extraRoots = roots;
  // With port 0 there is no HTTP-01 listener, so the manager is told not to count on that
  // challenge.
  o.httpChallenge = cfg.TLS.ACMEHTTPPort > 0;
  o.log = log.with({{"component", "acme"}});
  return o;
}

// The HTTP-01 challenge listener on the host of network.listen and acme_http_port.
Result<> Server::Parts::startACMEHTTP(const std::shared_ptr<TaskGroup>& tasks) {
  // A strand of its own: accepting and answering here run one at a time, apart from the HTTPS
  // listener.
  auto strand = asio::make_strand(ioc.get_executor());
  auto acceptor = listenTCP(strand, withPort(cfg.Network.Listen, static_cast<int>(cfg.TLS.ACMEHTTPPort)));
  if (!acceptor) return fail(acceptor.error().wrap("acme http server"));
  const log::Logger l = log.with({{"component", "acme-http"}});
  // At most 64 connections per address and 4096 in all.
  auto limited = std::make_unique<netlimit::Listener>(std::move(*acceptor), 64, kTotalTCPConns, l);
  std::vector<PlainRoute> routes{{"/.well-known/acme-challenge/", "", tls->ACMEHTTPHandler()}};
  acmeHTTP = std::make_unique<PlainHTTPServer>(strand, std::move(limited), std::move(routes), l);
  // Counted before the spawn, as the completion handler may run on another thread at once.
  tasks->started();
  asio::co_spawn(strand, acmeHTTP->Serve(), [tasks](std::exception_ptr e, Result<> r) {
    // An exception leaves r without an error, so one is put in; otherwise a crashed listener would
    // look like one that was closed.
    if (e) r = fail("serving failed");
    tasks->ended(r ? std::nullopt : std::optional<Error>(r.error().wrap("acme http server")));
  });
  return {};
}

// The metrics page on VORLANE_METRICS_LISTEN: plain HTTP, "GET /metrics" only,
// a few connections per address. Meant for a loopback or private address.
Result<> Server::Parts::startMetricsHTTP(const std::shared_ptr<TaskGroup>& tasks) {
  auto strand = asio::make_strand(ioc.get_executor());
  auto acceptor = listenTCP(strand, metricsListen);
  if (!acceptor) return fail("metrics listen {}: {}", metricsListen, acceptor.error().text());
  const log::Logger l = log.with({{"component", "metrics"}});
  // Tighter limits than the other listeners have in total: 16 connections per address, 64
  // altogether.
  auto limited = std::make_unique<netlimit::Listener>(std::move(*acceptor), 16, 64, l);
  // Taken before the listener is moved away, and from the listener itself, so a configured port 0
  // is logged as the real port.
  const std::string address = endpointText(limited->Addr());
  std::vector<PlainRoute> routes{{"/metrics", std::string(metrics::kContentType),
                                  [this](std::string_view rest) -> std::optional<std::string> {
                                    // rest is what follows "/metrics": nothing or a query such as
                                    // "?x=1" gets the page, while "/metricsfoo" leaves "foo" and
                                    // is not answered with it.
                                    if (!rest.empty() && rest[0] != '?') return std::nullopt;
                                    return metrics.render();
                                  }}};
  metricsHTTP = std::make_unique<PlainHTTPServer>(strand, std::move(limited), std::move(routes), l);
  tasks->started();
  asio::co_spawn(strand, metricsHTTP->Serve(), [tasks](std::exception_ptr e, Result<> r) {
    if (e) r = fail("serving failed");
    tasks->ended(r ? std::nullopt : std::optional<Error>(r.error().wrap("metrics server")));
  });
  l.info("metrics listening", {{"addr", address}, {"path", "/metrics"}});
  return {};
}

void Server::Parts::logStartup() const {
  std::vector<std::string> ips;
  for (const auto& ip : candidates) ips.push_back(ip.to_string());
  // An empty fingerprint means there is no fixed certificate to announce.
  const std::string fingerprint = tls->Fingerprint().empty() ? "(ACME, rotates)" : tls->Fingerprint();
  const std::string tcp = endpointText(tcpAddr);
  const std::string udp = fmt::format("[{}]", fmt::join(eng->UDPAddrs(), " "));
  const std::string joined = fmt::format("{}", fmt::join(ips, ","));
  const auto iceTCP = eng->TCPAddr();
  const bool password = !cfg.Server.Password.empty();
  // The two branches differ in the ice_tcp field alone, which is left out when the engine has no
  // TCP address. A new field has to go into both.
  if (iceTCP) {
    log.info("vorlane-server started",
             {{"version", version::kNumber}, {"commit", version::CommitID()}, {"tcp", tcp}, {"udp", udp},
              {"candidates", joined}, {"tls", cfg.TLS.Mode}, {"fingerprint", fingerprint},
              {"data", dataDir.string()}, {"password", password}, {"ice_tcp", *iceTCP}});
  } else {
    log.info("vorlane-server started",
             {{"version", version::kNumber}, {"commit", version::CommitID()}, {"tcp", tcp}, {"udp", udp},
              {"candidates", joined}, {"tls", cfg.TLS.Mode}, {"fingerprint", fingerprint},
              {"data", dataDir.string()}, {"password", password}});
  }
  // Only an engine that offers video can serve screen sharing; say so rather than
  // announce what the hub will refuse.
  const bool videoOffered = dynamic_cast<sfu::VideoAPI*>(eng.get()) != nullptr;
  if (cfg.Screen.Enabled && !videoOffered) {
    log.warn("screen sharing is enabled in the configuration but not available in this build; screen requests are refused");
  } else if (cfg.Screen.Enabled) {
    // 0 stands for no limit, so it is logged as "none" and not as a rate of zero.
    const std::string kbps = cfg.Screen.MaxKbps == 0 ? std::string("none") : std::to_string(cfg.Screen.MaxKbps);
    log.info("screen sharing enabled (video uses the voice ports: UDP, ICE-TCP fallback)",
             {{"max_sources_per_user", cfg.Screen.MaxSourcesPerUser}, {"max_kbps", kbps}, {"udp", udpPort()}});
  } else {
    log.info("screen sharing disabled ([screen] enabled = false)");
  }
  if (mux) {
    log.info("voice over TCP for UDP-blocked clients shares the signaling port (network.ice_tcp_port = 0; -1 turns it off)",
             {{"port", tcpPort()}});
  }
}

// Accepts from the limited listener (no multiplexer) until it is closed.
asio::awaitable<void> Server::Parts::acceptLoop(std::shared_ptr<TaskGroup> tasks) {
  std::optional<Error> failure;
  auto pause = 0ms;
  for (;;) {
    auto [ec, conn] = co_await ln->Accept();
    if (!ec) {
      pause = 0ms;
      // The empty text says that no bytes were read ahead; a connection from the multiplexer
      // brings some with it.
      intake->Deliver(std::move(*conn), {});
      continue;
    }
    // Closing the listener cancels the pending accept, so this is the normal end and leaves
    // failure empty.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;  // closed
    if (!temporaryAcceptError(ec)) {
      failure = Error(fmt::format("https server: accept: {}", ec.message()));
      break;
    }
    // Waits 5 ms after the first error, then 10, 20 and so on up to 640 ms, and 1 s from there. An
    // accepted connection sets it back to 0. The pause keeps a lasting error, such as running out
    // of file descriptors, from becoming a busy loop.
    pause = std::clamp<std::chrono::milliseconds>(pause * 2, 5ms, 1s);
    (*errLog)(fmt::format("accept error: {}; retrying in {}", ec.message(), FormatDuration(pause)));
    asio::steady_timer wait(lnStrand, pause);
    co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  tasks->ended(std::move(failure));
}

// Closes on the strand, so it cannot overlap an accept, and waits until that is done; the posted
// task refers to the local promise, so returning earlier would leave it dangling. Called from the
// strand itself it would block forever. Does nothing when the multiplexer owns the listener.
void Server::Parts::closeListener() {
  if (!ln) return;
  std::promise<void> done;
  auto closed = done.get_future();
  asio::post(lnStrand, [this, &done] {
    ln->Close();
    done.set_value();
  });
  closed.wait();
}

// The first caller does the work; Run, a failed New and the destructor can each call it, and a
// later call just gets the stored result.
Result<> Server::Parts::release() {
  std::call_once(closeOnce, [this] { closeErr = releaseOnce(); });
  return closeErr;
}

// Stops the flow of connections first, then the engine, and closes the store last because hub and
// files work on it. An error is noted and the rest is still released. The null checks are for a
// build that stopped halfway.
Result<> Server::Parts::releaseOnce() {
  std::vector<std::string> errs;
  intake->Close();
  if (mux) {
    if (auto r = runOnIo(ioc, mux->Close()); !r) errs.push_back(r.error().text());
  } else {
    closeListener();
  }
  if (ice) ice->Close();
  if (eng) {
    if (auto r = eng->Close(); !r) errs.push_back(r.error().wrap("media engine").text());
  }
  if (st) {
    if (auto r = st->Close(); !r) errs.push_back(r.error().wrap("database").text());
  }
  if (errs.empty()) return {};
  // Several failures are joined into one error, one per line.
  return fail("{}", fmt::join(errs, "\n"));
}

Server::Server(std::unique_ptr<Parts> parts) : p_(std::move(parts)) {}
Server::~Server() = default;

Result<std::unique_ptr<Server>> Server::New(Params params) {
  if (params.Config == nullptr) return fail("app: Config is required");
  // At least two threads, also when hardware_concurrency() gives 0 because it cannot tell.
  auto parts = std::make_unique<Parts>(std::max(2u, std::thread::hardware_concurrency()), *params.Config,
                                      params.Logger ? *params.Logger : log::Default());
  if (auto r = parts->build(params); !r) {
    (void)parts->release();
    // Gives the error of the build; a further one from the release is dropped, since it would hide
    // the cause.
    return std::unexpected(r.error());
  }
  return std::unique_ptr<Server>(new Server(std::move(parts)));
}

Result<> Server::Run(std::stop_token stop, std::function<void()> started) {
  Parts& p = *p_;
  // exchange lets exactly one call through, even if two threads call at the same time. A server
  // cannot be run again, because the end of Run releases its parts.
  if (p.ran.exchange(true)) return fail("app: server already ran or was closed");
  auto tasks = std::make_shared<TaskGroup>();

  // Serving: connections from the multiplexer's TLS side or from the listener.
  p.intake->Open([srv = p.srv.get()](tcp::socket socket, std::string read, std::shared_ptr<netlimit::Slot> slot) {
    srv->ServeConnection(std::move(socket), std::move(read), std::move(slot));
  });
  // Without ln the multiplexer owns the listener and no accept loop is needed here.
  if (p.ln) {
    tasks->started();
    asio::co_spawn(p.lnStrand, p.acceptLoop(tasks), asio::detached);
  }

  // The daily retention pass.
  std::stop_source janitorStop;
  tasks->started();
  asio::co_spawn(p.ioc, p.files->RunJanitor(janitorStop.get_token(), static_cast<int>(p.cfg.Data.HistoryDays), kJanitorPeriod),
                 [tasks](std::exception_ptr) { tasks->ended(); });

  if (p.acme && p.cfg.TLS.ACMEHTTPPort > 0) {
    if (auto r = p.startACMEHTTP(tasks); !r) {
      // A listener that cannot start is entered as a task that failed at once. The count stays
      // balanced, and the wait below returns right away and goes through the ordinary shutdown.
      tasks->started();
      tasks->ended(r.error());
    }
  }
  // Orders start once both challenge ports answer.
  if (p.acme) p.acme->Start();
  if (!p.metricsListen.empty()) {
    if (auto r = p.startMetricsHTTP(tasks); !r) {
      tasks->started();
      tasks->ended(r.error());
    }
  }

  p.logStartup();
  if (started) started();

  // Run blocks here for the life of the server.
  std::optional<Error> failure = tasks->waitForStopOrError(stop);

  p.log.info("shutting down");
  // One deadline for both steps below: if closing the sessions takes 2 s, the HTTPS shutdown has 2
  // s less. remaining() stops at 0 and never goes negative.
  const auto deadline = std::chrono::steady_clock::now() + kShutdownDeadline;
  const auto remaining = [deadline] {
    return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  };
  // Sessions end before the HTTPS server shuts down, because a WebSocket handler returns when its
  // session does and would otherwise hold up that shutdown. A failure is logged and the shutdown
  // goes on.
  if (auto r = runOnIo(p.ioc, p.hub->Shutdown(remaining())); !r) p.log.warn("closing sessions", {{"err", r.error()}});
  // No new HTTPS connections from here on.
  p.intake->Close();
  // Ends the TLS side only; the multiplexer as a whole is closed in release().
  if (p.mux) p.mux->CloseTLS();
  p.closeListener();
  if (auto r = runOnIo(p.ioc, p.srv->Shutdown(remaining())); !r) {
    p.log.warn("http shutdown", {{"err", r.error()}});
    // Cuts off the connections that did not finish in the time left.
    p.srv->Close();
  }
  if (p.acmeHTTP) p.acmeHTTP->Close();
  if (p.metricsHTTP) p.metricsHTTP->Close();
  // The last of the tasks to be told to end. The accept loop and the plain HTTP listeners were
  // closed above; if one were missed, waitAll would not return.
  janitorStop.request_stop();
  tasks->waitAll();
  // Comes after waitAll, so the database is not closed under a janitor that is still running.
  if (auto r = p.release(); !r) p.log.warn("releasing resources", {{"err", r.error()}});
  p.log.info("bye");
  // A task's failure is returned after the full shutdown, so the caller learns why the server
  // stopped while its resources are already released.
  if (failure) return std::unexpected(*failure);
  return {};
}

Result<> Server::ReloadTLS() {
  auto r = p_->tls->Reload();
  if (!r) return r;
  // Other modes give success without this log line.
  if (p_->cfg.TLS.Mode == "files") p_->log.info("certificate reloaded", {{"fingerprint", p_->tls->Fingerprint()}});
  return {};
}

}  // namespace vorlane::app
