// The channel tree: rights, limits, nesting, names, temporary channels expiring,
// deletion, edits by owners and managers, joins, and store failures.
#include <gtest/gtest.h>

#include "hub/testutil.hpp"
#include "store/testutil.hpp"

namespace vorlane::hub {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::Env;
using testing::loginAs;

// A refused request fails the test with the server's text, but EXPECT does not stop it: the caller
// goes on with whatever Decode left in ch. Callers that only need the check may drop the result.
proto::Channel channelOf(const proto::Envelope& e) {
  proto::Channel ch;
  EXPECT_EQ(e.T, "ok") << e.D.text;
  proto::Decode(e, ch);
  return ch;
}

// Parent 0 means the top level. Everything else keeps its default, so a test sets just the fields
// it is about.
proto::ChannelSpec channelSpec(std::string name, bool permanent, std::uint64_t parent = 0) {
  proto::ChannelSpec s;
  s.Name = std::move(name);
  s.Permanent = permanent;
  s.Parent = parent;
  return s;
}

// The role, the server option and the kind of channel decide together. A plain user gets a
// temporary channel only with the option on and never a permanent one; a mod gets both with the
// option off.
TEST(Channels, CreateRightsByRole) {
  struct Case {
    std::string role;
    bool userTemp;
    bool permanent;
    bool ok;
  };
  const Case cases[] = {
      {"user", false, false, false}, {"user", true, false, true}, {"user", true, true, false},
      {"mod", false, true, true},    {"mod", false, false, true}, {"admin", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role + (c.userTemp ? " temp-allowed" : "") + (c.permanent ? " permanent" : " temporary"));
    // The option is passed when the server is built, so each case needs its own Env.
    Env env([&](Options& o) { o.AllowUserTempChannels = c.userTemp; });
    auto cl = loginAs(env, "Maker", c.role, "192.0.2.1");
    // The permission announced at login has to agree with what "ch.create" then enforces. It
    // covers temporary channels only, so the user with the option on has it and is still refused a
    // permanent channel.
    EXPECT_EQ(cl->welcome.Perms.CreateTempChannel, c.role != "user" || c.userTemp);
    auto r = cl->request("ch.create", channelSpec("Room", c.permanent));
    if (c.ok) {
      auto ch = channelOf(r);
      EXPECT_EQ(ch.Permanent, c.permanent);
      // Only temporary channels have an owner, namely their creator; a permanent one reports an
      // empty owner.
      EXPECT_EQ(ch.Owner, c.permanent ? "" : cl->id->uid());
      // The spec names no bitrate, so 48000 is what the server fills in by itself.
      EXPECT_EQ(ch.Codec.Bitrate, 48000);
    } else {
      auto err = Client::errorOf(r);
      EXPECT_EQ(err.Code, "forbidden");
      EXPECT_EQ(err.Message, "insufficient permissions");
    }
  }
}

// A password in a request that is going to be refused must not be hashed. The verifier is replaced
// by one that counts its calls, and the count is compared before and after a request that is
// allowed.
TEST(Channels, RefusedRequestsCostNoPasswordHash) {
  Env env;
  // The counter is shared because the lambda lives on in the core, and env, declared first, is
  // destroyed after this local variable.
  auto hashes = std::make_shared<std::atomic<int>>(0);
  env.core().pw_ = std::make_unique<PasswordVerifier>(
      2, [hashes](std::string_view) -> Result<std::string> {
        ++*hashes;
        return std::string("hash");
      });
  auto user = loginAs(env, "User", "user", "192.0.2.1");
  auto mod = loginAs(env, "Mod", "mod", "192.0.2.2");
  // Created without a password, so the count is still zero when the loop begins.
  auto room = channelOf(mod->request("ch.create", channelSpec("Room", true)));

  auto mine = channelSpec("Mine", true);
  mine.Password = "secret";
  proto::ChannelEdit edit;
  edit.ID = room.ID;
  edit.Password = "secret";
  // A copy that keeps the password, so the unknown ID is the only reason for its refusal.
  proto::ChannelEdit missing = edit;
  missing.ID = 999999;
  for (int i = 0; i < 20; ++i) {  // more than the hashing limiter would let through
    // Comparing the message, not just the failure, matters here: an answer from a rate limiter
    // would also be an error, but with another text.
    EXPECT_EQ(Client::errorOf(user->request("ch.create", mine)).Message, "insufficient permissions");
    EXPECT_EQ(Client::errorOf(user->request("ch.edit", edit)).Message, "insufficient permissions");
    EXPECT_EQ(Client::errorOf(mod->request("ch.edit", missing)).Message, "channel not found");
    env.clock.advance(1s);  // stay clear of the general request limit
  }
  EXPECT_EQ(hashes->load(), 0);
  // The same edit that the user was refused is accepted from the mod and costs exactly one hash.
  // This also proves that the counter is wired up, without which the zero above would mean
  // nothing.
  EXPECT_EQ(mod->request("ch.edit", edit).T, "ok");
  EXPECT_EQ(hashes->load(), 1);
}

TEST(Channels, FieldLimits) {
  Env env;
  auto admin = loginAs(env, "Admin", "admin", "192.0.2.1");
  struct Case {
    std::string name;
    // Changes one field of an otherwise valid spec, so the expected message can only come from
    // that field.
    std::function<void(proto::ChannelSpec&)> edit;
    std::string msg;  // "" = accepted
  };
  // Most limits are probed one step outside, such as 5999 and 510001 for a bitrate of
  // 6000..510000. The trimmed topic is 260 characters as sent and 256 after trimming, so its
  // acceptance shows that the length is measured after the spaces are gone.
  const Case cases[] = {
      {"empty name", [](auto& s) { s.Name = "   "; }, "channel name must be 1..64 characters"},
      {"long name", [](auto& s) { s.Name = std::string(65, 'n'); },
       "channel name must be 1..64 characters"},
      {"64 chars", [](auto& s) { s.Name = std::string(64, 'n'); }, ""},
      {"topic 257", [](auto& s) { s.Topic = std::string(257, 't'); },
       "topic too long or contains control characters"},
      {"topic 256 trimmed", [](auto& s) { s.Topic = "  " + std::string(256, 't') + "  "; }, ""},
      {"description", [](auto& s) { s.Description = std::string(8193, 'd'); },
       "description too long"},
      {"password", [](auto& s) { s.Password = std::string(129, 'p'); }, "password too long"},
      {"negative users", [](auto& s) { s.MaxUsers = -1; }, "maxUsers must be 0..10000"},
      {"too many users", [](auto& s) { s.MaxUsers = 10001; }, "maxUsers must be 0..10000"},
      {"low bitrate", [](auto& s) { s.Codec.Bitrate = 5999; }, "codec bitrate must be 6000..510000"},
      {"high bitrate", [](auto& s) { s.Codec.Bitrate = 510001; },
       "codec bitrate must be 6000..510000"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The running number keeps the names apart; accepted channels stay in the tree, and a second
    // "Room" at the top level would be refused as a duplicate.
    auto s = channelSpec("Room" + std::to_string(n++), true);
    c.edit(s);
    auto r = admin->request("ch.create", s);
    if (c.msg.empty()) {
      EXPECT_EQ(r.T, "ok") << r.D.text;
    } else {
      auto err = Client::errorOf(r);
      EXPECT_EQ(err.Code, "invalid");
      EXPECT_EQ(err.Message, c.msg);
    }
  }
  auto music = channelSpec("Music", true);
  // A bitrate of 0 lies below the allowed range but is accepted as "not chosen". With the flag set
  // it becomes 128000, where a spec without a codec gets 48000.
  music.Codec = {0, true};
  EXPECT_EQ(channelOf(admin->request("ch.create", music)).Codec.Bitrate, 128000);
  auto topic = channelSpec("Topic", true);
  topic.Topic = "  hello  ";
  EXPECT_EQ(channelOf(admin->request("ch.create", topic)).Topic, "hello");
}

// Covers the three rules about a channel's place in the tree: at most 8 levels, no two siblings
// with the same name whatever its case, and no cycles. Creation and moving have to respect the
// depth limit alike.
TEST(Channels, NestingAndSiblingNames) {
  Env env;
  auto admin = loginAs(env, "Admin", "admin", "192.0.2.1");
  std::uint64_t parent = 0;
  std::vector<std::uint64_t> chain;
  // Each channel becomes the parent of the next, starting at the top level with parent 0. Hence
  // chain[i] lies at depth i + 1: chain[0] is L1 and chain[7] is L8.
  for (int depth = 1; depth <= 8; ++depth) {
    parent = channelOf(admin->request("ch.create", channelSpec("L" + std::to_string(depth), true, parent))).ID;
    chain.push_back(parent);
  }
  // The parent is now L8, so this channel would be at depth 9.
  auto deep = Client::errorOf(admin->request("ch.create", channelSpec("L9", true, parent)));
  EXPECT_EQ(deep.Message, "channels can be nested at most 8 levels");

  channelOf(admin->request("ch.create", channelSpec("Games", true)));
  // Names are compared without regard to case, so "gAMES" collides with "Games".
  auto dup = Client::errorOf(admin->request("ch.create", channelSpec("gAMES", true)));
  EXPECT_EQ(dup.Message, "a channel with this name already exists here");
  // The same name is free below L1, since only siblings are compared.
  EXPECT_EQ(admin->request("ch.create", channelSpec("games", true, chain[0])).T, "ok");
  auto missing = Client::errorOf(admin->request("ch.create", channelSpec("X", true, 987654)));
  EXPECT_EQ(missing.Code, "not_found");
  EXPECT_EQ(missing.Message, "parent channel not found");

  // Re-parenting: below itself, and depth via the subtree's height.
  proto::ChannelEdit self;
  // L3 is to go below L5, which is its own descendant. Allowing it would cut the branch off from
  // the root and close it into a loop.
  self.ID = chain[2];
  self.Parent = chain[4];
  EXPECT_EQ(Client::errorOf(admin->request("ch.edit", self)).Message,
            "a channel cannot be moved below itself");
  // Top with Two below it is a subtree of height 2, so a move has to leave room for both levels
  // and not just for Top.
  auto top = channelOf(admin->request("ch.create", channelSpec("Top", true)));
  auto two = channelOf(admin->request("ch.create", channelSpec("Two", true, top.ID)));
  proto::ChannelEdit tooDeep;
  tooDeep.ID = top.ID;  // height 2 below a channel at depth 7 gives 9
  tooDeep.Parent = chain[6];
  EXPECT_EQ(Client::errorOf(admin->request("ch.edit", tooDeep)).Message,
            "channels can be nested at most 8 levels");
  tooDeep.Parent = chain[5];  // depth 6 + height 2 = 8
  EXPECT_EQ(channelOf(admin->request("ch.edit", tooDeep)).Parent, chain[5]);
  (void)two;
}

// Time is driven by the test through env.timers, so the 30 second lifetime of an empty temporary
// channel is checked to the second without waiting.
TEST(Channels, TemporaryChannelsExpireWhenEmpty) {
  Env env([](Options& o) { o.AllowUserTempChannels = true; });
  auto user = loginAs(env, "User", "user", "192.0.2.1");
  const auto def = user->welcome.Server.DefaultChannel;

  // Created without joining: gone after the TTL.
  auto lonely = channelOf(user->request("ch.create", channelSpec("Lonely", false)));
  // One second short of the lifetime. The settle call lets pending work finish first; otherwise an
  // event still on its way would make the check for "no event" pass by luck.
  env.timers->Advance(29s);
  env.settle();
  EXPECT_TRUE(user->events("ch.remove").empty());
  env.timers->Advance(1s);
  auto removed = user->eventsAs<proto::IDRef>("ch.remove");
  // ASSERT, because the next line indexes the vector.
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].ID, lonely.ID);
  // Dropping the first removal lets the counts below start from zero.
  user->forget();

