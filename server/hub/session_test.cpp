// The life of a connection: admission, login, the request loop, the bounded send
// queue, close codes, clean-up with "user.leave", and shutdown.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include "hub/testutil.hpp"

namespace vorlane::hub {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::Env;

// Alice is online before Bob connects, so she sees his join and his leave as events, while he
// learns of her only through the user list in his welcome.
TEST(Session, TwoClientsSeeEachOtherJoinAndLeave) {
  Env env;
  Client alice(env, "Alice");
  auto w1 = alice.mustLogin();
  EXPECT_EQ(w1.Users.size(), 1u);
  EXPECT_EQ(w1.UID, alice.id->uid());
  EXPECT_EQ(w1.Role, "user");
  EXPECT_EQ(w1.Server.Name, "Test Server");
  EXPECT_EQ(w1.Server.Software, "vorlane-server");
  ASSERT_EQ(w1.Channels.size(), 1u);
  EXPECT_TRUE(w1.Channels[0].Default);
  EXPECT_EQ(w1.Limits.MaxChatLen, 4000);
  EXPECT_EQ(alice.conn->readLimit(), ReadLimit);
  alice.waitFor("rtc.offer");  // her peer is made before Bob's (the order is checked below)

  Client bob(env, "Bob");
  auto w2 = bob.mustLogin();
  ASSERT_EQ(w2.Users.size(), 2u);
  // The list is ordered by session id, so Bob, who logged in second, must be at index 1.
  EXPECT_LT(w2.Users[0].Session, w2.Users[1].Session);
  EXPECT_EQ(w2.Users[1].Nick, "Bob");

  auto joins = alice.eventsAs<proto::User>("user.join");
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0].Session, bob.sid);
  EXPECT_EQ(joins[0].Channel, w1.Server.DefaultChannel);
  // events() first lets the io_context run idle, so an event still on its way would be seen here
  // and fail the check.
  EXPECT_TRUE(bob.events("user.join").empty());  // not told about itself

  // Both got their voice peer with its first offer.
  bob.waitFor("rtc.offer");
  EXPECT_EQ(env.engine->NewPeers(), (std::vector<std::uint32_t>{alice.sid, bob.sid}));

  // Hanging up sends no close frame and gives no reason, yet the others must still be told
  // "disconnect".
  bob.hangUp();
  alice.waitFor("user.leave");
  auto leaves = alice.eventsAs<proto::UserLeave>("user.leave");
  ASSERT_EQ(leaves.size(), 1u);
  EXPECT_EQ(leaves[0].Session, bob.sid);
  EXPECT_EQ(leaves[0].Reason, "disconnect");
  // The engine may drop the peer after user.leave has gone out, so the test pumps until it happens
  // instead of checking at once.
  ASSERT_TRUE(env.pump([&] { return env.engine->Removed().size() == 1; }));
  EXPECT_EQ(env.engine->Removed()[0], bob.sid);

  // The identity remembers the nickname it left with.
  ASSERT_TRUE(env.pump([&] {
    auto id = env.store->Identity(store::Ctx::Background(), bob.id->uid());
    return id && id->LastNick == "Bob";
  }));
  EXPECT_EQ(env.hub->Info().Users, 1);
}

