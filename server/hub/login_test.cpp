// The login: every refusal with its code and message, admission (bans, roles,
// capacity), rate limits, replacement of an older session, the first channel, the
// welcome's features and nickname rules.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "hub/testutil.hpp"
#include "store/testutil.hpp"

namespace vorlane::hub {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::Env;
using testing::HelloOptions;

// Code and message of an error reply, without its retry hint, for tests that compare just the
// text.
struct Refusal {
  std::string code;
  std::string msg;
};

Refusal refusalOf(const proto::Envelope& e) {
  auto err = Client::errorOf(e);
  return {err.Code, err.Message};
}

// Each case gets a hub of its own, a watcher who is already in, and one client whose login must
// fail. The same checks then run for every case: the error reply, the close with code 1008 and the
// error code as reason, no join event at the watcher, and no stored identity.
TEST(Login, RefusalsAnswerErrAndClose1008WithTheCode) {
  struct Case {
    std::string name;
    std::function<void(Options&)> tweak;
    HelloOptions hello;
    std::string nick;
    std::string code;
    std::string msg;
  };
  // Each of these options spoils one part of an otherwise normal hello, so the refusal can be put
  // down to that part.
  HelloOptions v2;
  v2.version = 2;
  HelloOptions badSig;
  badSig.badSignature = true;
  HelloOptions badKey;
  badKey.pubKey = "AAAA";
  HelloOptions badSigEncoding;
  badSigEncoding.sig = "not base64!";
  HelloOptions wrongFp;
  wrongFp.fingerprint = "sha256:ffff";
  HelloOptions wrongPw;
  wrongPw.password = "guess";
  // With this option a fingerprint other than the served one fails as a signature mismatch.
  // ClientFingerprintIsUsedUnlessBoundToTheServedOne sends a differing fingerprint without the
  // option and gets in.
  auto bound = [](Options& o) { o.BindAuthToCert = true; };
  auto password = [](Options& o) { o.ServerPassword = "sesame"; };
  // The disk runs low only after the watcher (a new identity itself) is in.
  auto low = std::make_shared<std::atomic<bool>>(false);
  // The callback holds the flag by shared pointer, so the test can flip it after the hub was built
  // with these options.
  auto disk = [low](Options& o) { o.DiskLow = [low] { return low->load(); }; };
  const Case cases[] = {
      {"version", {}, v2, "Alice", "unsupported_version", "server speaks protocol version 1"},
      {"signature", {}, badSig, "Alice", "auth_failed", "signature mismatch"},
      {"public key", {}, badKey, "Alice", "auth_failed", "invalid public key"},
      {"signature encoding", {}, badSigEncoding, "Alice", "auth_failed",
       "invalid signature encoding"},
      {"served fingerprint", bound, wrongFp, "Alice", "auth_failed", "signature mismatch"},
      {"server password", password, wrongPw, "Alice", "bad_password", "wrong server password"},
      {"nickname", {}, {}, "  ", "invalid",
       "nickname must be 1..32 characters without control characters"},
      {"nickname control", {}, {}, "A\tB", "invalid",
       "nickname must be 1..32 characters without control characters"},
      {"storage", disk, {}, "Alice", "internal", "the server is out of storage space"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env(c.tweak);
    Client watcher(env, "Watcher", "192.0.2.99");
    // The password goes along in every case that changes the options, though just one of them sets
    // a server password; the watcher must get in either way.
    watcher.mustLogin(c.tweak ? HelloOptions{.password = "sesame"} : HelloOptions{});
    // Set anew for each case, because the flag is shared by the whole table and would otherwise
    // keep the value of the case before.
    low->store(c.name == "storage");
    Client cl(env, c.nick);
    auto r = cl.login(c.hello);
    ASSERT_EQ(r.T, "err");
    auto ref = refusalOf(r);
    EXPECT_EQ(ref.code, c.code);
    EXPECT_EQ(ref.msg, c.msg);
    ASSERT_TRUE(cl.waitEnded());
    EXPECT_EQ(cl.conn->closeCode, 1008);
    EXPECT_EQ(cl.conn->closeReason, c.code);
    // That an event is missing means something only once the hub has had time to send it, so
    // pending work runs first.
    env.settle();
    EXPECT_TRUE(watcher.events("user.join").empty()) << "a refused login is invisible";
    // Nothing of a refused login is stored.
    EXPECT_FALSE(env.store->Identity(store::Ctx::Background(), cl.id->uid()).has_value());
  }
}

// The fingerprint sent here is not the one the test hub serves, yet the login succeeds: without
// BindAuthToCert the signature is checked against the value the client reports.
TEST(Login, ClientFingerprintIsUsedUnlessBoundToTheServedOne) {
  Env env;
  Client cl(env, "Alice");
  HelloOptions o;
  o.fingerprint = "sha256:client-saw-this";
  EXPECT_EQ(cl.login(o).T, "ok");
}

TEST(Login, WrongFirstMessages) {
  Env env;
  auto conn = env.connect();
  // The server speaks first. Waiting for that message before pushing makes sure that the last
  // entry in out is the answer to the push and not the greeting.
  ASSERT_TRUE(env.pump([&] { return !conn->out.empty(); }));
  conn->push(R"({"t":"ping","id":3,"d":{"ts":1}})");
  ASSERT_TRUE(env.pump([&] { return conn->ended(); }));
  auto reply = proto::DecodeEnvelope(conn->out.back());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->T, "err");
  // The reply carries the id of the request, even though the request was of the wrong type.
  EXPECT_EQ(reply->ID, 3u);
  EXPECT_EQ(refusalOf(*reply).msg, "expected hello");
  EXPECT_EQ(conn->closeReason, "bad_request");

  auto conn2 = env.connect();
  ASSERT_TRUE(env.pump([&] { return !conn2->out.empty(); }));
  // A well-formed envelope whose payload is a string where an object is expected: it passes the
  // envelope parser and fails when the hello is decoded, so it still gets a reply with a code.
  conn2->push(R"({"t":"hello","id":4,"d":"text"})");
  ASSERT_TRUE(env.pump([&] { return conn2->ended(); }));
  auto r2 = proto::DecodeEnvelope(conn2->out.back());
  ASSERT_TRUE(r2);
  EXPECT_EQ(refusalOf(*r2).code, "bad_request");
  EXPECT_EQ(refusalOf(*r2).msg, "malformed hello");

  // A first message that is no envelope at all gets no reply, only 1003.
  auto conn3 = env.connect();
  ASSERT_TRUE(env.pump([&] { return !conn3->out.empty(); }));
  conn3->push("hello?");
  ASSERT_TRUE(env.pump([&] { return conn3->ended(); }));
  // The one message is the server's greeting from before the push.
  EXPECT_EQ(conn3->out.size(), 1u);
  EXPECT_EQ(conn3->closeCode, 1003);
  EXPECT_EQ(conn3->closeReason, "malformed hello");
}

// Five wrong passwords use up the allowance of the address. The sixth attempt has the right
// password and is still refused, which shows that the limit is checked first. The hint of 2000 ms
// is the time one token takes at half a token per second.
TEST(Login, FailedPasswordsFromOneAddressAreRateLimited) {
  Env env([](Options& o) { o.ServerPassword = "sesame"; });
  for (int i = 0; i < 5; ++i) {
    Client cl(env, "Guess" + std::to_string(i));
    EXPECT_EQ(refusalOf(cl.login({.password = "wrong"})).code, "bad_password");
  }
  Client sixth(env, "Guess6");
  auto r = sixth.login({.password = "sesame"});  // refused before the password is looked at
  auto err = Client::errorOf(r);
  EXPECT_EQ(err.Code, "rate_limited");
  EXPECT_EQ(err.Message, "slow down");
  EXPECT_EQ(err.RetryAfterMs, 2000);
  // Another address is not affected, and a refill lets this one in again.
  Client other(env, "Other", "192.0.2.200");
  EXPECT_EQ(other.login({.password = "sesame"}).T, "ok");
  // The clock is moved by exactly the hinted wait, so this also checks that the hint is long
  // enough.
  env.clock.advance(2s);
  Client later(env, "Later");
  EXPECT_EQ(later.login({.password = "sesame"}).T, "ok");
}

// Each client is a new identity from the same address. Two get in and the third is told to wait
// 5000 ms, the time for one token at 0.2 tokens per second.
TEST(Login, NewIdentitiesFromOneAddressAreRateLimited) {
  Env env([](Options& o) { o.MaxConnsPerIP = 1; });  // joins burst 2
  for (int i = 0; i < 2; ++i) {
    Client cl(env, "New" + std::to_string(i));
    cl.mustLogin();
    cl.hangUp();
    // The address may hold a single connection here, so the next client must not start before the
    // last one is gone; otherwise it could be refused for that reason instead.
    ASSERT_TRUE(env.pump([&] { return env.hub->Info().Users == 0; }));
  }
  Client third(env, "New3");
  auto err = Client::errorOf(third.login());
  EXPECT_EQ(err.Code, "rate_limited");
  EXPECT_EQ(err.RetryAfterMs, 5000);
}

// One hub serves the whole test and its clients stay connected, so the steps build on each other:
// the later capacity checks count the sessions that the earlier steps left behind.
TEST(Login, BansRolesAndCapacity) {
  Env env([](Options& o) { o.MaxConnsPerIP = 2; },
          [](store::BootstrapSeed& s) { s.MaxUsers = 2; });
  const auto ctx = store::Ctx::Background();
  // This is 2024-05-01 12:00:00 UTC in milliseconds. The ban below ends 3600 * 1000 ms later,
  // which gives the 13:00:00Z in the expected message.
  const std::int64_t now = 1714564800000;

  // A ban by user id, with reason and end.
  Client banned(env, "Banned");
  store::Ban ban;
  ban.UID = banned.id->uid();
  ban.Reason = "spam";
  ban.Created = now;
  ban.Expires = now + 3600 * 1000;
  ASSERT_TRUE(env.store->AddBan(ctx, ban));
  auto r = refusalOf(banned.login());
  EXPECT_EQ(r.code, "banned");
  EXPECT_EQ(r.msg, "you are banned: spam (until 2024-05-01T13:00:00Z)");

  // A ban by address stops users but not moderators or admins.
  store::Ban byAddr;
  // No reason and no end are set, so the message below is the bare sentence without the colon and
  // the "until" part.
  byAddr.IP = "198.51.100.1";
  byAddr.Created = now;
  ASSERT_TRUE(env.store->AddBan(ctx, byAddr));
  Client user(env, "User", "198.51.100.1");
  EXPECT_EQ(refusalOf(user.login()).msg, "you are banned");
  Client admin(env, "Admin", "198.51.100.1");
  // The role is written straight to the store before the first login, so the login has to look it
  // up there.
  ASSERT_TRUE(env.store->SetRole(ctx, admin.id->uid(), "admin"));
  EXPECT_EQ(admin.mustLogin().Role, "admin");
  EXPECT_TRUE(admin.welcome.Perms.ManageRoles);

  // Server full at max_users 2 for users, a mod still gets in.
  Client u1(env, "U1", "192.0.2.1");
  u1.mustLogin();
  Client u2(env, "U2", "192.0.2.2");
  EXPECT_EQ(refusalOf(u2.login()).msg, "server is full");
  Client mod(env, "Mod", "192.0.2.3");
  ASSERT_TRUE(env.store->SetRole(ctx, mod.id->uid(), "mod"));
  EXPECT_EQ(mod.login().T, "ok");

  // Per-address limit among logged-in sessions.
  Client m2(env, "Mod2", "192.0.2.1");
  ASSERT_TRUE(env.store->SetRole(ctx, m2.id->uid(), "mod"));
  m2.mustLogin();
  Client m3(env, "Mod3", "192.0.2.1");
  ASSERT_TRUE(env.store->SetRole(ctx, m3.id->uid(), "mod"));
  auto full = refusalOf(m3.login());
  EXPECT_EQ(full.code, "server_full");
  EXPECT_EQ(full.msg, "too many connections from your address");
}

// Both clients share one identity and differ in address. The test looks at the swap from three
// sides: the welcome of the new session, the farewell to the old one, and the events a bystander
// gets.
TEST(Login, ANewLoginReplacesTheOlderSession) {
  Env env;
  Client watcher(env, "Watcher");
  watcher.mustLogin();
  auto id = std::make_shared<testing::Identity>();
  Client first(env, "Me", "192.0.2.20", id);
  first.mustLogin();
  Client second(env, "Me", "192.0.2.21", id);
  second.mustLogin();
  // The watcher and the new session. The old session is out of the list before the welcome is
  // built, and its nickname is free again, so no " (2)" is added.
  EXPECT_EQ(second.welcome.Users.size(), 2u);
  EXPECT_EQ(second.welcome.Users.back().Nick, "Me");  // the old one no longer holds it

  ASSERT_TRUE(first.waitEnded());
  auto kicked = first.eventsAs<proto::Kicked>("kicked");
  ASSERT_EQ(kicked.size(), 1u);
  EXPECT_EQ(kicked[0].Reason, "replaced");
  EXPECT_EQ(kicked[0].Message, "this identity logged in again");
  EXPECT_EQ(first.conn->closeCode, 1008);
  EXPECT_EQ(first.conn->closeReason, "replaced");

  auto leaves = watcher.eventsAs<proto::UserLeave>("user.leave");
  ASSERT_EQ(leaves.size(), 1u);
  EXPECT_EQ(leaves[0].Session, first.sid);
  EXPECT_EQ(leaves[0].Reason, "replaced");
  auto joins = watcher.eventsAs<proto::User>("user.join");
  // One join for each of the two logins; the second carries the new session's id.
  ASSERT_EQ(joins.size(), 2u);
  EXPECT_EQ(joins[1].Session, second.sid);
  env.settle();
  EXPECT_EQ(env.hub->Info().Users, 2);
}

// The old session finishes its clean-up after the new login has stored its nickname. If that
// clean-up wrote its own record, LastNick would go back to "OldNick".
TEST(Login, AReplacedSessionLeavesTheNewerLoginsRecordAlone) {
  Env env;
  auto id = std::make_shared<testing::Identity>();
  Client first(env, "OldNick", "192.0.2.20", id);
  first.mustLogin();
  Client second(env, "NewNick", "192.0.2.21", id);
  second.mustLogin();
  ASSERT_TRUE(first.waitEnded());
  env.settle();  // the replaced session's clean-up has run
  auto stored = env.store->Identity(store::Ctx::Background(), id->uid());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->LastNick, "NewNick");
}