  // An occupied subchannel keeps its parent alive; when it empties both go,
  // the subchannel first.
  auto parent = channelOf(user->request("ch.create", channelSpec("Parent", false)));
  auto childSpec = channelSpec("Child", false, parent.ID);
  // Puts the creator into the child as part of its creation, so the child is occupied from the
  // start while the parent itself has nobody in it.
  childSpec.Join = true;
  auto child = channelOf(user->request("ch.create", childSpec));
  // Twice the lifetime: the parent is empty but survives because of the occupied child.
  env.timers->Advance(60s);
  env.settle();
  EXPECT_TRUE(user->events("ch.remove").empty());
  // Going to the default channel leaves the child empty and starts its countdown.
  ASSERT_EQ(user->request("ch.join", proto::JoinChannel{def, ""}).T, "ok");
  // A single lifetime removes both. The parent does not get another 30 seconds after losing its
  // child.
  env.timers->Advance(30s);
  auto gone = user->eventsAs<proto::IDRef>("ch.remove");
  ASSERT_EQ(gone.size(), 2u);
  EXPECT_EQ(gone[0].ID, child.ID);
  EXPECT_EQ(gone[1].ID, parent.ID);

  // Entering before the TTL cancels the expiry.
  auto kept = channelOf(user->request("ch.create", channelSpec("Kept", false)));
  // Entered 20 seconds after creation, the channel is then watched for 60 more, well past the
  // moment at which it would have expired.
  env.timers->Advance(20s);
  ASSERT_EQ(user->request("ch.join", proto::JoinChannel{kept.ID, ""}).T, "ok");
  env.timers->Advance(60s);
  env.settle();
  // The events were not forgotten since the last step, so the two are the child and the parent
  // from above; a third would be Kept.
  EXPECT_EQ(user->events("ch.remove").size(), 2u);
}

