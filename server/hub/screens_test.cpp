// Screen share bookkeeping against the recording engine, whose screen reports the
// tests fire by hand: who hears of a share and when, viewers and watch lists, the
// pending time-out, and the per-user limit.
#include <gtest/gtest.h>

#include "hub/testutil.hpp"

namespace vorlane::hub {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::Env;

// A hub with screen sharing switched on before the test's own tweak runs, so a tweak can set
// limits on top or override the switch. Each test builds its own, and share ids and the engine's
// records are therefore read against that test's requests alone.
struct ScreenEnv : Env {
  explicit ScreenEnv(std::function<void(Options&)> tweak = {})
      : Env(
            [tweak](Options& o) {
              o.Screen.Enabled = true;
              if (tweak) tweak(o);
            },
            {}, true) {}

  // Returns a client that has already logged in. The "screen1" feature is requested only when
  // screen is true, so passing false gives a session without the grant. Passing one identity to
  // two calls makes the second a new login of the same user.
  std::unique_ptr<Client> join(const std::string& nick, std::string ip, bool screen = true,
                               std::shared_ptr<testing::Identity> id = nullptr) {
    auto c = std::make_unique<Client>(*this, nick, std::move(ip), std::move(id));
    testing::HelloOptions hello;
    if (screen) hello.features = {"screen1"};
    c->mustLogin(hello);
    return c;
  }
  // Where the tests play the engine's part: calling ScreenLive or ScreenGone on it reports first
  // video or a lost share to the hub.
  std::shared_ptr<sfu::VideoEvents> events() { return videoEngine->Events(); }
};

// Within every limit the tests configure: its 4000 kbit/s fits under caps of both 5000 and 8000,
// so a refusal of it points at the share count and not at its values.
proto::ScreenPublish monitor(std::string name = "Monitor 1") {
  return proto::ScreenPublish{7, "monitor", std::move(name), 1920, 1080, 30, 4000};
}

// Throws on a refusal, because gtest's ASSERT macros cannot be used in a function that returns a
// value. The exception fails the test before it goes on with an id that was never handed out.
std::uint32_t publish(Client& c, const proto::ScreenPublish& req = monitor()) {
  auto r = c.request("screen.publish", req);
  if (r.T != "ok") throw std::runtime_error("publish refused: " + Client::errorOf(r).Message);
  proto::ScreenPublished p;
  proto::Decode(r, p);
  return p.ID;
}

std::vector<std::uint32_t> ids(const std::vector<proto::ScreenRef>& refs) {
  std::vector<std::uint32_t> out;
  for (const auto& r : refs) out.push_back(r.ID);
  return out;
}

TEST(Screens, ASessionWithoutTheGrantIsRefusedBeforeDecoding) {
  ScreenEnv env;
  auto plain = env.join("Plain", "192.0.2.1", false);
  EXPECT_TRUE(plain->welcome.Features.empty());
  EXPECT_FALSE(plain->welcome.Limits.Screen.has_value());
  // The body is a string where an object belongs. If the hub decoded before checking the grant,
  // the reply would complain about the body instead. The id 9 is what waitReply matches below.
  plain->sendRaw(R"({"t":"screen.publish","id":9,"d":"not an object"})");
  auto e = Client::errorOf(plain->waitReply(9));
  EXPECT_EQ(e.Code, "bad_request");
  EXPECT_EQ(e.Message, "screen sharing is not enabled for this session");
}

TEST(Screens, AShareIsAnnouncedOnlyOnceLive) {
  ScreenEnv env([](Options& o) { o.Screen.MaxKbps = 5000; });
  auto owner = env.join("Owner", "192.0.2.1");
  auto viewer = env.join("Viewer", "192.0.2.2");
  auto plain = env.join("Plain", "192.0.2.3", false);
  EXPECT_EQ(owner->welcome.Limits.Screen, (proto::ScreenLimits{16, 5000}));

  // The name holds a leading space, a newline with a tab, and a trailing zero-width space (the
  // three bytes e2 80 8b). It is announced as "Left screen": the inner run becomes one space and
  // both ends are trimmed.
  auto name = monitor(" Left\n\tscreen \xe2\x80\x8b");
  const std::uint32_t id = publish(*owner, name);
  // The engine learns of the share at publishing, before other clients do. The rate it gets is the
  // server's cap of 5000, not the 4000 the client announced.
  EXPECT_EQ(env.videoEngine->Screens().at(id), (std::pair<sfu::SessionID, std::int64_t>{owner->sid, 5000}));
  EXPECT_TRUE(viewer->events("screen.add").empty());

  // Puts five seconds between publishing and the first video, so the timestamp expected below can
  // match only one of those moments. This clock is moved separately from env.timers, which fires
  // the time-outs.
  env.clock.advance(5s);
  env.events()->ScreenLive(id);
  auto added = viewer->eventsAs<proto::ScreenSource>("screen.add");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0], (proto::ScreenSource{id, owner->sid, "monitor", "Left screen", 1920, 1080, 30, 0,
                                           1714564805000}));
  EXPECT_EQ(owner->events("screen.add").size(), 1u);
  EXPECT_TRUE(plain->events("screen.add").empty());
  env.events()->ScreenLive(id);  // reported once only
  EXPECT_EQ(viewer->events("screen.add").size(), 1u);

  // A later login sees the live share in its welcome; a session without the
  // grant does not.
  auto late = env.join("Late", "192.0.2.4");
  EXPECT_EQ(late->welcome.Screens, added);
  EXPECT_TRUE(env.join("Plain2", "192.0.2.5", false)->welcome.Screens.empty());

  // The pending time-out no longer applies to a live share.
  env.timers->Advance(60s);
  // Sixty seconds is twice the pending wait of 30, so a timer still armed would have removed the
  // share by now.
  EXPECT_TRUE(viewer->events("screen.remove").empty());
}

