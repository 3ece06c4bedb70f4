// The assembled server inside the test process: built on loopback, run, stopped,
// and refused a second run; a start-up that cannot finish leaves nothing open.
#include <future>
#include <random>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "log/capture.hpp"
#include "store/store.hpp"

namespace vorlane::app {
namespace {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Shared set-up: a data directory of its own, a loopback configuration, a captured log and a
// temporary file for the banner. Each test holds its server in a local variable, so the server is
// gone before TearDown closes the banner file and deletes the directory.
class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vorlane-app-life-" + std::to_string(std::random_device{}()));
    cfg_ = config::Default();
    cfg_.Data.Dir = (dir_ / "data").string();
    // Port 0 lets the system pick a free port; tests that must know the number set Listen
    // themselves before they call Server::New.
    cfg_.Network.Listen = "127.0.0.1:0";
    cfg_.Network.UDPPort = 0;
    cfg_.Network.ListenIP = "127.0.0.1";
    cfg_.Network.IncludeLoopback = true;
  }
  void TearDown() override {
    std::fclose(banner_);
    fs::remove_all(dir_);
  }
  // Config points into the fixture and is not a copy. The default token has no stop source, so it
  // can never ask for a stop.
  Params params(std::stop_token stop = {}) {
    return Params{.Config = &cfg_, .Logger = log_.logger(), .Banner = banner_, .Stop = stop};
  }

  fs::path dir_;
  config::Config cfg_;
  log::Capture log_;
  FILE* banner_ = std::tmpfile();
};

TEST_F(Lifecycle, RunsUntilStoppedThenRefusesToRunAgain) {
  auto srv = Server::New(params());
  ASSERT_TRUE(srv) << srv.error().text();
  std::stop_source stop;
  std::promise<void> started;
  // Run returns only after the stop request, so it gets its own thread; the callback fulfils the
  // promise once the server has started.
  auto run = std::async(std::launch::async, [&] { return (*srv)->Run(stop.get_token(), [&] { started.set_value(); }); });
  ASSERT_EQ(started.get_future().wait_for(30s), std::future_status::ready) << log_.text();
  EXPECT_TRUE((*srv)->ReloadTLS()) << "self-signed: nothing to reload, no error";
  stop.request_stop();
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(run.get());

  const std::string t = log_.text();
  // Order is checked by position: a missing "started" or "shutting down" line gives npos, the
  // largest size_t, which is less than nothing and fails a comparison.
  EXPECT_LT(t.find("msg=\"vorlane-server started\""), t.find("msg=\"shutting down\"")) << t;
  EXPECT_LT(t.find("msg=\"shutting down\""), t.find("msg=bye")) << t;
  EXPECT_EQ(t.find("level=WARN msg=\"releasing resources\""), std::string::npos) << t;
  EXPECT_EQ(t.find("msg=\"certificate reloaded\""), std::string::npos) << "only files mode logs a reload";

  auto again = (*srv)->Run({});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "app: server already ran or was closed");
}

TEST_F(Lifecycle, MissingConfigurationAndAnInterruptedStartFailCleanly) {
  EXPECT_EQ(Server::New(Params{}).error().text(), "app: Config is required");

  std::stop_source stop;
  stop.request_stop();
  auto srv = Server::New(params(stop.get_token()));
  ASSERT_FALSE(srv);
  const std::string why = srv.error().text();
  // Two texts are accepted, so the test does not depend on which step of the start-up notices the
  // stop.
  EXPECT_TRUE(why.find("context canceled") != std::string::npos || why == "app: start-up interrupted") << why;
  // Released: the database opens again.
  auto db = store::Store::Open(dir_ / "data" / "vorlane.db");
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_TRUE((*db)->Close());
}

TEST_F(Lifecycle, BuiltButNeverRunReleasesEverythingWhenDestroyed) {
  asio::io_context ioc;
  // Binding to port 0 makes the system choose a free port; the probe closes when the lambda
  // returns, so the server can bind that number.
  const auto port = [&] {
    asio::ip::tcp::acceptor probe(ioc, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return probe.local_endpoint().port();
  }();
  cfg_.Network.Listen = "127.0.0.1:" + std::to_string(port);
  {
    auto srv = Server::New(params());
    ASSERT_TRUE(srv) << srv.error().text();
  }
  // The port is free again: the listener was closed.
  asio::ip::tcp::acceptor again(ioc);
  boost::system::error_code ec;
  again.open(asio::ip::tcp::v4(), ec);
  // Address reuse is not set on this socket, so a listener left open on the port would make the
  // bind fail.
  again.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(log_.text().find("msg=\"vorlane-server started\""), std::string::npos);
}

TEST_F(Lifecycle, AFailedListenReleasesTheDatabaseAndKeepsTheDataDirectoryPrivate) {
  asio::io_context ioc;
  // Stays open for the whole test, so the server's bind to the same port has to fail.
  asio::ip::tcp::acceptor taken(ioc, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  cfg_.Network.Listen = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  auto srv = Server::New(params());
  ASSERT_FALSE(srv);
  EXPECT_TRUE(srv.error().text().starts_with("listen " + cfg_.Network.Listen + ": bind: ")) << srv.error().text();
  // The mask drops the set-id and sticky bits; what remains must be exactly 0700, with nothing for
  // group or others.
  EXPECT_EQ(fs::status(dir_ / "data").permissions() & fs::perms::all, fs::perms::owner_all);
  auto db = store::Store::Open(dir_ / "data" / "vorlane.db");
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_TRUE((*db)->Close());
}

}  // namespace
}  // namespace vorlane::app