// The limit counts the temporary channels a user owns at the moment, and the sixth is refused.
TEST(Channels, OwnerLimitsForTemporaryChannels) {
  Env env([](Options& o) { o.AllowUserTempChannels = true; });
  auto user = loginAs(env, "User", "user", "192.0.2.1");
  // Nobody enters these channels, but the timers are not advanced either, so none expires and all
  // five still count.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(user->request("ch.create", channelSpec("T" + std::to_string(i), false)).T, "ok");
  }
  EXPECT_EQ(Client::errorOf(user->request("ch.create", channelSpec("T5", false))).Message,
            "you already own 5 temporary channels");
  auto mod = loginAs(env, "Mod", "mod", "192.0.2.2");
  EXPECT_EQ(mod->request("ch.create", channelSpec("M", false)).T, "ok");  // managers are not limited
}

// Deleting a channel takes its whole subtree along. Occupants are moved to the default channel
// before anything is removed, and the default channel itself cannot be deleted.
TEST(Channels, DeletionMovesOccupantsFirstAndGuardsTheDefault) {
  // The seed gives the new store an AFK channel beside the default one. Without it the setting
  // would be 0, which means there is none.
  Env env({}, [](store::BootstrapSeed& s) { s.AFKChannelName = "AFK"; });
  auto admin = loginAs(env, "Admin", "admin", "192.0.2.1");
  auto user = loginAs(env, "User", "user", "192.0.2.2");
  const auto def = admin->welcome.Server.DefaultChannel;
  const auto afk = admin->welcome.Server.AFKChannel;
  ASSERT_NE(afk, 0u);

  auto p = channelOf(admin->request("ch.create", channelSpec("P", true)));
  auto c = channelOf(admin->request("ch.create", channelSpec("C", true, p.ID)));
  // The user sits in the child, not in the channel that gets deleted, so the move has to reach
  // down the subtree.
  ASSERT_EQ(user->request("ch.join", proto::JoinChannel{c.ID, ""}).T, "ok");
  env.settle();  // the join's "user.move" reaches the admin before he forgets what he got
  admin->forget();
  // The refused attempt comes after forget on purpose: had it moved or removed anything, the
  // events would show up in the order checked below.
  auto userDel = Client::errorOf(user->request("ch.delete", proto::IDRef{p.ID}));
  EXPECT_EQ(userDel.Code, "forbidden");
  ASSERT_EQ(admin->request("ch.delete", proto::IDRef{p.ID}).T, "ok");
  auto got = admin->received();
  std::vector<std::string> order;
  for (const auto& e : got) {
    // Other events may arrive in between; only the relative order of these two kinds matters.
    if (e.T == "user.move" || e.T == "ch.remove") order.push_back(e.T);
  }
  // One move, then both removals. A client that applies the events in turn never has a user in a
  // channel it no longer knows.
  EXPECT_EQ(order, (std::vector<std::string>{"user.move", "ch.remove", "ch.remove"}));
  auto moves = admin->eventsAs<proto::UserMove>("user.move");
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].Session, user->sid);
  EXPECT_EQ(moves[0].From, c.ID);
  EXPECT_EQ(moves[0].To, def);
  // By names the session that deleted the channel, so the moved user can tell who caused it.
  EXPECT_EQ(moves[0].By, admin->sid);
  auto removes = admin->eventsAs<proto::IDRef>("ch.remove");
  EXPECT_EQ(removes[0].ID, c.ID);  // deepest first
  EXPECT_EQ(removes[1].ID, p.ID);
  EXPECT_TRUE(env.store->Channels(store::Ctx::Background())->size() == 2);  // default + AFK

  auto def1 = Client::errorOf(admin->request("ch.delete", proto::IDRef{def}));
  EXPECT_EQ(def1.Code, "invalid");
  EXPECT_EQ(def1.Message, "the default channel cannot be deleted");
  EXPECT_EQ(Client::errorOf(admin->request("ch.delete", proto::IDRef{424242})).Message,
            "channel not found");

  // Deleting the AFK channel clears the setting and tells everybody.
  admin->forget();
  // Unlike the default channel, the AFK channel may be deleted. The setting must then become 0
  // both in the broadcast and in the store, or it would point to a channel that is gone.
  ASSERT_EQ(admin->request("ch.delete", proto::IDRef{afk}).T, "ok");
  auto info = admin->eventsAs<proto::ServerInfo>("server.update");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].AFKChannel, 0u);
  EXPECT_EQ(env.store->ServerSettings(store::Ctx::Background())->AFKChannel, 0u);
}

