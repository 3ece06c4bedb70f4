/*
 * Runs a complete server inside the test process: store, certificate provider, optional file
 * service, hub and HTTPS server, built in that order because each later part uses earlier ones.
 * Two threads drive the shared io_context, and they start only once the port is listening.
 * Shutdown needs those threads to finish its coroutines, then joins them and destroys the parts
 * from the users down to what they use. RunNode() supplies the other side, running a Node script
 * as a child process and collecting its output.
 */
#include "hub_server.hpp"

#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "files/service.hpp"
#include "httpd/router.hpp"
#include "httpd/server.hpp"
#include "hub/hub.hpp"
#include "store/store.hpp"
#include "tlsutil/provider.hpp"

namespace vorlane::e2e {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The file service as the hub sees it: the upload limit and token issuing.
class FilesForHub final : public hub::FileService {
 public:
  // Holds only a reference, so the file service must outlive the hub that owns this adapter;
  // shutdown() keeps to that order.
  explicit FilesForHub(files::Service& svc) : svc_(svc) {}
  std::int64_t MaxUploadBytes() const override { return svc_.MaxBytes(); }
  Result<proto::FileToken> IssueToken(std::string_view uid) override {
    auto t = svc_.IssueToken(uid);
    if (!t) return std::unexpected(t.error());
    return proto::FileToken{t->token, t->expiresMs};
  }

 private:
  files::Service& svc_;
};

}  // namespace

struct HubServer::Runtime {
  Runtime() : logFile(std::tmpfile()) {}
  // This body runs before the members are destroyed. The hub and server, which could still log,
  // are already gone by then through shutdown().
  ~Runtime() {
    if (logFile != nullptr) std::fclose(logFile);
  }

  std::FILE* logFile;
  // Atomic because a test changes it while server threads read it through the file service's
  // clock.
  std::atomic<std::int64_t> fileClockOffsetNs{0};
  std::unique_ptr<tlsutil::Provider> provider;
  asio::io_context io;
  // Keeps io.run() from returning whenever there is briefly nothing to do.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::unique_ptr<hub::Hub> hub;
  std::unique_ptr<httpd::Server> server;
  std::vector<std::thread> threads;
  bool down = false;
};

HubServer::HubServer(HubServerOptions opts) : rt_(std::make_unique<Runtime>()) {
  // A constructor cannot return the error, so it is kept for startError(), empty on success. After
  // a failure the object holds whatever parts were built, and shutdown() copes with that.
  startError_ = start(std::move(opts));
}

HubServer::~HubServer() { (void)shutdown(); }

std::string HubServer::start(HubServerOptions opts) {
  if (rt_->logFile == nullptr) return "cannot create the log file";
  const log::Logger logger = log::Logger::ToStream(rt_->logFile, opts.QuietLog ? log::Level::Warn : log::Level::Info,
                                                   log::Format::Text);

  auto st = store::Store::Open(dir_.path() / "vorlane.db");
  if (!st) return st.error().text();
  store_ = std::move(*st);
  store::BootstrapSeed seed;
  seed.Name = "E2E";
  seed.MaxUsers = opts.MaxUsers;
  seed.Now = 1714564800000;
  if (auto b = store_->Bootstrap(store::Ctx::Background(), seed); !b) return b.error().text();

  tlsutil::ProviderConfig pc;
  pc.Mode = "self-signed";
  pc.DataDir = dir_.path();
  pc.Addrs = {"127.0.0.1"};
  auto prov = tlsutil::Provider::New(pc);
  if (!prov) return prov.error().text();
  rt_->provider = std::move(*prov);

  httpd::Router router;
  if (opts.Files) {
    files::Options fo;
    fo.Dir = dir_.path() / "files";
    fo.Store = store_.get();
    fo.MaxBytes = opts.MaxUploadBytes;
    fo.Quota = opts.UploadQuota;
    fo.Logger = logger.with({{"component", "files"}});
    // The clock is the real time plus an offset, so a test can make file times pass without
    // waiting. The raw pointer stays valid because the file service is destroyed before the
    // Runtime.
    fo.Now = [rt = rt_.get()] {
      return std::chrono::system_clock::now() + std::chrono::nanoseconds(rt->fileClockOffsetNs.load());
    };
    auto svc = files::Service::New(std::move(fo));
    if (!svc) return svc.error().text();
    files_ = std::move(*svc);
    // Two patterns are needed: the exact path takes uploads, and the one with the trailing slash
    // takes the file ids below it.
    if (!router.handle("/api/files", files_->Handler()) || !router.handle("/api/files/", files_->Handler())) {
      return "cannot mount the file service";
    }
  }

  hub::Options o;
  o.Store = store_.get();
  o.Engine = &engine_;
  if (files_) o.Files = std::make_shared<FilesForHub>(*files_);
  o.Executor = rt_->io.get_executor();
  o.Logger = logger.with({{"component", "hub"}});
  o.AllowUserTempChannels = true;
  o.BindAuthToCert = true;
  o.CertFingerprint = [p = rt_->provider.get()](const httpd::Connection& c) {
    return p->ServedFingerprint(c.ssl());
  };
  o.HelloTimeout = opts.HelloTimeout;
  o.TempChannelTTL = opts.TempChannelTTL;
  o.WriteTimeout = opts.WriteTimeout;
  o.MaxConnsPerIP = opts.MaxConnsPerIP;
  o.ChatPer10s = opts.ChatPer10s;
  o.RequestsPerSec = opts.RequestsPerSec;
  auto h = hub::Hub::New(std::move(o));
  if (!h) return h.error().text();
  rt_->hub = std::move(*h);
  if (!router.handle("/ws", rt_->hub->Handler())) return "cannot mount the hub";

  httpd::Options ho;
  ho.handler = router;
  ho.tls = rt_->provider->TLSConfig();
  ho.errorLog = [](std::string_view) {};
  auto srv = httpd::Server::New(rt_->io.get_executor(), std::move(ho));
  if (!srv) return srv.error().text();
  rt_->server = std::move(*srv);

  boost::system::error_code ec;
  asio::ip::tcp::acceptor acceptor(rt_->io);
  // Port 0 lets the system pick a free port, so servers in parallel tests do not collide.
  const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "listen on 127.0.0.1: " + ec.message();
  // The chosen port is known only after binding, and must be read before the acceptor is moved
  // into Serve().
  port_ = acceptor.local_endpoint().port();
  asio::co_spawn(rt_->io, rt_->server->Serve(std::move(acceptor)), asio::detached);
  for (int i = 0; i < 2; ++i) rt_->threads.emplace_back([io = &rt_->io] { io->run(); });
  return {};
}

