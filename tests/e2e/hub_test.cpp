// End-to-end tests of the session hub: the store, the HTTPS/WebSocket server and
// the hub wired as the server wires them, with a self-signed certificate and the
// recording media engine, on a loopback port; real Node clients (ws and
// node:crypto Ed25519) log in exactly as the desktop client does.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "httpd/router.hpp"
#include "httpd/server.hpp"
#include "hub/hub.hpp"
#include "process.hpp"
#include "sfu/recording_engine.hpp"
#include "store/store.hpp"
#include "tlsutil/provider.hpp"

namespace vorlane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const std::filesystem::path kNodeDir = VORLANE_NODE_DIR;

class HubE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kNodeDir / "node_modules" / "ws")) {
      GTEST_SKIP() << "Node clients not installed: run npm ci in " << kNodeDir;
    }
    auto st = store::Store::Open(dir_.path() / "vorlane.db");
    ASSERT_TRUE(st) << st.error().text();
    store_ = std::move(*st);
    store::BootstrapSeed seed;
    seed.Name = "E2E";
    seed.MaxUsers = 64;
    seed.Now = 1714564800000;
    ASSERT_TRUE(store_->Bootstrap(store::Ctx::Background(), seed));

    tlsutil::ProviderConfig pc;
    pc.Mode = "self-signed";
    pc.DataDir = dir_.path();
    pc.Addrs = {"127.0.0.1"};
    auto prov = tlsutil::Provider::New(pc);
    ASSERT_TRUE(prov) << prov.error().text();
    provider_ = std::move(*prov);

    hub::Options o;
    o.Store = store_.get();
    o.Engine = &engine_;
    o.Executor = io_.get_executor();
    o.Logger = log::Logger::ToStream(stderr, log::Level::Warn, log::Format::Text);
    o.AllowUserTempChannels = true;
    o.BindAuthToCert = true;
    o.CertFingerprint = [p = provider_.get()](const httpd::Connection& c) {
      return p->ServedFingerprint(c.ssl());
    };
    o.HelloTimeout = 1s;
    o.TempChannelTTL = 300ms;
    auto h = hub::Hub::New(std::move(o));
    ASSERT_TRUE(h) << h.error().text();
    hub_ = std::move(*h);

    httpd::Router router;
    ASSERT_TRUE(router.handle("/ws", hub_->Handler()));
    httpd::Options ho;
    ho.handler = router;
    ho.tls = provider_->TLSConfig();
    ho.alpnProtocols = provider_->ALPNProtocols();
    ho.errorLog = [](std::string_view) {};
    auto srv = httpd::Server::New(io_.get_executor(), std::move(ho));
    ASSERT_TRUE(srv) << srv.error().text();
    server_ = std::move(*srv);
    asio::ip::tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    port_ = acceptor.local_endpoint().port();
    asio::co_spawn(io_, server_->Serve(std::move(acceptor)), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    if (hub_) {
      auto down = asio::co_spawn(io_, hub_->Shutdown(5000ms), asio::use_future).get();
      EXPECT_TRUE(down) << down.error().text();
      (void)asio::co_spawn(io_, server_->Shutdown(5000ms), asio::use_future).get();
    }
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Runs one scenario of the Node client; `onLine` sees each line it prints.
  struct Outcome {
    int status = -1;
    std::string output;
  };
  Outcome scenario(const std::string& name,
                   const std::function<void(const std::string&)>& onLine = {}) {
    const std::string cmd = "cd '" + kNodeDir.string() + "' && node hub_scenarios.mjs " +
                            std::to_string(port_) + " " + name + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    Outcome out;
    if (p == nullptr) return out;
    char line[4096];
    while (std::fgets(line, sizeof line, p) != nullptr) {
      out.output += line;
      if (onLine) onLine(line);
    }
    const int rc = ::pclose(p);
    out.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
  }

  e2e::TempDir dir_{"vorlane-hub-e2e"};
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<tlsutil::Provider> provider_;
  sfu::testing::RecordingEngine engine_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::unique_ptr<hub::Hub> hub_;
  std::unique_ptr<httpd::Server> server_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
};

TEST_F(HubE2E, ClientsSeeEachOtherAndTheirChannels) {
  auto r = scenario("channels");
  EXPECT_EQ(r.status, 0) << r.output;
}

TEST_F(HubE2E, BrowserOriginIsRefused) {
  auto r = scenario("origin");
  EXPECT_EQ(r.status, 0) << r.output;
}

TEST_F(HubE2E, ProtocolViolationsClose) {
  for (const char* name : {"binary", "malformed", "refused"}) {
    auto r = scenario(name);
    EXPECT_EQ(r.status, 0) << name << ": " << r.output;
  }
}

TEST_F(HubE2E, UnansweredHelloTimesOut) {
  auto r = scenario("helloTimeout");
  EXPECT_EQ(r.status, 0) << r.output;
}

TEST_F(HubE2E, SlowReaderIsDisconnectedOthersUnaffected) {
  std::thread flooder;
  auto r = scenario("slowReader", [&](const std::string& line) {
    std::uint32_t sid = 0;
    if (std::sscanf(line.c_str(), "FLOOD %u", &sid) != 1) return;
    flooder = std::thread([this, sid] {
      // Large offers fill the socket buffers first, then the queue of 512.
      const proto::SDP big{"offer", std::string(64 * 1024, 'x')};
      for (int i = 0; i < 4000; ++i) {
        auto removed = engine_.Removed();
        if (std::find(removed.begin(), removed.end(), sid) != removed.end()) return;
        engine_.SendSignal(sid, "rtc.offer", big);
        if (i % 64 == 63) std::this_thread::sleep_for(5ms);
      }
    });
  });
  if (flooder.joinable()) flooder.join();
  EXPECT_EQ(r.status, 0) << r.output;
}

}  // namespace
}  // namespace vorlane