// Ownership of a temporary channel lets a plain user rename and move it, but gives no way to a
// permanent or default channel, and no rights to anybody else.
TEST(Channels, OwnersMayRenameAndMoveButNotPromote) {
  Env env([](Options& o) { o.AllowUserTempChannels = true; });
  auto owner = loginAs(env, "Owner", "user", "192.0.2.1");
  auto other = loginAs(env, "Other", "user", "192.0.2.2");
  auto mine = channelSpec("Mine", false);
  mine.Join = true;
  auto ch = channelOf(owner->request("ch.create", mine));
  auto parentSpec = channelSpec("Elsewhere", false);
  // The new parent is a channel of the same owner, and the edit changes the name and the parent in
  // one request.
  auto parent = channelOf(owner->request("ch.create", parentSpec));

  proto::ChannelEdit rename;
  rename.ID = ch.ID;
  rename.Name = "Renamed";
  rename.Parent = parent.ID;
  rename.Permanent = false;  // the same value is fine
  auto edited = channelOf(owner->request("ch.edit", rename));
  EXPECT_EQ(edited.Name, "Renamed");
  EXPECT_EQ(edited.Parent, parent.ID);

  // Each refused edit sets a single field, so the refusal can be put down to that field.
  proto::ChannelEdit promote;
  promote.ID = ch.ID;
  promote.Permanent = true;
  EXPECT_EQ(Client::errorOf(owner->request("ch.edit", promote)).Code, "forbidden");
  proto::ChannelEdit makeDefault;
  makeDefault.ID = ch.ID;
  makeDefault.Default = true;
  EXPECT_EQ(Client::errorOf(owner->request("ch.edit", makeDefault)).Code, "forbidden");
  // Other has the same role as the owner, which leaves ownership as the only difference between
  // them.
  proto::ChannelEdit byOther;
  byOther.ID = ch.ID;
  byOther.Topic = "mine now";
  EXPECT_EQ(Client::errorOf(other->request("ch.edit", byOther)).Code, "forbidden");
}