TEST(Screens, APendingShareWithoutVideoExpiresForItsOwnerAlone) {
  ScreenEnv env;
  auto owner = env.join("Owner", "192.0.2.1");
  auto other = env.join("Other", "192.0.2.2");
  const std::uint32_t id = publish(*owner);
  // The two steps bracket the limit: nothing happens at 29 seconds, and the share goes at 29 + 1 =
  // 30.
  env.timers->Advance(29s);
  EXPECT_TRUE(owner->events("screen.remove").empty());
  env.timers->Advance(1s);
  EXPECT_EQ(owner->eventsAs<proto::ScreenRef>("screen.remove"),
            (std::vector<proto::ScreenRef>{{id, "no_media"}}));
  // Others never got a "screen.add" for this share, so a removal would name an id they do not
  // know.
  EXPECT_TRUE(other->events("screen.remove").empty());
  EXPECT_EQ(env.videoEngine->RemovedScreens(), std::vector<std::uint32_t>{id});
  env.events()->ScreenLive(id);  // too late: the share is gone
  EXPECT_TRUE(other->events("screen.add").empty());
}

TEST(Screens, WatchingKeepsViewersAndWatchListsInStep) {
  ScreenEnv env;
  auto owner = env.join("Owner", "192.0.2.1");
  auto viewer = env.join("Viewer", "192.0.2.2");
  const std::uint32_t live = publish(*owner);
  const std::uint32_t pending = publish(*owner);
  env.events()->ScreenLive(live);
  // Lets events still on their way arrive before forget clears the records. Otherwise a late one
  // could be counted among the results of the watch request.
  env.settle();
  owner->forget();
  viewer->forget();

  // Of the five ids only the live one counts: its duplicate collapses, and the pending share, 0
  // and the unknown 999 are dropped without failing the request. The engine therefore gets one
  // call with one id.
  ASSERT_EQ(viewer->request("screen.watch", proto::ScreenWatch{{pending, live, live, 0, 999}}).T, "ok");
  auto calls = env.videoEngine->WatchCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].session, viewer->sid);
  EXPECT_EQ(calls[0].shares, std::vector<std::uint32_t>{live});
  auto updates = owner->eventsAs<proto::ScreenSource>("screen.update");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].Viewers, 1);
  EXPECT_EQ(viewer->events("screen.update").size(), 1u);
  EXPECT_EQ(owner->eventsAs<proto::ScreenViewers>("screen.viewers"),
            (std::vector<proto::ScreenViewers>{{live, {viewer->sid}}}));

  // The same list again changes nothing and says nothing.
  env.settle();
  owner->forget();
  ASSERT_EQ(viewer->request("screen.watch", proto::ScreenWatch{{live}}).T, "ok");
  EXPECT_EQ(env.videoEngine->WatchCalls().size(), 1u);
  EXPECT_TRUE(owner->events("screen.update").empty());

  // The owner stops: everybody hears it, the viewer's list shrinks, and no
  // update about the removed share follows.
  ASSERT_EQ(owner->request("screen.unpublish", proto::ScreenRef{live, "ignored"}).T, "ok");
  EXPECT_EQ(ids(viewer->eventsAs<proto::ScreenRef>("screen.remove")), std::vector<std::uint32_t>{live});
  // The reason a client puts in its request is not passed on; viewers get the hub's own "stopped".
  EXPECT_EQ(viewer->eventsAs<proto::ScreenRef>("screen.remove")[0].Reason, "stopped");
  calls = env.videoEngine->WatchCalls();
  // Removing a share also rewrites the list of whoever watched it. The viewer watched nothing
  // else, so the second engine call carries an empty list.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[1].shares.empty());
  EXPECT_TRUE(owner->events("screen.update").empty());
  EXPECT_EQ(Client::errorOf(owner->request("screen.unpublish", proto::ScreenRef{live, ""})).Message,
            "share not found");
}