// A stored avatar must survive a session that could not read it. The first session sets one, the
// second runs while the lookup fails and sees an empty avatar, and its end must not write that
// empty value back.
TEST(Login, AnAvatarThatCouldNotBeLoadedIsKept) {
  Env env;
  const auto ctx = store::Ctx::Background();
  auto id = std::make_shared<testing::Identity>();
  const std::string avatar(32, 'a');
  {
    Client first(env, "Pic", "192.0.2.20", id);
    first.mustLogin();
    store::File f{avatar, id->uid(), "me.png", "image/png", 1000, 10, 10, 1714564800000};
    ASSERT_TRUE(env.store->InsertFile(ctx, f));
    ASSERT_TRUE(first.request("self.update", proto::SelfUpdate{.AvatarID = avatar}).T == "ok");
    first.hangUp();
    env.settle();
  }
  // Makes sure the avatar really was stored; without this the final check could fail for the wrong
  // reason.
  ASSERT_EQ(env.store->Identity(ctx, id->uid())->AvatarID, avatar);

  // The file table is unreadable for a while: the login shows no avatar, and the
  // session's end must not erase the stored one.
  sqlite3* db = nullptr;
  // A second connection to the same database file. Renaming the table makes queries on files fail,
  // while the identity table stays readable and the login itself can go through.
  ASSERT_EQ(sqlite3_open((env.dir.path() / "vorlane.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "ALTER TABLE files RENAME TO files_away", nullptr, nullptr, nullptr), SQLITE_OK);
  Client second(env, "Pic", "192.0.2.20", id);
  EXPECT_EQ(second.mustLogin().Users.back().AvatarID, "");
  second.hangUp();
  env.settle();
  ASSERT_EQ(sqlite3_exec(db, "ALTER TABLE files_away RENAME TO files", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  EXPECT_EQ(env.store->Identity(ctx, id->uid())->AvatarID, avatar);
}

// Which login wins depends on the order in which the connections were accepted, not on when the
// hello arrives. The older connection sends its hello last and is still refused.
TEST(Login, AnOlderLoginLosesToANewerOneAlreadyIn) {
  Env env;
  auto id = std::make_shared<testing::Identity>();
  Client older(env, "Me", "192.0.2.20", id);
  // Connecting and sending the hello are split here, so the newer client can log in between the
  // two steps.
  older.conn = env.connect(older.ip);  // accepted first (smaller number) ...
  older.waitFor("server.hello");
  Client newer(env, "Me", "192.0.2.21", id);
  newer.mustLogin();  // ... but the newer connection logs in first
  proto::ServerHello sh;
  proto::Decode(older.waitFor("server.hello"), sh);
  proto::Hello h;
  h.Version = 1;
  h.Nick = "Me";
  h.PubKey = id->pubKey();
  // The signature covers the nonce from this connection's own greeting, so the hello can be built
  // only after that greeting has been read.
  h.Sig = id->sign(proto::AuthMessage(sh.Nonce, testing::kFingerprint));
  h.CertFP = std::string(testing::kFingerprint);
  older.sendRaw(*proto::Encode("hello", 1, h));
  auto reply = refusalOf(older.waitReply(1));
  EXPECT_EQ(reply.code, "replaced");
  EXPECT_EQ(reply.msg, "a newer login of this identity is connected");
}

// A channel asked for in the hello is a wish: with a wrong password, a full channel or an unknown
// id the login still succeeds and the user lands in the default channel.
TEST(Login, FirstChannelHonoursPasswordsAndLimits) {
  Env env;
  Client admin(env, "Admin");
  ASSERT_TRUE(env.store->SetRole(store::Ctx::Background(), admin.id->uid(), "admin"));
  admin.mustLogin();
  const auto def = admin.welcome.Server.DefaultChannel;
  proto::ChannelSpec locked;
  locked.Name = "Locked";
  locked.Permanent = true;
  locked.Password = "pw";
  auto made = admin.request("ch.create", locked);
  ASSERT_EQ(made.T, "ok") << made.D.text;
  proto::Channel lockedCh;
  proto::Decode(made, lockedCh);
  proto::ChannelSpec small;
  small.Name = "Small";
  small.Permanent = true;
  small.MaxUsers = 1;
  // The creator moves in at once and takes the only place, so the channel is full for the visitor
  // who asks for it.
  small.Join = true;
  proto::Channel smallCh;
  proto::Decode(admin.request("ch.create", small), smallCh);

  struct Case {
    std::string name;
    HelloOptions hello;
    std::uint64_t want;
  };
  const Case cases[] = {
      {"right password", {.channel = lockedCh.ID, .channelPassword = "pw"}, lockedCh.ID},
      {"wrong password", {.channel = lockedCh.ID, .channelPassword = "nope"}, def},
      {"no password", {.channel = lockedCh.ID}, def},
      {"full", {.channel = smallCh.ID}, def},
      {"missing", {.channel = 999999}, def},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh address and nickname for each visitor keep the per-address limits and the nickname
    // suffixes out of this test.
    Client cl(env, "Visitor" + std::to_string(n), "192.0.2." + std::to_string(100 + n));
    ++n;
    cl.mustLogin(c.hello);
    EXPECT_EQ(cl.welcome.Users.back().Channel, c.want);
    cl.hangUp();
  }
}

TEST(Login, WelcomeFeaturesAndScreenLimits) {
  {
    Env env;
    Client cl(env, "A");
    // The client offers both features, but this hub has no screen sharing, so just the chat
    // feature is confirmed and no screen limits are sent.
    cl.mustLogin({.features = {"screen1", "chatnonce1"}});
    EXPECT_EQ(cl.welcome.Features, (std::vector<std::string>{"chatnonce1"}));
    EXPECT_FALSE(cl.welcome.Limits.Screen.has_value());
  }
  {
    Env env([](Options& o) {
      // Of these values the 40 comes back as 16 in the welcome, so the number of sources is
      // capped, while the 2500 passes unchanged.
      o.Screen = {true, 40, 2500};
    }, {}, true);
    Client cl(env, "A");
    // Offered in the opposite order to the expected one: the order of the confirmed features is
    // the server's own.
    cl.mustLogin({.features = {"chatnonce1", "screen1"}});
    EXPECT_EQ(cl.welcome.Features, (std::vector<std::string>{"screen1", "chatnonce1"}));
    ASSERT_TRUE(cl.welcome.Limits.Screen.has_value());
    EXPECT_EQ(cl.welcome.Limits.Screen->MaxSources, 16);
    EXPECT_EQ(cl.welcome.Limits.Screen->MaxKbps, 2500);
    Client noScreen(env, "B");
    noScreen.mustLogin({.features = {"chatnonce1"}});
    EXPECT_EQ(noScreen.welcome.Features, (std::vector<std::string>{"chatnonce1"}));
  }
  {
    // The same third argument as above, but with the option switched off, so the feature must not
    // be confirmed.
    Env env([](Options& o) { o.Screen = {false, 4, 0}; }, {}, true);
    Client cl(env, "A");
    cl.mustLogin({.features = {"screen1"}});
    EXPECT_TRUE(cl.welcome.Features.empty());
  }
}

// Nicknames are compared without regard to case and outer spaces, but keep the case they were
// typed in. "bob" becomes "bob (2)", and "  BOB  " is trimmed and gets (3), because (2) is taken.
TEST(Login, NicknamesGetSuffixesAndReservationsHold) {
  Env env;
  Client bob(env, "Bob");
  bob.mustLogin();
  Client bob2(env, "bob", "192.0.2.31");
  bob2.mustLogin();
  Client bob3(env, "  BOB  ", "192.0.2.32");
  bob3.mustLogin();
  EXPECT_EQ(bob2.welcome.Users.back().Nick, "bob (2)");
  EXPECT_EQ(bob3.welcome.Users.back().Nick, "BOB (3)");

  // A moderator's nickname is reserved against look-alikes even while offline.
  auto modID = std::make_shared<testing::Identity>();
  Client mod(env, "Alice", "192.0.2.40", modID);
  ASSERT_TRUE(env.store->SetRole(store::Ctx::Background(), modID->uid(), "mod"));
  mod.mustLogin();
  mod.hangUp();
  // The three Bobs are left, so the moderator is really offline when the look-alike arrives.
  ASSERT_TRUE(env.pump([&] { return env.hub->Info().Users == 3; }));
  Client poser(env, "a1ice", "192.0.2.41");
  poser.mustLogin();
  EXPECT_EQ(poser.welcome.Users.back().Nick, "a1ice (2)");
  // The reservation belongs to the identity, so its owner gets the plain nickname back while the
  // look-alike is still online.
  Client modAgain(env, "Alice", "192.0.2.40", modID);
  modAgain.mustLogin();
  EXPECT_EQ(modAgain.welcome.Users.back().Nick, "Alice");
}

TEST(Login, ChannelTreeIsRepairedAtStart) {
  Env first;
  const auto ctx = store::Ctx::Background();
  // An orphan whose parent row is gone, and no channel at all after that.
  store::Channel orphan;
  orphan.ID = *first.store->NextChannelID(ctx);
  orphan.Parent = 424242;
  orphan.Name = "Orphan";
  ASSERT_TRUE(first.store->InsertChannel(ctx, orphan));
  // Only the hub is taken down; the store stays, so the new hub starts from the damaged rows.
  first.hub.reset();
  first.start();
  {
    // The test reads the hub's own tables here, so it must hold the lock that guards them.
    std::lock_guard lock(first.core().mu_);
    EXPECT_EQ(first.core().channels_.at(orphan.ID).rec.Parent, 0u);
  }

  Env empty;
  auto all = empty.store->Channels(ctx);
  std::vector<std::uint64_t> ids;
  for (const auto& c : *all) ids.push_back(c.ID);
  // With no channel left, the start has to make a permanent default channel and also save its id
  // in the server settings, which the last check reads from the store.
  ASSERT_TRUE(empty.store->DeleteChannels(ctx, ids));
  empty.hub.reset();
  empty.start();
  Client cl(empty, "A");
  cl.mustLogin();
  ASSERT_EQ(cl.welcome.Channels.size(), 1u);
  EXPECT_EQ(cl.welcome.Channels[0].Name, "Lobby");
  EXPECT_TRUE(cl.welcome.Channels[0].Default);
  EXPECT_TRUE(cl.welcome.Channels[0].Permanent);
  EXPECT_EQ(cl.welcome.Server.DefaultChannel, cl.welcome.Channels[0].ID);
  EXPECT_EQ(empty.store->ServerSettings(ctx)->DefaultChannel, cl.welcome.Channels[0].ID);
}

TEST(Login, InboxPreviewsAndMerging) {
  EXPECT_EQ(previewText("  hello \n\t  world  "), "hello world");
  // One character over the limit of 140, so the text is cut there and an ellipsis, three bytes in
  // UTF-8, is added. The case after it has 143 characters, but its trailing spaces go first, so
  // nothing is cut.
  const std::string long141(141, 'x');
  EXPECT_EQ(previewText(long141), std::string(140, 'x') + "\xE2\x80\xA6");
  EXPECT_EQ(previewText(std::string(140, 'y') + "   "), std::string(140, 'y'));

  std::vector<store::DMSummary> base = {{"a", "A", 2, 10, 100, "old"}, {"b", "B", 1, 5, 50, "b"}};
  std::vector<store::DMSummary> added = {{"a", "A2", 3, 12, 120, "new"}, {"c", "C", 1, 11, 110, "c"}};
  // The entries for "a" become one with 2 + 3 = 5 messages and the newer text. Newest first and
  // limited to two, the result keeps "a" and "c" and drops "b".
  auto merged = mergeDMSummaries(base, added, 2);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].PeerUID, "a");
  EXPECT_EQ(merged[0].Count, 5);
  EXPECT_EQ(merged[0].LastText, "new");
  EXPECT_EQ(merged[1].PeerUID, "c");
}

}  // namespace
}  // namespace vorlane::hub