// There is always exactly one default channel: it can be handed over to another permanent channel
// but not simply switched off.
TEST(Channels, DefaultChannelMoves) {
  Env env;
  auto admin = loginAs(env, "Admin", "admin", "192.0.2.1");
  const auto oldDef = admin->welcome.Server.DefaultChannel;
  auto room = channelOf(admin->request("ch.create", channelSpec("Room", true)));
  auto temp = channelOf(admin->request("ch.create", channelSpec("Temp", false)));

  // The admin has every right needed here, so the refusal comes from the channel being temporary.
  proto::ChannelEdit tempDefault;
  tempDefault.ID = temp.ID;
  tempDefault.Default = true;
  EXPECT_EQ(Client::errorOf(admin->request("ch.edit", tempDefault)).Message,
            "only permanent channels can be the default channel");
  proto::ChannelEdit unset;
  unset.ID = oldDef;
  unset.Default = false;
  EXPECT_EQ(Client::errorOf(admin->request("ch.edit", unset)).Message,
            "set another channel as default instead");

  admin->forget();
  proto::ChannelEdit move;
  move.ID = room.ID;
  move.Default = true;
  EXPECT_TRUE(channelOf(admin->request("ch.edit", move)).Default);
  auto updates = admin->eventsAs<proto::Channel>("ch.update");
  // The old default loses its flag first and the room gains it second, so a client following the
  // updates never sees two defaults.
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].ID, oldDef);
  EXPECT_FALSE(updates[0].Default);
  EXPECT_EQ(admin->eventsAs<proto::ServerInfo>("server.update").at(0).DefaultChannel, room.ID);
  EXPECT_EQ(env.store->ServerSettings(store::Ctx::Background())->DefaultChannel, room.ID);

  // The former default may now be deleted; the default and AFK stay permanent.
  proto::ChannelEdit demote;
  // The room is the default by now, and the guard against making it temporary applies to it at
  // once.
  demote.ID = room.ID;
  demote.Permanent = false;
  EXPECT_EQ(Client::errorOf(admin->request("ch.edit", demote)).Message,
            "the default and AFK channels must stay permanent");
  EXPECT_EQ(admin->request("ch.delete", proto::IDRef{oldDef}).T, "ok");
}

