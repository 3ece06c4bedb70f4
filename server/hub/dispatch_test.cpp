// Request dispatch: the general rate limit with its retry hint, the flood rule,
// unknown and repeated types, and "ping".
#include <gtest/gtest.h>

#include "hub/testutil.hpp"

namespace vorlane::hub {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::Env;

TEST(Dispatch, BurstOfFortyThenRateLimitedWithRetryHint) {
  Env env;
  Client cl(env, "A");
  cl.mustLogin();
  for (int i = 0; i < 40; ++i) ASSERT_EQ(cl.request("ping", proto::Ping{i}).T, "ok") << i;
  auto refused = Client::errorOf(cl.request("ping", proto::Ping{41}));
  EXPECT_EQ(refused.Code, "rate_limited");
  EXPECT_EQ(refused.Message, "slow down");
  EXPECT_EQ(refused.RetryAfterMs, 50);
  // Typing notices share the limit and are answered the same way.
  EXPECT_EQ(Client::errorOf(cl.request("chat.typing")).Code, "rate_limited");
  env.clock.advance(50ms);
  EXPECT_EQ(cl.request("chat.typing").T, "ok");

  // Without an id a refused request gets no reply at all.
  cl.forget();
  cl.sendRaw(R"({"t":"ping","d":{"ts":1}})");
  cl.sendRaw(R"({"t":"ping","id":77,"d":{"ts":1}})");
  cl.waitReply(77);
  EXPECT_EQ(cl.received().size(), 1u);
}

TEST(Dispatch, AWallClockSteppedBackFreezesNoLimit) {
  Env env;
  Client cl(env, "A");
  cl.mustLogin();
  for (int i = 0; i < 40; ++i) ASSERT_EQ(cl.request("ping", proto::Ping{i}).T, "ok") << i;
  ASSERT_EQ(Client::errorOf(cl.request("ping", proto::Ping{40})).Code, "rate_limited");
  // Time sync moves the wall clock an hour back; 50 ms pass meanwhile.
  env.clock.stepWall(-1h);
  env.clock.advance(50ms);
  EXPECT_EQ(cl.request("ping", proto::Ping{41}).T, "ok");
}

TEST(Dispatch, FloodingClientsAreDisconnected) {
  const std::string ping = R"({"t":"ping","d":{"ts":1}})";
  Env env;
  Client flood(env, "Flood");
  flood.mustLogin();
  for (int i = 0; i < 40 + 201; ++i) flood.sendRaw(ping);  // 40 pass, 201 refused
  ASSERT_TRUE(flood.waitEnded());
  EXPECT_EQ(flood.conn->closeCode, 1008);
  EXPECT_EQ(flood.conn->closeReason, "rate limit exceeded");

  // One allowed request in between resets the count.
  Client careful(env, "Careful", "192.0.2.60");
  careful.mustLogin();
  for (int i = 0; i < 40 + 200; ++i) careful.sendRaw(ping);
  env.settle();
  env.clock.advance(50ms);
  careful.sendRaw(ping);
  for (int i = 0; i < 200; ++i) careful.sendRaw(ping);
  env.settle();
  EXPECT_FALSE(careful.conn->ended());
}

TEST(Dispatch, UnknownTypesAndHelloAfterLogin) {
  Env env;
  Client cl(env, "A");
  cl.mustLogin();
  auto hello = Client::errorOf(cl.request("hello", proto::Hello{}));
  EXPECT_EQ(hello.Code, "bad_request");
  EXPECT_EQ(hello.Message, "already authenticated");
  auto caps = Client::errorOf(cl.request("CHAT.SEND"));
  EXPECT_EQ(caps.Code, "bad_request");
  EXPECT_EQ(caps.Message, "unknown message type CHAT.SEND");
  const std::string longType(100, 'x');
  auto longOne = Client::errorOf(cl.request(longType));
  EXPECT_EQ(longOne.Message, "unknown message type " + std::string(32, 'x'));
  // Screen requests without the grant are refused before their payload is read.
  for (const char* type : {"screen.publish", "screen.resize", "screen.unpublish", "screen.watch",
                           "video.up.offer", "video.down.answer"}) {
    auto e = Client::errorOf(cl.request(type, std::string("not even an object")));
    EXPECT_EQ(e.Code, "bad_request") << type;
    EXPECT_EQ(e.Message, "screen sharing is not enabled for this session") << type;
  }
}

TEST(Dispatch, PingEchoesTheClientClock) {
  Env env;
  Client cl(env, "A");
  cl.mustLogin();
  auto r = cl.request("ping", proto::Ping{42});
  proto::Pong pong;
  ASSERT_TRUE(proto::Decode(r, pong));
  EXPECT_EQ(pong.TS, 42);
  EXPECT_EQ(pong.ServerTS,
            std::chrono::duration_cast<std::chrono::milliseconds>(env.clock.now().time_since_epoch())
                .count());
  auto bad = Client::errorOf(cl.request("ping", std::string("nope")));
  EXPECT_EQ(bad.Code, "bad_request");
}

// A payload nested deeper than a payload may be is answered like any payload that
// does not decode; the connection stays.
TEST(Dispatch, PayloadNestedTooDeepIsABadRequest) {
  Env env;
  Client cl(env, "A");
  cl.mustLogin();
  cl.sendRaw(R"({"t":"ping","id":900,"d":{"ts":1,"x":)" + std::string(40, '[') + std::string(40, ']') + "}}");
  auto deep = Client::errorOf(cl.waitReply(900));
  EXPECT_EQ(deep.Code, "bad_request");
  EXPECT_TRUE(deep.Message.starts_with("proto: decode ping: invalid JSON: ")) << deep.Message;
  proto::Pong pong;
  ASSERT_TRUE(proto::Decode(cl.request("ping", proto::Ping{7}), pong));
  EXPECT_EQ(pong.TS, 7);
}

}  // namespace
}  // namespace vorlane::hub

