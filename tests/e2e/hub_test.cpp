// End-to-end tests of the session hub: the store, the HTTPS/WebSocket server and
// the hub wired as the server wires them, with a self-signed certificate and the
// recording media engine, on a loopback port; real Node clients (ws and
// node:crypto Ed25519) log in exactly as the desktop client does.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "hub_server.hpp"

namespace vorlane::e2e {
namespace {

using namespace std::chrono_literals;

// Fails (never skips) without the Node clients: `make test` installs them.
::testing::AssertionResult nodeClientsInstalled() {
  if (std::filesystem::exists(NodeDir() / "node_modules" / "ws")) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the Node test clients are missing: run scripts/install-node-deps";
}

// The first logged line that holds what, or "".
std::string lineWith(const std::string& log, const std::string& what) {
  const auto at = log.find(what);
  if (at == std::string::npos) return {};
  const auto newline = log.rfind('\n', at);
  const auto start = newline == std::string::npos ? 0 : newline + 1;
  const auto end = log.find('\n', at);
  return log.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class HubE2E : public ::testing::Test {
 protected:
  void start(HubServerOptions o = {}) {
    ASSERT_TRUE(nodeClientsInstalled());
    server_ = std::make_unique<HubServer>(o);
    ASSERT_EQ(server_->startError(), "");
  }

  NodeOutcome scenario(const std::string& name, const std::function<void(const std::string&)>& onLine = {}) {
    return RunNode("hub_scenarios.mjs", {std::to_string(server_->port()), name}, onLine);
  }

  // A client that stops reading while offers of the given size are queued for
  // it. Gives how many were offered until it was dropped, and its session id.
  std::pair<int, std::uint32_t> floodSlowReader(std::size_t offerBytes, NodeOutcome& r) {
    std::thread flooder;
    std::atomic<int> sent{0};
    std::uint32_t slowSid = 0;
    r = scenario("slowReader", [&](const std::string& line) {
      std::uint32_t sid = 0;
      if (std::sscanf(line.c_str(), "FLOOD %u", &sid) != 1) return;
      slowSid = sid;
      flooder = std::thread([this, sid, &sent, offerBytes] {
        // The offers fill the socket buffers first, then the queue.
        const proto::SDP big{"offer", std::string(offerBytes, 'x')};
        for (int i = 0; i < 4000; ++i) {
          auto removed = server_->engine().Removed();
          if (std::find(removed.begin(), removed.end(), sid) != removed.end()) return;
          server_->engine().SendSignal(sid, "rtc.offer", big);
          ++sent;
          if (i % 64 == 63) std::this_thread::sleep_for(5ms);
        }
      });
    });
    if (flooder.joinable()) flooder.join();
    return {sent.load(), slowSid};
  }

  std::unique_ptr<HubServer> server_;
};

TEST_F(HubE2E, ClientsSeeEachOtherAndTheirChannels) {
  start();
  auto r = scenario("channels");
  EXPECT_EQ(r.status, 0) << r.output;
  // Both sessions got a voice peer, and both were removed when they left.
  auto peers = server_->engine().NewPeers();
  auto removed = server_->engine().Removed();
  std::sort(peers.begin(), peers.end());
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers, removed);
}

TEST_F(HubE2E, ANewerLoginOfAnIdentityReplacesTheOlder) {
  start();
  auto r = scenario("replaced");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(server_->log().find("session replaced by a new login of the same identity"), std::string::npos)
      << server_->log();
}

TEST_F(HubE2E, BrowserOriginIsRefused) {
  start();
  auto r = scenario("origin");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(server_->log().find("reason=\"browser request (Origin header)\""), std::string::npos) << server_->log();
}

TEST_F(HubE2E, ProtocolViolationsClose) {
  start();
  for (const char* name : {"binary", "malformed", "refused", "oversizedHello"}) {
    auto r = scenario(name);
    EXPECT_EQ(r.status, 0) << name << ": " << r.output;
  }
  // Only the two clients that had logged in ever got a voice peer.
  EXPECT_EQ(server_->engine().NewPeers().size(), 2u) << server_->log();
}

// A payload nested deeper than a payload may be is that request's error only.
TEST_F(HubE2E, PayloadNestedTooDeepIsABadRequest) {
  start();
  auto r = scenario("deepPayload");
  EXPECT_EQ(r.status, 0) << r.output;
}

TEST_F(HubE2E, UnansweredHelloTimesOut) {
  start();
  auto r = scenario("helloTimeout");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(server_->log().find("reason=\"no hello received\""), std::string::npos) << server_->log();
  EXPECT_TRUE(server_->engine().NewPeers().empty());
}

TEST_F(HubE2E, SlowReaderIsDisconnectedOthersUnaffected) {
  // A long write limit: only the full queue may end the slow client here.
  HubServerOptions o;
  o.WriteTimeout = 120s;
  // Small offers fill the queue by count (512), large ones by bytes (16 MiB) long
  // before that.
  for (const std::size_t size : {std::size_t{16 * 1024}, std::size_t{1024 * 1024}}) {
    start(o);
    NodeOutcome r;
    const auto [sent, slowSid] = floodSlowReader(size, r);
    EXPECT_EQ(r.status, 0) << r.output;
    ASSERT_NE(slowSid, 0u) << r.output;
    if (size < 65536) {
      EXPECT_GT(sent, 512) << "more than the queue holds was offered";
    } else {
      EXPECT_LT(sent, 512) << "the byte budget ends a slow reader before the count does";
    }
    // Exactly one client was dropped for it: the one that stopped reading.
    const std::string log = server_->log();
    EXPECT_EQ(count(log, "outbound queue full, disconnecting slow client"), 1u) << log;
    EXPECT_NE(lineWith(log, "outbound queue full").find(" sid=" + std::to_string(slowSid) + " "), std::string::npos)
        << log;
    server_.reset();
  }
}

TEST_F(HubE2E, FileTokensNeedAFileService) {
  start();
  auto r = scenario("noFileService");
  EXPECT_EQ(r.status, 0) << r.output;
}

// Chat over the wire: each scenario on a fresh server (the chat limiters count per
// address, and every client here comes from 127.0.0.1), with the file service
// for attachments.
TEST_F(HubE2E, Chat) {
  for (const char* name : {"chatDelivery", "chatResend", "chatChanges", "chatHistory", "chatMentions",
                           "chatTyping", "chatRateLimit", "chatAttachments"}) {
    HubServerOptions o;
    o.Files = true;
    o.MaxUploadBytes = 64 * 1024;
    start(o);
    auto r = scenario(name);
    EXPECT_EQ(r.status, 0) << name << ": " << r.output;
    EXPECT_EQ(server_->log().find("level=ERROR"), std::string::npos) << name << ": " << server_->log();
    server_.reset();
  }
}

}  // namespace
}  // namespace vorlane::e2e