// Shows who has to give the password and respect the user limit, and who passes both: mods by
// their role, and the owner of a temporary channel in that channel.
TEST(Channels, JoinPasswordsLimitsAndBypass) {
  Env env([](Options& o) { o.AllowUserTempChannels = true; });
  auto admin = loginAs(env, "Admin", "admin", "192.0.2.1");
  auto user = loginAs(env, "User", "user", "192.0.2.2");
  auto locked = channelSpec("Locked", true);
  locked.Password = "secret";
  auto lockedCh = channelOf(admin->request("ch.create", locked));
  EXPECT_TRUE(lockedCh.HasPassword);
  auto small = channelSpec("Small", true);
  small.MaxUsers = 1;
  auto smallCh = channelOf(admin->request("ch.create", small));

  auto wrong = Client::errorOf(user->request("ch.join", proto::JoinChannel{lockedCh.ID, "nope"}));
  EXPECT_EQ(wrong.Code, "channel_password");
  EXPECT_EQ(wrong.Message, "wrong channel password");
  // No password at all gets the same code as a wrong one.
  EXPECT_EQ(Client::errorOf(user->request("ch.join", proto::JoinChannel{lockedCh.ID, ""})).Code,
            "channel_password");
  EXPECT_EQ(user->request("ch.join", proto::JoinChannel{lockedCh.ID, "secret"}).T, "ok");
  // Joining the channel one is in succeeds without an event.
  user->forget();
  // The password is left empty on purpose: being inside already is enough, and it is not asked for
  // again.
  EXPECT_EQ(user->request("ch.join", proto::JoinChannel{lockedCh.ID, ""}).T, "ok");
  EXPECT_TRUE(user->events("user.move").empty());

  // Takes the only place, so the user's attempt that follows finds 1 of 1.
  EXPECT_EQ(admin->request("ch.join", proto::JoinChannel{smallCh.ID, ""}).T, "ok");
  auto full = Client::errorOf(user->request("ch.join", proto::JoinChannel{smallCh.ID, ""}));
  EXPECT_EQ(full.Code, "channel_full");
  EXPECT_EQ(full.Message, "channel is full");
  auto mod = loginAs(env, "Mod", "mod", "192.0.2.3");
  // The mod enters as the second occupant of a channel for one, and the next line takes him past
  // the password as well.
  EXPECT_EQ(mod->request("ch.join", proto::JoinChannel{smallCh.ID, ""}).T, "ok");
  EXPECT_EQ(mod->request("ch.join", proto::JoinChannel{lockedCh.ID, ""}).T, "ok");

  // The owner of a temporary channel passes its password and limit.
  auto own = channelSpec("Own", false);
  own.Password = "pw";
  own.MaxUsers = 1;
  auto ownCh = channelOf(user->request("ch.create", own));
  // The user created the channel without joining it. The mod now fills its single place, so the
  // owner's join has to pass both the limit and the password.
  ASSERT_EQ(mod->request("ch.join", proto::JoinChannel{ownCh.ID, ""}).T, "ok");
  EXPECT_EQ(user->request("ch.join", proto::JoinChannel{ownCh.ID, ""}).T, "ok");
  EXPECT_EQ(Client::errorOf(user->request("ch.join", proto::JoinChannel{9999, ""})).Message,
            "channel not found");
}