namespace vorlane::hub {
namespace {

// The operators' counters move with requests, error replies and logins; a type
// no handler knows counts as "other" and adds no series of its own.
TEST(Dispatch, CountersForOperators) {
  metrics::Registry reg;
  Env env([&](Options& o) { o.Metrics = &reg; });
  Client cl(env, "A");
  cl.mustLogin();
  ASSERT_EQ(cl.request("ping", proto::Ping{1}).T, "ok");
  ASSERT_EQ(cl.request("ping", proto::Ping{2}).T, "ok");
  ASSERT_EQ(Client::errorOf(cl.request("no.such.type")).Code, "bad_request");
  Client bad(env, "B", "192.0.2.11");
  ASSERT_EQ(Client::errorOf(bad.login({.badSignature = true})).Code, "auth_failed");

  const std::string page = reg.render();
  for (const char* line : {"vorlane_requests_total{type=\"ping\"} 2",
                           "vorlane_requests_total{type=\"other\"} 1",
                           "vorlane_request_errors_total{code=\"bad_request\"} 1",
                           "vorlane_logins_total{result=\"ok\"} 1",
                           "vorlane_logins_total{result=\"auth_failed\"} 1",
                           "vorlane_slow_clients_dropped_total 0"}) {
    EXPECT_NE(page.find(line), std::string::npos) << line << "\n" << page;
  }
  EXPECT_EQ(page.find("no.such.type"), std::string::npos);
  EXPECT_NE(page.find("vorlane_rate_limited_total{limiter=\"requests\"} 0"), std::string::npos) << page;
  // A logged-in connection is admitted and past its handshake.
  EXPECT_NE(page.find("vorlane_hub_connections{state=\"admitted\"} "), std::string::npos) << page;
  EXPECT_EQ(page.find("vorlane_hub_connections{state=\"admitted\"} 0"), std::string::npos) << page;

  // Past the burst, refusals count under the limiter's own name.
  int refused = 0;
  for (int i = 0; i < 50 && refused == 0; ++i) {
    const auto reply = cl.request("ping", proto::Ping{i});
    if (reply.T != "ok") refused += Client::errorOf(reply).Code == "rate_limited";
  }
  ASSERT_EQ(refused, 1);
  EXPECT_NE(reg.render().find("vorlane_rate_limited_total{limiter=\"requests\"} 1\n"), std::string::npos);
}

}  // namespace
}  // namespace vorlane::hub