TEST(Screens, SessionsThatLeaveTakeTheirSharesAndViewsAlong) {
  ScreenEnv env;
  auto owner = env.join("Owner", "192.0.2.1");
  auto viewer = env.join("Viewer", "192.0.2.2");
  auto third = env.join("Third", "192.0.2.3");
  const std::uint32_t a = publish(*owner);
  const std::uint32_t b = publish(*third);
  env.events()->ScreenLive(a);
  env.events()->ScreenLive(b);
  ASSERT_EQ(viewer->request("screen.watch", proto::ScreenWatch{{a, b}}).T, "ok");
  env.settle();
  third->forget();

  viewer->hangUp();
  // A hang-up is handled asynchronously, so the test waits for "user.leave". The viewer counts are
  // checked right after it, which requires the hub to send them no later than the leave.
  ASSERT_TRUE(env.pump([&] { return !third->events("user.leave").empty(); }));
  auto counts = third->eventsAs<proto::ScreenSource>("screen.update");
  ASSERT_EQ(counts.size(), 2u);
  // One update comes for each watched share. Counts are not negative, so a sum of 0 means both
  // fell from 1 to 0, whichever came first.
  EXPECT_EQ(counts[0].Viewers + counts[1].Viewers, 0);

  owner->hangUp();
  // The records were not cleared after the viewer left, so the owner's leave is the second one.
  ASSERT_TRUE(env.pump([&] { return third->events("user.leave").size() == 2; }));
  EXPECT_EQ(third->eventsAs<proto::ScreenRef>("screen.remove"),
            (std::vector<proto::ScreenRef>{{a, "left"}}));

  env.events()->ScreenGone(b);
  EXPECT_EQ(third->eventsAs<proto::ScreenRef>("screen.remove").back(),
            (proto::ScreenRef{b, "upstream_lost"}));
  // The engine is told to drop a share on both paths, even for b, whose loss it reported itself.
  EXPECT_EQ(env.videoEngine->RemovedScreens(), (std::vector<std::uint32_t>{a, b}));
}

TEST(Screens, PublishChecksAndThePerUserLimit) {
  ScreenEnv env([](Options& o) {
    o.Screen.MaxSourcesPerUser = 2;
    o.Screen.MaxKbps = 8000;
  });
  auto id = std::make_shared<testing::Identity>();
  auto first = env.join("Same", "192.0.2.1", true, id);
  struct Case {
    proto::ScreenPublish req;
    // Each row breaks a single rule, so the message shows which check refused it. The last row's
    // 9000 lies within the general range of 0..1000000 and fails only against the configured 8000.
    std::string want;
  } cases[] = {
      {{1, "tab", "", 800, 600, 30, 0}, R"(kind must be "monitor" or "window")"},
      {{1, "window", "", 1, 600, 30, 0}, "size must be 2..8192 pixels per side"},
      {{1, "window", "", 800, 600, 0, 0}, "frame rate must be 1..360"},
      {{1, "window", "", 800, 600, 30, -1}, "bitrate must be 0..1000000 kbit/s"},
      {{1, "window", "", 800, 600, 30, 9000}, "bitrate above the server limit of 8000 kbit/s"},
  };
  for (const auto& c : cases) {
    auto e = Client::errorOf(first->request("screen.publish", c.req));
    EXPECT_EQ(e.Code, "invalid");
    EXPECT_EQ(e.Message, c.want);
  }
  // Both succeed although five requests were refused before, so a refused request takes no place
  // in the limit of 2.
  const std::uint32_t a = publish(*first);
  const std::uint32_t b = publish(*first);
  auto full = Client::errorOf(first->request("screen.publish", monitor()));
  EXPECT_EQ(full.Message, "at most 2 shares at a time");
  EXPECT_EQ(env.videoEngine->Screens().size(), 2u);

  // A new login of the identity replaces the session, whose shares go with it.
  auto second = env.join("Same", "192.0.2.2", true, id);
  EXPECT_EQ(env.videoEngine->RemovedScreens(), (std::vector<std::uint32_t>{a, b}));
  // The limit counts shares by user, not by session. These two fit only because the replaced
  // session's shares are gone; publish would throw otherwise.
  publish(*second);
  publish(*second);
}