// Each case gets a fresh hub and a watcher, because the offending client is closed and only
// somebody else can receive its user.leave.
TEST(Session, ProtocolViolationsCloseWithTheirCodes) {
  struct Case {
    std::string name;
    std::string frame;
    FrameKind kind;
    std::string reason;
  };
  const Case cases[] = {
      {"binary", "{\"t\":\"ping\",\"id\":2}", FrameKind::binary, "text frames only"},
      {"no type", "{\"id\":2,\"d\":{}}", FrameKind::text, "malformed envelope"},
      {"not json", "ping", FrameKind::text, "malformed envelope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    Client watcher(env, "Watcher");
    watcher.mustLogin();
    Client bad(env, "Bad");
    bad.mustLogin();
    // sendRaw skips proto::Encode, which is how a frame without a type, or one that isn't JSON,
    // gets to the hub.
    bad.sendRaw(c.frame, c.kind);
    ASSERT_TRUE(bad.waitEnded());
    EXPECT_TRUE(bad.conn->closeSent);
    EXPECT_EQ(bad.conn->closeCode, 1003);
    EXPECT_EQ(bad.conn->closeReason, c.reason);
    auto leave = watcher.waitFor("user.leave");
    proto::UserLeave ul;
    ASSERT_TRUE(proto::Decode(leave, ul));
    // The close code and its reason go to the offender alone; the others see an ordinary
    // "disconnect".
    EXPECT_EQ(ul.Reason, "disconnect");
  }
}

TEST(Session, SlowClientIsDisconnectedWhenItsQueueIsFull) {
  Env env;
  Client watcher(env, "Watcher");
  watcher.mustLogin();
  Client slow(env, "Slow");
  slow.mustLogin();
  slow.waitFor("rtc.offer");
  // From here FakeConn::write waits on its gate, so nothing more leaves the queue. The first offer
  // has already arrived, which keeps login traffic out of the count below.
  slow.conn->stalled = true;
  // One message is taken by the stuck write; 512 more fill the queue.
  env.engine->SendSignal(slow.sid, "rtc.offer", proto::SDP{"offer", "x"});
  // The writer must take this message off the queue before the loop starts. Otherwise it would
  // still occupy a place, and the loop's last message would be one too many.
  env.settle();
  for (int i = 0; i < 512; ++i) {
    env.engine->SendSignal(slow.sid, "rtc.offer", proto::SDP{"offer", "x"});
  }
  env.settle();
  EXPECT_FALSE(slow.conn->aborted.load()) << "512 queued messages must still fit";
  // This is message 514 since the stall: 1 in the stuck write, 512 queued, and this one finds no
  // room.
  env.engine->SendSignal(slow.sid, "rtc.offer", proto::SDP{"offer", "x"});
  ASSERT_TRUE(slow.waitEnded());
  EXPECT_FALSE(slow.conn->closeSent);  // closed at once, no close frame
  auto leave = watcher.waitFor("user.leave");
  proto::UserLeave ul;
  ASSERT_TRUE(proto::Decode(leave, ul));
  EXPECT_EQ(ul.Session, slow.sid);
  EXPECT_EQ(ul.Reason, "timeout");
  // The watcher is unaffected.
  auto pong = watcher.request("ping", proto::Ping{1});
  EXPECT_EQ(pong.T, "ok");
}

TEST(Session, AGracefulCloseOfASlowReaderHasOneDeadline) {
  Env env;
  // Both clients share this key pair and therefore one UID, which is what makes the second login
  // replace the first.
  auto id = std::make_shared<testing::Identity>();
  Client slow(env, "Slow", "192.0.2.20", id);
  slow.mustLogin();
  slow.waitFor("rtc.offer");
  slow.conn->stalled = true;
  for (int i = 0; i < 100; ++i) env.engine->SendSignal(slow.sid, "rtc.offer", proto::SDP{"offer", "x"});
  env.settle();
  // A newer login replaces it: a graceful close with 100 messages still queued.
  Client again(env, "Slow", "192.0.2.21", id);
  // The login succeeds while the old connection is still stuck, so a newcomer doesn't wait for its
  // predecessor to drain.
  again.mustLogin();
  env.settle();
  // ended() turns true only on an abort or a sent close frame, so the old connection is still
  // trying to empty its queue here.
  EXPECT_FALSE(slow.conn->ended());
  env.timers->Advance(std::chrono::seconds(5));
  ASSERT_TRUE(slow.waitEnded());
  EXPECT_FALSE(slow.conn->closeSent);  // the deadline closed it at once
}

TEST(Session, MissingPongDisconnects) {
  // The test never advances the manual clock, so the ping interval has to be short enough to pass
  // in real time.
  Env env([](Options& o) { o.PingInterval = 1ms; });
  Client watcher(env, "Watcher");
  watcher.mustLogin();
  Client quiet(env, "Quiet");
  quiet.mustLogin();
  // Only this connection fails its pings; the watcher's still succeed, so it stays online to
  // receive the leave.
  quiet.conn->failPing = true;
  ASSERT_TRUE(quiet.waitEnded());
  auto leave = watcher.waitFor("user.leave");
  proto::UserLeave ul;
  ASSERT_TRUE(proto::Decode(leave, ul));
  EXPECT_EQ(ul.Reason, "timeout");
}

TEST(Session, HelloTimeoutAndOversizedHello) {
  Env env;
  auto silent = env.connect();
  // A manual timer's due time is counted from the clock at the moment it is set, so the connection
  // must be under way before the clock moves.
  ASSERT_TRUE(env.pump([&] { return !silent->out.empty(); }));  // server.hello
  env.timers->Advance(4999ms);
  env.settle();
  EXPECT_FALSE(silent->ended());
  // 4999 ms + 1 ms reaches exactly 5 s, so the limit is tested from both sides.
  env.timers->Advance(1ms);
  ASSERT_TRUE(env.pump([&] { return silent->ended(); }));
  EXPECT_FALSE(silent->closeSent);  // no close frame

  auto big = env.connect();
  ASSERT_TRUE(env.pump([&] { return !big->out.empty(); }));
  EXPECT_EQ(big->readLimit(), LoginReadLimit);
  // One byte over the limit makes FakeConn::read fail. That alone doesn't count as ended, so the
  // wait below also proves that the hub reacted to the failed read.
  big->push(std::string(LoginReadLimit + 1, 'x'));
  ASSERT_TRUE(env.pump([&] { return big->ended(); }));
  // Both handshakes are counted out again.
  ASSERT_TRUE(env.pump([&] {
    std::lock_guard lock(env.core().mu_);
    return env.core().pending_ == 0;
  }));
}

TEST(Session, AdmissionLimitsHandshakesAndConnectionsPerAddress) {
  Env env;
  std::vector<std::shared_ptr<testing::FakeConn>> waiting;
  for (int i = 0; i < 8; ++i) waiting.push_back(env.connect("198.51.100.7"));
  // -1 is no HTTP status, so any other value means that Serve has returned.
  auto ninth = std::make_shared<int>(-1);
  env.connect("198.51.100.7", ninth);
  ASSERT_TRUE(env.pump([&] { return *ninth != -1; }));
  EXPECT_EQ(*ninth, 429);
  // Another address is not affected.
  auto other = std::make_shared<int>(-1);
  auto otherConn = env.connect("198.51.100.8", other);
  ASSERT_TRUE(env.pump([&] { return !otherConn->out.empty(); }));
  EXPECT_EQ(*other, -1);  // still being served
  for (auto& c : waiting) c->hangUp();
  otherConn->hangUp();
  // Equal counters mean that every Serve coroutine has finished, so no handshake from the first
  // half is still running in the second.
  ASSERT_TRUE(env.pump([&] { return env.served_ == env.spawned_; }));

  // MaxConnsPerIP 8 logged in plus 4 in handshake are admitted; the 13th is not.
  std::vector<std::unique_ptr<Client>> users;
  for (int i = 0; i < 8; ++i) {
    users.push_back(std::make_unique<Client>(env, "user" + std::to_string(i), "203.0.113.9"));
    users.back()->mustLogin();
  }
  // These never send a hello and so stay in their handshake: 8 + 4 = 12 connections from one
  // address.
  for (int i = 0; i < 4; ++i) waiting.push_back(env.connect("203.0.113.9"));
  auto thirteenth = std::make_shared<int>(-1);
  env.connect("203.0.113.9", thirteenth);
  ASSERT_TRUE(env.pump([&] { return *thirteenth != -1; }));
  EXPECT_EQ(*thirteenth, 429);
}

TEST(Session, BrowserRequestsAreRefusedBeforeCounting) {
  Env env;
  httpd::Headers h;
  h.set("Origin", "https://evil.example");
  auto req = httpd::Request::make("GET", "/ws", h, "", "192.0.2.50");
  std::optional<httpd::Response> resp;
  // Env::connect calls Serve directly and would bypass the check of the HTTP headers, so ServeHTTP
  // is started here.
  asio::co_spawn(env.ioc, env.hub->ServeHTTP(req),
                 [&](std::exception_ptr, httpd::Response r) { resp = std::move(r); });
  ASSERT_TRUE(env.pump([&] { return resp.has_value(); }));
  EXPECT_EQ(resp->status, 403);
  EXPECT_EQ(resp->body, "this endpoint is for the vorlane client only\n");
  // The lock is declared after env and is therefore released before Env's destructor takes the hub
  // down.
  std::lock_guard lock(env.core().mu_);
  EXPECT_TRUE(env.core().connsPerIP_.empty());
}

TEST(Session, ShutdownWarnsLoggedInClientsAndClosesEverybody) {
  Env env;
  Client alice(env, "Alice");
  alice.mustLogin();
  alice.waitFor("rtc.offer");
  auto greeting = env.connect("192.0.2.77");  // still in its handshake
  ASSERT_TRUE(env.pump([&] { return !greeting->out.empty(); }));
  // Dropping the login traffic leaves only what the shutdown sends in received().
  alice.forget();

  std::optional<Result<void>> done;
  asio::co_spawn(env.ioc, env.hub->Shutdown(10s),
                 [&](std::exception_ptr, Result<void> r) { done = std::move(r); });
  ASSERT_TRUE(env.pump([&] { return done.has_value(); }));
  EXPECT_TRUE(done->has_value());

  auto got = alice.received();
  ASSERT_FALSE(got.empty());
  // FakeConn refuses writes once a close frame was sent, so finding the notice here proves that it
  // went out before the close.
  EXPECT_EQ(got.back().T, "notice");
  proto::Notice n;
  ASSERT_TRUE(proto::Decode(got.back(), n));
  EXPECT_EQ(n.Level, "warn");
  EXPECT_EQ(n.Text, "Server is shutting down.");
  EXPECT_EQ(alice.conn->closeCode, 1001);
  EXPECT_EQ(alice.conn->closeReason, "server shutdown");
  EXPECT_EQ(greeting->out.size(), 1u);  // only server.hello, no notice
  EXPECT_EQ(greeting->closeCode, 1001);

  auto late = std::make_shared<int>(-1);
  env.connect("192.0.2.78", late);
  ASSERT_TRUE(env.pump([&] { return *late != -1; }));
  EXPECT_EQ(*late, 503);
}

TEST(Session, SessionIdsWrapToOne) {
  Env env;
  {
    std::lock_guard lock(env.core().mu_);
    // The first login gets the number after this one, the largest 32-bit value. The next would be
    // 0, which is skipped, so Bob's place in the sequence is 1.
    env.core().nextSID_ = 4294967294u;
  }
  Client a(env, "A");
  a.mustLogin();
  Client b(env, "B");
  b.mustLogin();
  Client c(env, "C");
  c.mustLogin();
  EXPECT_EQ(a.sid, 4294967295u);
  EXPECT_EQ(b.sid, 1u);
  EXPECT_EQ(c.sid, 2u);
}

TEST(Session, ClientAddresses) {
  EXPECT_EQ(clientAddress("192.0.2.1"), "192.0.2.1");
  EXPECT_EQ(clientAddress("::ffff:192.0.2.1"), "192.0.2.1");
  // A bare IPv6 address has colons of its own, and its last group must not be cut off as a port.
  EXPECT_EQ(clientAddress("2001:db8::1"), "2001:db8::1");
  EXPECT_EQ(clientAddress("192.0.2.1:4000"), "192.0.2.1");
  EXPECT_EQ(clientAddress("[2001:db8::1]:4000"), "2001:db8::1");
  EXPECT_EQ(clientAddress("[weird]:1"), "weird");
}

}  // namespace
}  // namespace vorlane::hub