// A change is written to the store before it shows in memory or in events. SQLite triggers make
// chosen writes fail, and afterwards the tree, the settings, the events and the database must all
// be as before.
TEST(Channels, StoreFailuresLeaveTheTreeUnchanged) {
  Env env;
  auto admin = loginAs(env, "Admin", "admin", "192.0.2.1");
  const auto oldDef = admin->welcome.Server.DefaultChannel;
  auto room = channelOf(admin->request("ch.create", channelSpec("Room", true)));
  // A second connection to the database file the server is using, so a trigger created here also
  // hits the server's own writes.
  store::testutil::RawDB db(env.dir.path() / "vorlane.db");
  // RAISE(ABORT) makes every DELETE on channels fail with an error. An empty string from exec
  // means success.
  ASSERT_EQ(db.exec("CREATE TRIGGER no_delete BEFORE DELETE ON channels "
                    "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;"),
            "");
  admin->forget();
  auto del = Client::errorOf(admin->request("ch.delete", proto::IDRef{room.ID}));
  EXPECT_EQ(del.Code, "internal");
  // The trigger's text must not reach the client; it learns only that something went wrong inside.
  EXPECT_EQ(del.Message, "internal error");
  EXPECT_TRUE(admin->events("ch.remove").empty());
  {
    // The test reads the hub's state directly and so needs its lock. The block gives it back
    // before the next request, which the hub could not handle otherwise.
    std::lock_guard lock(env.core().mu_);
    EXPECT_TRUE(env.core().channels_.contains(room.ID));
  }

  // Only the write of the default_channel setting fails, not the update of the channel row, so the
  // edit breaks in the middle.
  ASSERT_EQ(db.exec("CREATE TRIGGER no_settings BEFORE UPDATE ON settings WHEN NEW.key = 'default_channel' "
                    "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;"),
            "");
  proto::ChannelEdit move;
  move.ID = room.ID;
  move.Default = true;
  // The topic is a part of the edit that would succeed on its own. It must vanish together with
  // the failed change of the default channel.
  move.Topic = "new topic";
  EXPECT_EQ(Client::errorOf(admin->request("ch.edit", move)).Code, "internal");
  EXPECT_TRUE(admin->events("ch.update").empty());
  EXPECT_TRUE(admin->events("server.update").empty());
  {
    std::lock_guard lock(env.core().mu_);
    EXPECT_EQ(env.core().settings_.DefaultChannel, oldDef);
    EXPECT_FALSE(env.core().channels_.at(room.ID).rec.Default);
    EXPECT_EQ(env.core().channels_.at(room.ID).rec.Topic, "");
  }
  EXPECT_EQ(env.store->ServerSettings(store::Ctx::Background())->DefaultChannel, oldDef);
  // Read over the separate connection, so this sees what was really committed and not what the hub
  // remembers.
  EXPECT_EQ(db.scalar("SELECT topic FROM channels WHERE id = " + std::to_string(room.ID)), "");
}

}  // namespace
}  // namespace vorlane::hub