TEST(Screens, ResizesReachOthersOnlyForLiveSharesThatChanged) {
  ScreenEnv env;
  auto owner = env.join("Owner", "192.0.2.1");
  auto other = env.join("Other", "192.0.2.2");
  const std::uint32_t id = publish(*owner);
  ASSERT_EQ(owner->request("screen.resize", proto::ScreenResize{id, 1280, 720, 60}).T, "ok");
  env.events()->ScreenLive(id);
  EXPECT_EQ(other->eventsAs<proto::ScreenSource>("screen.add").at(0).W, 1280);  // pending resize kept
  // Repeating the current size is accepted, but with nothing changed no update goes out.
  ASSERT_EQ(owner->request("screen.resize", proto::ScreenResize{id, 1280, 720, 60}).T, "ok");
  EXPECT_TRUE(other->events("screen.update").empty());
  ASSERT_EQ(owner->request("screen.resize", proto::ScreenResize{id, 640, 480, 15}).T, "ok");
  auto updates = other->eventsAs<proto::ScreenSource>("screen.update");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].H, 480);
  // A session that does not own the share gets the same answer as for an id that does not exist.
  EXPECT_EQ(Client::errorOf(other->request("screen.resize", proto::ScreenResize{id, 640, 480, 15})).Message,
            "share not found");
}

TEST(Screens, VideoOffersReachTheEngineAndItsRefusalsTheClient) {
  ScreenEnv env;
  auto c = env.join("C", "192.0.2.1");
  auto r = c->request("video.up.offer", proto::VideoSDP{0, "offer", "v=0 offer"});
  ASSERT_EQ(r.T, "ok");
  proto::VideoSDP answer;
  proto::Decode(r, answer);
  EXPECT_EQ(answer, (proto::VideoSDP{0, "answer", "v=0 test answer"}));

  EXPECT_EQ(Client::errorOf(c->request("video.up.offer", proto::VideoSDP{0, "answer", "v=0"})).Message,
            "expected an SDP offer of at most 262144 bytes");
  // One byte over the limit: 262144 + 1. Wrong type and excess size share one message, as the
  // offer above shows for the type.
  EXPECT_EQ(Client::errorOf(c->request("video.down.answer",
                                       proto::VideoSDP{1, "answer", std::string(262145, 'x')}))
                .Message,
            "expected an SDP answer of at most 262144 bytes");

  // This engine error gets its own code, "restart", which tells the client to begin a new
  // connection. Other engine errors, like the one set next, come back as "invalid" with their text
  // unchanged.
  env.videoEngine->FailUpOffers(Error(sfu::ErrVideoUpDropped));
  auto dropped = Client::errorOf(c->request("video.up.offer", proto::VideoSDP{0, "offer", "v=0"}));
  EXPECT_EQ(dropped.Code, "restart");
  EXPECT_EQ(dropped.Message, "the server dropped this video connection; offer from a new one");
  env.videoEngine->FailUpOffers(fail("sfu: offer has no media section").error());
  auto bad = Client::errorOf(c->request("video.up.offer", proto::VideoSDP{0, "offer", "v=0"}));
  EXPECT_EQ(bad.Code, "invalid");
  EXPECT_EQ(bad.Message, "sfu: offer has no media section");
}

}  // namespace
}  // namespace vorlane::hub
