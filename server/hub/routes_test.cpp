// Who hears whom, as handed to the engine: channel membership, mute and deaf,
// no-voice channels, whisper lists and the echo test; and "self.update".
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "hub/testutil.hpp"

namespace vorlane::hub {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::Env;
using Ids = std::vector<std::uint32_t>;
using Listeners = sfu::ListenerList;

// Logs in a client of its own store identity. n becomes the end of its address, so the clients of
// one test are given different numbers.
std::unique_ptr<Client> user(Env& env, const std::string& nick, int n,
                             testing::HelloOptions o = {}, const std::string& role = "user") {
  auto c = std::make_unique<Client>(env, nick, "192.0.2." + std::to_string(n));
  // A role other than the default is written before mustLogin, so it is already in the store when
  // the session begins.
  if (role != "user") {
    EXPECT_TRUE(env.store->SetRole(store::Ctx::Background(), c->id->uid(), role));
  }
  c->mustLogin(o);
  return c;
}

// Settles the environment before it reads what the engine was last handed, so callers need not do
// so after a request. Missing routes fail the test but still yield an empty Routes: ASSERT_TRUE
// cannot be used in a function that returns a value.
sfu::Routes routesOf(Env& env, std::uint32_t sid) {
  env.settle();
  auto r = env.engine->RoutesOf(sid);
  EXPECT_TRUE(r.has_value()) << "no routes for " << sid;
  return r.value_or(sfu::Routes{});
}

// What routesForLocked gives a speaker nobody hears: it returns before filling the channel list
// and the whispers, so Blocked is the one field set.
sfu::Routes blocked() {
  sfu::Routes r;
  r.Blocked = true;
  return r;
}

// Being deaf takes a session out of the listeners but not out of the speakers: C is missing from
// the list, yet is handed that same list as its own route.
TEST(Routes, ChannelMembersHearEachOtherButNotTheDeaf) {
  Env env;
  auto a = user(env, "A", 1);
  auto b = user(env, "B", 2);
  auto c = user(env, "C", 3, {.deaf = true});
  // One shared list of the channel's listeners; the engine skips each speaker in it.
  EXPECT_EQ(routesOf(env, a->sid).Channel, (Listeners{a->sid, b->sid}));
  // sameAs asks for more than equal ids: both speakers must hold the one list kept for the
  // channel.
  EXPECT_TRUE(routesOf(env, b->sid).Channel.sameAs(routesOf(env, a->sid).Channel));
  EXPECT_EQ(routesOf(env, c->sid).Channel, (Listeners{a->sid, b->sid}));  // deaf, yet heard
  EXPECT_EQ(env.engine->DeafOf(c->sid), true);
  EXPECT_FALSE(env.engine->DeafOf(a->sid).has_value());  // never told: false is the default

  // Moving apart changes both sides.
  proto::ChannelSpec room;
  room.Name = "Room";
  // Join moves the creator into the new room, so this one request changes the listeners of two
  // channels.
  room.Join = true;
  auto admin = user(env, "Admin", 4, {}, "admin");
  ASSERT_EQ(admin->request("ch.create", room).T, "ok");
  // The list includes the speaker, so somebody alone in a room has a list of one id, not an empty
  // one.
  EXPECT_EQ(routesOf(env, admin->sid).Channel, Listeners{admin->sid});
  EXPECT_EQ(routesOf(env, a->sid).Channel, (Listeners{a->sid, b->sid}));
}

// Walks one session through muted, muted with echo, and echo alone, because the two flags meet in
// one branch of routesForLocked: there Blocked is the opposite of the echo flag.
TEST(Routes, MuteEchoAndServerMute) {
  Env env;
  auto a = user(env, "A", 1);
  auto b = user(env, "B", 2);
  ASSERT_EQ(a->request("self.update", proto::SelfUpdate{.Muted = true}).T, "ok");
  EXPECT_EQ(routesOf(env, a->sid), blocked());
  ASSERT_EQ(a->request("echo.test", proto::EchoTest{true}).T, "ok");
  // Muted with the echo test on, the routes carry Echo alone. Blocked is false, but the early
  // return still leaves the channel list empty, so no one else hears A.
  sfu::Routes echoOnly;
  echoOnly.Echo = true;
  EXPECT_EQ(routesOf(env, a->sid), echoOnly);
  ASSERT_EQ(a->request("self.update", proto::SelfUpdate{.Muted = false}).T, "ok");
  // Unmuted with the echo test still on, A gets the full route: its echo and the channel's
  // listeners together.
  auto r = routesOf(env, a->sid);
  EXPECT_TRUE(r.Echo);
  EXPECT_FALSE(r.Blocked);
  EXPECT_EQ(r.Channel, (Listeners{a->sid, b->sid}));

  {
    // The flag is set directly on the session, so the routes must be recomputed by hand for the
    // engine to hear of it. Both steps need mu_, and the scope releases it before routesOf settles
    // the environment.
    std::lock_guard lock(env.core().mu_);
    env.core().sessions_.at(b->sid)->user.ServerMuted = true;
    env.core().recomputeRoutesLocked();
  }
  EXPECT_EQ(routesOf(env, b->sid), blocked());
}

// Two ways of changing nothing are tried first, then one real change, then a leave, each counted
// from a cleared call log.
TEST(Routes, OnlyChangesReachTheEngine) {
  Env env;
  auto a = user(env, "A", 1);
  auto b = user(env, "B", 2);
  env.settle();
  // Drops the calls made by the two logins, which would otherwise be counted below.
  env.engine->ClearCalls();
  // The echo test is off already, so the handler returns without recomputing.
  ASSERT_EQ(a->request("echo.test", proto::EchoTest{false}).T, "ok");
  // This one does recompute, but an empty list 3 gives the routes already published, and the
  // comparison in recomputeRoutesLocked holds the call back.
  ASSERT_EQ(a->request("whisper.set", proto::WhisperSet{3, {}, {}, false}).T, "ok");
  env.settle();
  EXPECT_TRUE(env.engine->RouteCalls().empty());
  ASSERT_EQ(a->request("echo.test", proto::EchoTest{true}).T, "ok");
  env.settle();
  auto calls = env.engine->RouteCalls();
  // B's routes do not depend on A's echo flag, so a single call is expected although both sessions
  // are recomputed.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].session, a->sid);

  // A leaving session is blocked and deafened, the others lose it as listener.
  env.engine->ClearCalls();
  b->hangUp();
  // A hang-up has no reply to wait for, so the user count tells when the hub has handled it.
  ASSERT_TRUE(env.pump([&] { return env.hub->Info().Users == 1; }));
  env.settle();
  calls = env.engine->RouteCalls();
  // The first two calls are pinned in order: the leaver is blocked before the one who stays gets
  // the shorter list. Further calls are tolerated.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].session, b->sid);
  EXPECT_EQ(calls[0].routes, blocked());
  EXPECT_EQ(calls[1].session, a->sid);
  EXPECT_EQ(calls[1].routes.Channel, Listeners{a->sid});
  auto deaf = env.engine->DeafCalls();
  // A was not deaf before and is not now, so the one deaf call concerns B.
  ASSERT_EQ(deaf.size(), 1u);
  EXPECT_EQ(deaf[0].session, b->sid);
  EXPECT_TRUE(deaf[0].deaf);
}

// The sessions handed new routes since the last ClearCalls, each once.
std::set<std::uint32_t> rerouted(Env& env) {
  env.settle();
  std::set<std::uint32_t> out;
  for (const auto& c : env.engine->RouteCalls()) out.insert(c.session);
  return out;
}

// A change reaches the speakers of the channels it touches, and a channel whose
// listeners did not change keeps its very list (so its speakers' routes compare
// equal without walking it).
TEST(Routes, ChangesReachOnlyTheChannelsTheyTouch) {
  Env env;
  auto admin = user(env, "Admin", 1, {}, "admin");
  proto::ChannelSpec roomRequest;
  roomRequest.Name = "Room";
  // The request does not ask to join, so the admin stays in the default channel and the room
  // starts without members.
  roomRequest.Permanent = true;
  proto::Channel room;
  ASSERT_TRUE(proto::Decode(admin->request("ch.create", roomRequest), room));
  auto a = user(env, "A", 2);
  auto c = user(env, "C", 3);
  auto d = user(env, "D", 4);
  ASSERT_EQ(c->request("ch.join", proto::JoinChannel{room.ID, ""}).T, "ok");
  ASSERT_EQ(d->request("ch.join", proto::JoinChannel{room.ID, ""}).T, "ok");
  env.settle();
  // Kept as the reference for the sameAs checks below, which ask whether the hub still holds this
  // very list.
  const Listeners roomList = routesOf(env, c->sid).Channel;
  ASSERT_EQ(roomList, (Listeners{c->sid, d->sid}));
  // The admin stays in the default channel for the whole test, so its session gives that channel's
  // id. The lambda confines the lock to the lookup.
  const std::uint64_t lobby = [&] {
    std::lock_guard lock(env.core().mu_);
    return env.core().sessions_.at(admin->sid)->user.Channel;
  }();

  env.engine->ClearCalls();
  auto e = user(env, "E", 5);  // joins the default channel
  // The newcomer changes the default channel's list for the admin, A and itself. C and D sit in
  // the room and must not appear.
  EXPECT_EQ(rerouted(env), (std::set<std::uint32_t>{admin->sid, a->sid, e->sid}));
  EXPECT_EQ(routesOf(env, admin->sid).Channel, (Listeners{admin->sid, a->sid, e->sid}));
  EXPECT_TRUE(routesOf(env, e->sid).Channel.sameAs(routesOf(env, a->sid).Channel));
  {
    std::lock_guard lock(env.core().mu_);
    EXPECT_TRUE(env.core().listeners_.at(room.ID).sameAs(roomList));
  }

  // One row: an action, the exact set of sessions that must be handed new routes, and the
  // listeners of both channels afterwards. The rows build on each other, so their order matters.
  struct Step {
    const char* name;
    std::function<void()> act;
    std::set<std::uint32_t> rerouted;
    Listeners lobby;  // the default channel's listeners afterwards
    Listeners room;
  };
  // A stays muted from the first row on. Its routes are then blocked whatever its channel's list
  // holds, which is why it is missing from the later sets though it still sits in the default
  // channel. A session that goes deaf is rerouted itself, because its own route is the list it has
  // just left.
  const Step steps[] = {
      {"a mute changes the speaker's routes only",
       [&] { ASSERT_EQ(a->request("self.update", proto::SelfUpdate{.Muted = true}).T, "ok"); },
       {a->sid}, {admin->sid, a->sid, e->sid}, {c->sid, d->sid}},
      {"deafened, a listener leaves its channel's list",
       [&] { ASSERT_EQ(e->request("self.update", proto::SelfUpdate{.Deaf = true}).T, "ok"); },
       {admin->sid, e->sid}, {admin->sid, a->sid}, {c->sid, d->sid}},
      {"undeafened, it is back",
       [&] { ASSERT_EQ(e->request("self.update", proto::SelfUpdate{.Deaf = false}).T, "ok"); },
       {admin->sid, e->sid}, {admin->sid, a->sid, e->sid}, {c->sid, d->sid}},
      {"a move changes both channels",
       [&] { ASSERT_EQ(e->request("ch.join", proto::JoinChannel{room.ID, ""}).T, "ok"); },
       {admin->sid, c->sid, d->sid, e->sid}, {admin->sid, a->sid}, {c->sid, d->sid, e->sid}},
      {"a leave changes its channel only",
       [&] {
         // Admin, A, C, D and E are logged in, so four users remain. C is in the expected set
         // because a leaving session is handed blocked routes.
         c->hangUp();
         ASSERT_TRUE(env.pump([&] { return env.hub->Info().Users == 4; }));
       },
       {c->sid, d->sid, e->sid}, {admin->sid, a->sid}, {d->sid, e->sid}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Settling before the clear keeps late calls of the previous row out of this row's count.
    env.settle();
    env.engine->ClearCalls();
    step.act();
    EXPECT_EQ(rerouted(env), step.rerouted);
    // Taken after rerouted, which settles the environment, and held for the direct reads of
    // listeners_.
    std::lock_guard lock(env.core().mu_);
    EXPECT_EQ(env.core().listeners_.at(room.ID), step.room);
    EXPECT_EQ(env.core().listeners_.at(lobby), step.lobby);
    // Untouched, the room keeps its very list.
    if (step.room == roomList) {
      // Applies to the first three rows, where the room still holds C and D. The move adds E and
      // the leave drops C, so those rows get new lists.
      EXPECT_TRUE(env.core().listeners_.at(room.ID).sameAs(roomList));
    }
  }
  // Whoever is still in a channel holds that channel's one list.
  EXPECT_TRUE(routesOf(env, d->sid).Channel.sameAs(routesOf(env, e->sid).Channel));
  EXPECT_EQ(routesOf(env, e->sid).Channel, (Listeners{d->sid, e->sid}));
}

// A no-voice channel stops its members from speaking, not from being whispered to. Around that,
// the test follows how whisper targets are resolved anew whenever routes are recomputed.
TEST(Routes, WhisperListsAndNoVoiceChannels) {
  Env env;
  auto admin = user(env, "Admin", 1, {}, "admin");
  auto a = user(env, "A", 2);
  auto b = user(env, "B", 3);
  auto deaf = user(env, "Deaf", 4, {.deaf = true});

  proto::ChannelSpec silent;
  silent.Name = "Silent";
  silent.Permanent = true;
  silent.NoVoice = true;
  proto::Channel silentCh;
  proto::Decode(admin->request("ch.create", silent), silentCh);
  proto::ChannelSpec sub;
  sub.Name = "Sub";
  sub.Permanent = true;
  // Sub hangs below Silent, so a whisper to Silent reaches Sub's members just when the list asks
  // for subchannels.
  sub.Parent = silentCh.ID;
  proto::Channel subCh;
  proto::Decode(admin->request("ch.create", sub), subCh);

  ASSERT_EQ(b->request("ch.join", proto::JoinChannel{silentCh.ID, ""}).T, "ok");
  ASSERT_EQ(deaf->request("ch.join", proto::JoinChannel{silentCh.ID, ""}).T, "ok");
  EXPECT_EQ(routesOf(env, b->sid), blocked());  // a no-voice channel blocks its speakers

  // A whisper list naming the no-voice channel still reaches its (non-deaf) members.
  ASSERT_EQ(a->request("whisper.set", proto::WhisperSet{0, {}, {silentCh.ID}, false}).T, "ok");
  auto r = routesOf(env, a->sid);
  EXPECT_EQ(r.Whisper[0], (Ids{b->sid}));
  // A whisper list adds to the routes and does not replace the channel: A keeps the list of the
  // default channel, which B and the deaf client have left.
  EXPECT_EQ(r.Channel, (Listeners{admin->sid, a->sid}));

  // Subchannels, listed sessions (self and deaf ones skipped), unknown targets.
  ASSERT_EQ(admin->request("ch.join", proto::JoinChannel{subCh.ID, ""}).T, "ok");
  ASSERT_EQ(a->request("whisper.set", proto::WhisperSet{0, {}, {silentCh.ID}, true}).T, "ok");
  // The admin comes from Sub and B from Silent itself. Targets are gathered in an ordered set, so
  // the ids come out ascending whatever the order of the walk.
  EXPECT_EQ(routesOf(env, a->sid).Whisper[0], (Ids{admin->sid, b->sid}));
  // Of the five ids, the handler folds the repeated B, then A is skipped as the speaker and the
  // deaf client as deaf. Neither session 4242 nor channel 777 exists, which is no error, so B
  // alone is left.
  ASSERT_EQ(a->request("whisper.set",
                       proto::WhisperSet{7, {b->sid, a->sid, deaf->sid, 4242, b->sid}, {777}, false})
                .T,
            "ok");
  EXPECT_EQ(routesOf(env, a->sid).Whisper[7], (Ids{b->sid}));
  b->hangUp();
  ASSERT_TRUE(env.pump([&] { return env.hub->Info().Users == 3; }));
  r = routesOf(env, a->sid);
  // The stored list still names B, but that id no longer finds a session, so it drops out of the
  // computed targets.
  EXPECT_EQ(r.Whisper[7], Ids{});
  // Setting list 7 left list 0 in place, and the admin is still reached through Sub.
  EXPECT_EQ(r.Whisper[0], (Ids{admin->sid}));

  // Clearing a list.
  ASSERT_EQ(a->request("whisper.set", proto::WhisperSet{0, {}, {}, false}).T, "ok");
  EXPECT_EQ(routesOf(env, a->sid).Whisper[0], Ids{});
  // Turning off no-voice lets the remaining member speak again.
  proto::ChannelEdit voice;
  voice.ID = silentCh.ID;
  voice.NoVoice = false;
  ASSERT_EQ(admin->request("ch.edit", voice).T, "ok");
  // The admin is in Sub and B is gone, so the deaf client is the one left in Silent. Being deaf
  // does not block its own voice.
  EXPECT_FALSE(routesOf(env, deaf->sid).Blocked);
}

// Bounds the work of a recomputation by counting the channels visited, not by measuring time.
TEST(Routes, WhisperSubtreesCostTheirSizeNotTheWholeTree) {
  Env env;
  auto a = user(env, "A", 1);
  auto b = user(env, "B", 2);
  // A wide tree: 64 parents with 4 children each, among 900 channels in all.
  std::vector<std::uint64_t> parents;
  {
    // The channels go straight into the map under mu_, without requests. Nothing is recomputed
    // here; the first whisper.set below does that.
    std::lock_guard lock(env.core().mu_);
    // Ids start at 1001 and each parent is followed by its children: 1001 has 1002 to 1005, the
    // next parent is 1006. The fourth parent is therefore 1016.
    std::uint64_t next = 1000;
    auto add = [&](std::uint64_t parent) {
      Channel ch;
      ch.rec.ID = ++next;
      ch.rec.Parent = parent;
      ch.rec.Name = "c" + std::to_string(next);
      env.core().channels_.emplace(next, std::move(ch));
      return next;
    };
    for (int i = 0; i < 64; ++i) {
      parents.push_back(add(0));
      for (int k = 0; k < 4; ++k) add(parents.back());
    }
    while (env.core().channels_.size() < 900) add(0);
    // Puts B into channel 1018 (1016 + 2), so a whisper can reach it just by descending from the
    // fourth parent.
    env.core().sessions_.at(b->sid)->user.Channel = parents[3] + 2;  // a child of the fourth
  }
  // Each request recomputes the routes and overwrites routeVisits_, so the count read afterwards
  // is that of the last pass, when all eight lists were set: 8 * 64 * 5 = 2560.
  for (std::size_t list = 0; list < sfu::WhisperLists; ++list) {
    proto::WhisperSet w;
    w.List = static_cast<std::uint8_t>(list);
    w.Channels = parents;
    w.Subchannels = true;
    ASSERT_EQ(a->request("whisper.set", w).T, "ok");
  }
  // Every list walks its 64 subtrees of 5 channels, once.
  EXPECT_EQ(env.core().routeVisits_, sfu::WhisperLists * 64 * 5);
  EXPECT_EQ(routesOf(env, a->sid).Whisper[7], Ids{b->sid});
}

TEST(Routes, WhisperListLimits) {
  Env env;
  auto a = user(env, "A", 1);
  // Eight lists are numbered from 0, so 8 is the first number refused.
  auto eight = Client::errorOf(a->request("whisper.set", proto::WhisperSet{8, {1}, {}, false}));
  EXPECT_EQ(eight.Code, "invalid");
  EXPECT_EQ(eight.Message, "whisper list must be 0..7");
  proto::WhisperSet many{1, {}, {}, false};
  // Ids 1 to 65 are one too many. Dropping the last leaves exactly 64, which passes: ids without a
  // session are not an error.
  for (std::uint32_t i = 1; i <= 65; ++i) many.Sessions.push_back(i);
  EXPECT_EQ(Client::errorOf(a->request("whisper.set", many)).Message,
            "at most 64 sessions and 64 channels per whisper list");
  many.Sessions.pop_back();
  EXPECT_EQ(a->request("whisper.set", many).T, "ok");
}

TEST(SelfUpdate, ChangesAreBroadcastOnlyWhenSomethingChanged) {
  Env env;
  auto a = user(env, "Alice", 1);
  auto b = user(env, "Bob", 2);
  b->forget();
  // Nick and mute state are what they were at login, so the request succeeds without an event to
  // the others.
  ASSERT_EQ(a->request("self.update", proto::SelfUpdate{.Nick = "Alice", .Muted = false}).T, "ok");
  env.settle();
  EXPECT_TRUE(b->events("user.update").empty());

  ASSERT_EQ(a->request("self.update",
                       proto::SelfUpdate{.Away = true, .AwayMessage = "  lunch  ", .Status = "busy"})
                .T,
            "ok");
  auto ups = b->eventsAs<proto::User>("user.update");
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_TRUE(ups[0].Away);
  // The spaces around the message are trimmed before it is sent out.
  EXPECT_EQ(ups[0].AwayMessage, "lunch");
  EXPECT_EQ(ups[0].Status, "busy");
  ASSERT_EQ(a->request("self.update", proto::SelfUpdate{.Away = false}).T, "ok");
  ups = b->eventsAs<proto::User>("user.update");
  // Events pile up from forget on, so the second update is found at index 1.
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_EQ(ups[1].AwayMessage, "");  // coming back clears the message

  // Differs from B's nickname in case alone, which is enough to be taken.
  auto taken = Client::errorOf(a->request("self.update", proto::SelfUpdate{.Nick = "BOB"}));
  EXPECT_EQ(taken.Code, "nick_in_use");
  EXPECT_EQ(taken.Message, "nickname already in use");
  ASSERT_EQ(a->request("self.update", proto::SelfUpdate{.Nick = "Alicia"}).T, "ok");
  // The new nickname is also stored with the identity; the wait allows for a write that lands
  // after the reply.
  ASSERT_TRUE(env.pump([&] {
    auto id = env.store->Identity(store::Ctx::Background(), a->id->uid());
    return id && id->LastNick == "Alicia";
  }));

  struct Case {
    proto::SelfUpdate u;
    std::string msg;
  };
  // 129 characters are one over the limit. The status is just three characters long: here it is
  // the line break that is refused.
  const Case bad[] = {
      {{.Nick = ""}, "nickname must be 1..32 characters without control characters"},
      {{.AwayMessage = std::string(129, 'a')}, "away message must be at most 128 characters"},
      {{.Status = "a\nb"}, "status must be at most 128 characters"},
  };
  for (const auto& c : bad) {
    EXPECT_EQ(Client::errorOf(a->request("self.update", c.u)).Message, c.msg);
  }
}

TEST(SelfUpdate, AvatarsMustBeOwnSmallImages) {
  Env env;
  auto a = user(env, "A", 1);
  auto b = user(env, "B", 2);
  const auto ctx = store::Ctx::Background();
  // Inserts the file's record alone; the checks under test go by its uploader, type and size, and
  // no image data is needed.
  auto file = [&](std::string id, std::string uploader, std::string mime, std::int64_t size) {
    store::File f;
    f.ID = std::move(id);
    f.UploaderUID = std::move(uploader);
    f.Name = "a.png";
    f.Mime = std::move(mime);
    f.Size = size;
    f.Created = 1714564800000;
    EXPECT_TRUE(env.store->InsertFile(ctx, f));
    return f.ID;
  };
  const std::string good = file(std::string(32, 'a'), a->id->uid(), "image/png", 1048576);
  const std::string others = file(std::string(32, 'b'), b->id->uid(), "image/png", 10);
  // One byte more than the accepted size above, which marks the limit from both sides.
  const std::string huge = file(std::string(32, 'c'), a->id->uid(), "image/png", 1048577);
  const std::string svg = file(std::string(32, 'd'), a->id->uid(), "image/svg+xml", 10);
  struct Case {
    std::string id;
    std::string code;
  };
  // An id of 31 characters, one in upper case and one without a record all answer not_found. Files
  // that exist but have another uploader, size or type answer invalid.
  const Case cases[] = {
      {std::string(31, 'a'), "not_found"},
      {std::string(32, 'A'), "not_found"},
      {std::string(32, 'e'), "not_found"},  // no such file
      {others, "invalid"},
      {huge, "invalid"},
      {svg, "invalid"},
      {good, ""},
      {"", ""},  // removes it again
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = a->request("self.update", proto::SelfUpdate{.AvatarID = c.id});
    EXPECT_EQ(Client::errorOf(r).Code, c.code);
    if (c.code == "not_found") {
      EXPECT_EQ(Client::errorOf(r).Message, "avatar file not found");
    }
    env.clock.advance(1s);  // stay clear of the self-update rate limit
  }
  // The refused cases send nothing, so B sees two updates: the avatar being set and then removed.
  auto ups = b->eventsAs<proto::User>("user.update");
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_EQ(ups[0].AvatarID, good);
  EXPECT_EQ(ups[1].AvatarID, "");
}

// The clock is not advanced, so the twenty updates use up the allowance and the next is told to
// wait 200 ms.
TEST(SelfUpdate, RateLimitedPerIdentity) {
  Env env;
  auto a = user(env, "A", 1);
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(a->request("self.update", proto::SelfUpdate{.Status = std::to_string(i)}).T, "ok");
  }
  auto err = Client::errorOf(a->request("self.update", proto::SelfUpdate{.Status = "x"}));
  EXPECT_EQ(err.Code, "rate_limited");
  EXPECT_EQ(err.RetryAfterMs, 200);
}

}  // namespace
}  // namespace vorlane::hub