std::string HubServer::shutdown() {
  // The destructor calls this again after an explicit shutdown; the second call does nothing and
  // returns an empty string.
  if (rt_->down) return {};
  rt_->down = true;
  std::string err;
  // Without running threads the coroutine would never progress and get() would block forever. That
  // is the case after a failed start.
  if (rt_->hub && !rt_->threads.empty()) {
    auto down = asio::co_spawn(rt_->io, rt_->hub->Shutdown(5000ms), asio::use_future).get();
    if (!down) err = down.error().text();
  }
  if (rt_->server && !rt_->threads.empty()) {
    (void)asio::co_spawn(rt_->io, rt_->server->Shutdown(5000ms), asio::use_future).get();
  }
  rt_->work.reset();
  // stop() makes run() return even if work remains, so the joins below cannot wait on a leftover
  // task.
  rt_->io.stop();
  for (auto& t : rt_->threads) t.join();
  rt_->threads.clear();
  // Handlers and tasks are gone: the hub and the file service may go now.
  rt_->server.reset();
  // The hub reaches the file service through FilesForHub's reference, so it has to go first.
  rt_->hub.reset();
  files_.reset();
  return err;
}

void HubServer::advanceFileClock(std::chrono::nanoseconds d) { rt_->fileClockOffsetNs += d.count(); }

std::string HubServer::log() const {
  std::fflush(rt_->logFile);
  std::string out;
  std::FILE* f = rt_->logFile;
  // Reading and writing share one file position. It is noted here and restored after reading, so
  // the next log line is appended and does not overwrite earlier ones.
  const long end = std::ftell(f);
  std::rewind(f);
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fseek(f, end, SEEK_SET);
  return out;
}

std::filesystem::path NodeDir() { return VORLANE_NODE_DIR; }

namespace {

// Nothing is special to the shell inside single quotes except the quote itself, so that one closes
// the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

NodeOutcome RunNode(const std::string& script, const std::vector<std::string>& args,
                    const std::function<void(const std::string&)>& onLine) {
  // exec replaces the shell with node, so pclose() reports node's own end, including death by a
  // signal, which gives status -1 below.
  std::string cmd = "cd " + shellQuote(NodeDir().string()) + " && exec node " + shellQuote(script);
  for (const auto& a : args) cmd += " " + shellQuote(a);
  cmd += " 2>&1";
  NodeOutcome out;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    out.output = "cannot start node";
    return out;
  }
  char line[8192];
  // A line longer than 8191 characters arrives in pieces, and onLine is called for each piece.
  while (std::fgets(line, sizeof line, p) != nullptr) {
    out.output += line;
    if (onLine) onLine(line);
  }
  const int rc = ::pclose(p);
  out.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

}  // namespace vorlane::e2e
