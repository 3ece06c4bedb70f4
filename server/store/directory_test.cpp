// Channels, identities, roles, privilege keys, bans, settings and file rows, on a
// real database file.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "store/store.hpp"
#include "store/testutil.hpp"

namespace vorlane::store {
namespace {

using testutil::RawDB;
using testutil::bg;
using testutil::TempDir;

// Gives each test its own temporary directory and a freshly opened store that has not been
// bootstrapped, so there are no server settings or channels until the test creates them.
class Directory : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::Open(path());
    ASSERT_TRUE(s) << s.error().text();
    store = std::move(*s);
  }
  std::filesystem::path path() const { return tmp / "vorlane.db"; }

  // Builds a minimal channel whose creation time follows from its id (id 3 gives 1003), leaving
  // the other fields at their defaults.
  Channel channel(uint64_t id, std::string name) {
    Channel c;
    c.ID = id;
    c.Name = std::move(name);
    c.CreatedAt = 1000 + static_cast<int64_t>(id);
    return c;
  }
  // Both ends are included. A failed assertion here leaves only this helper, not the calling test.
  void insertChannels(uint64_t first, uint64_t last) {
    for (uint64_t id = first; id <= last; ++id) ASSERT_TRUE(store->InsertChannel(bg, channel(id, "c")));
  }

  // Declared before store so that it is destroyed after it: the store lets go of its database
  // before the directory object is torn down.
  TempDir tmp;
  std::unique_ptr<Store> store;
};

// --- channels ---

TEST_F(Directory, ChannelIDsGrowPastEveryStoredChannel) {
  // Works without Bootstrap, so opening the store must already have created the counter row.
  auto first = store->NextChannelID(bg);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 1u);
  insertChannels(1, 5);
  // Puts the counter behind the stored channels. The next id then has to come from the highest
  // row: max(0, 5) + 1 = 6.
  RawDB(path()).exec("UPDATE settings SET value = '0' WHERE key = 'channel_seq'");
  auto next = store->NextChannelID(bg);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, 6u);
}

TEST_F(Directory, ConcurrentCallersNeverShareAChannelID) {
  // Six threads take 20 ids each, 120 in total. One result vector per thread, with the outer
  // vector never resized while they run, means no lock is needed.
  std::vector<std::vector<uint64_t>> got(6);
  std::vector<std::thread> threads;
  for (auto& mine : got) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto id = store->NextChannelID(bg);
        // In a thread, a failed assertion returns from this lambda only; the missing ids then also
        // show in the totals below.
        ASSERT_TRUE(id) << id.error().text();
        mine.push_back(*id);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<uint64_t> all;
  for (const auto& mine : got) all.insert(mine.begin(), mine.end());
  // A set of 120 entries proves there were no duplicates, and a largest id of 120 shows that the
  // sequence did not skip ahead.
  EXPECT_EQ(all.size(), 120u);
  EXPECT_EQ(*all.rbegin(), 120u);
}

TEST_F(Directory, ChannelRowsRoundTripAndUpdateKeepsCreationTime) {
  // Each field gets a value other than its default, so a column that is lost on the way shows up
  // in the comparison. Channel 3 names parent 1 before that row exists, which the insert accepts,
  // and it goes in first so that the order by id is really tested.
  Channel c{.ID = 3, .Parent = 1, .Name = "Games", .Topic = "t", .Description = "d", .Sort = -4,
            .PasswordHash = "$argon2id$x", .MaxUsers = 9, .IsDefault = true, .NoVoice = true,
            .CodecBitrate = 96000, .CodecMusic = true, .CreatedAt = 77};
  ASSERT_TRUE(store->InsertChannel(bg, c));
  ASSERT_TRUE(store->InsertChannel(bg, channel(1, "Lobby")));
  auto all = store->Channels(bg);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].ID, 1u);  // ordered by id
  EXPECT_EQ((*all)[1], c);

  Channel edited = c;
  edited.Name = "Gaming";
  edited.IsDefault = false;
  edited.CodecMusic = false;
  edited.CreatedAt = 999;  // never rewritten
  ASSERT_TRUE(store->UpdateChannel(bg, edited));
  all = store->Channels(bg);
  // The expected value gets the original time back, because 999 must not have reached the row.
  edited.CreatedAt = 77;
  EXPECT_EQ((*all)[1], edited);

  auto missing = store->UpdateChannel(bg, channel(42, "x"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrNotFound));
  // The text carries no "update channel" prefix: a missing row is reported as the bare sentinel,
  // while the duplicate below does get the operation's name.
  EXPECT_EQ(missing.error().text(), "store: not found");

  auto dup = store->InsertChannel(bg, channel(1, "again"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "store: insert channel: UNIQUE constraint failed: channels.id");
}

TEST_F(Directory, DeleteChannelRowKeepsMessagesAndIgnoresAbsentRows) {
  insertChannels(1, 1);
  RawDB db(path());
  // The message is written by raw SQL so that the test depends on no other store method.
  db.exec("INSERT INTO messages(kind, channel_id, from_uid, from_nick, text, ts) VALUES('channel', 1, 'u', 'n', 't', 1)");
  ASSERT_TRUE(store->DeleteChannelRow(bg, 1));
  // The second call finds no row and still has to succeed.
  ASSERT_TRUE(store->DeleteChannelRow(bg, 1));
  EXPECT_EQ(db.scalar("SELECT count(*) FROM channels"), "0");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM messages"), "1");
}

TEST_F(Directory, DeleteChannelsWorksInBatchesAllOrNothing) {
  RawDB db(path());
  // Creates 1200 channels with one message each, plus one server message that belongs to no
  // channel, so 1201 messages in all.
  db.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
      "INSERT INTO channels(id, name, created_at) SELECT i, 'c', 1 FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
      "INSERT INTO messages(kind, channel_id, from_uid, from_nick, text, ts) SELECT 'channel', i, 'u', 'n', 't', 1 FROM n;"
      "INSERT INTO messages(kind, from_uid, from_nick, text, ts) VALUES('server', 'u', 'n', 'keep', 1);");
  std::vector<uint64_t> ids;
  for (uint64_t i = 1; i <= 1200; ++i) ids.push_back(i);

  // A failure in the third batch undoes the first two.
  db.exec("CREATE TRIGGER boom BEFORE DELETE ON channels WHEN old.id = 1100 BEGIN SELECT RAISE(ABORT, 'boom'); END");
  // Batches of 500 put ids 1001 to 1200 in the third one, so the trigger on 1100 fires after two
  // full batches have been deleted.
  auto failed = store->DeleteChannels(bg, ids);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "store: delete channels: boom");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM channels"), "1200");
  // Messages are checked as well as channels, since each batch deletes from both tables.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM messages"), "1201");

  db.exec("DROP TRIGGER boom");
  ASSERT_TRUE(store->DeleteChannels(bg, ids));
  EXPECT_EQ(db.scalar("SELECT count(*) FROM channels"), "0");
  // The server message survives because the delete is limited to messages of kind 'channel'.
  EXPECT_EQ(db.rows("SELECT text FROM messages"), std::vector<std::string>{"keep"});
}

TEST_F(Directory, DeleteChannelsWithNoIdsTouchesNothing) {
  // With the store closed, a call that tried to lease a connection could not pass this test.
  ASSERT_TRUE(store->Close());
  EXPECT_TRUE(store->DeleteChannels(bg, {}));  // not even a connection is needed
}

TEST_F(Directory, MovingTheDefaultChannelIsOneTransaction) {
  // Bootstrap creates channel 1, "Lobby", as the default, so the test's own channel starts at 2.
  ASSERT_TRUE(store->Bootstrap(bg, {.Name = "srv", .Now = 1}));
  insertChannels(2, 2);
  auto settings = *store->ServerSettings(bg);
  settings.DefaultChannel = 2;
  Channel two = channel(2, "New default");
  two.IsDefault = true;

  RawDB db(path());
  // The trigger hits the settings, which are written after the channel. Channel 2 has therefore
  // already been renamed inside the transaction when the failure comes, and the unchanged rows
  // below prove the rollback.
  db.exec("CREATE TRIGGER boom BEFORE UPDATE ON settings BEGIN SELECT RAISE(ABORT, 'boom'); END");
  auto failed = store->UpdateChannelAndSettings(bg, two, settings);
  ASSERT_FALSE(failed);
  // The prefix names the stage that failed, not the method that was called.
  EXPECT_EQ(failed.error().text(), "store: save settings: boom");
  EXPECT_EQ(db.rows("SELECT id, name, is_default FROM channels ORDER BY id"),
            (std::vector<std::string>{"1|Lobby|1", "2|c|0"}));

  db.exec("DROP TRIGGER boom");
  ASSERT_TRUE(store->UpdateChannelAndSettings(bg, two, settings));
  // Only channel 2 was passed in, yet channel 1 loses its mark: saving the settings brings the
  // is_default flags into line with DefaultChannel.
  EXPECT_EQ(db.rows("SELECT id, name, is_default FROM channels ORDER BY id"),
            (std::vector<std::string>{"1|Lobby|0", "2|New default|1"}));
  EXPECT_EQ(store->ServerSettings(bg)->DefaultChannel, 2u);

  // No channel 9 exists, so the call must report that rather than save the settings alone.
  auto missing = store->UpdateChannelAndSettings(bg, channel(9, "x"), settings);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrNotFound));

  // A temporary channel becoming the permanent default is inserted with the settings.
  Channel three = channel(3, "Was temporary");
  three.IsDefault = true;
  settings.DefaultChannel = 3;
  ASSERT_TRUE(store->InsertChannelAndSettings(bg, three, settings));
  // group_concat lists every marked channel, so a second default would appear as "2,3".
  EXPECT_EQ(db.scalar("SELECT group_concat(id) FROM channels WHERE is_default = 1"), "3");
  auto dup = store->InsertChannelAndSettings(bg, three, settings);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "store: insert channel: UNIQUE constraint failed: channels.id");
}

// --- identities and roles ---

TEST_F(Directory, TouchIdentityKeepsKeyFirstSeenAndAvatar) {
  auto first = store->TouchIdentity(bg, "uid1", "key1", "ann", "10.0.0.1", 100);
  ASSERT_TRUE(first);
  // On the first visit the first-seen and last-seen times are both the time of the call.
  EXPECT_EQ(*first, (Identity{"uid1", "key1", 100, 100, "ann", "10.0.0.1", ""}));
  // Sets the avatar, which a visit does not supply, so that the next touch has something to
  // preserve.
  ASSERT_TRUE(store->UpdateIdentity(bg, "uid1", "anna", "f00d", 150));
  auto again = store->TouchIdentity(bg, "uid1", "other-key", "annie", "10.0.0.2", 200);
  ASSERT_TRUE(again);
  // The second visit replaces nick, address and last-seen time (200), but key1, the first-seen
  // time 100 and the avatar f00d stay.
  EXPECT_EQ(*again, (Identity{"uid1", "key1", 100, 200, "annie", "10.0.0.2", "f00d"}));
  EXPECT_EQ(*store->Identity(bg, "uid1"), *again);

  auto missing = store->Identity(bg, "nobody");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrNotFound));
  EXPECT_TRUE(store->UpdateIdentity(bg, "nobody", "x", "", 1));  // absent: no change, no error
}

TEST_F(Directory, PruneIdentitiesSparesRoleHolders) {
  ASSERT_TRUE(store->TouchIdentity(bg, "old", "k", "n", "ip", 10));
  ASSERT_TRUE(store->TouchIdentity(bg, "old-admin", "k", "n", "ip", 10));
  ASSERT_TRUE(store->TouchIdentity(bg, "recent", "k", "n", "ip", 500));
  ASSERT_TRUE(store->SetRole(bg, "old-admin", "admin"));
  // With a cutoff of 100, the two identities last seen at 10 are old enough and the one seen at
  // 500 is not. The admin is spared for its role, which leaves one deletion.
  auto n = store->PruneIdentities(bg, 100);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_TRUE(store->Identity(bg, "old-admin"));
  EXPECT_TRUE(store->Identity(bg, "recent"));
  EXPECT_FALSE(store->Identity(bg, "old"));
}

TEST_F(Directory, RolesAndPrivilegedNicks) {
  // A uid without a stored role reads as "user" instead of failing.
  EXPECT_EQ(*store->Role(bg, "u1"), "user");
  ASSERT_TRUE(store->SetRole(bg, "u1", "mod"));
  ASSERT_TRUE(store->SetRole(bg, "u2", "admin"));
  ASSERT_TRUE(store->SetRole(bg, "u3", "admin"));
  ASSERT_TRUE(store->TouchIdentity(bg, "u2", "k", "boss", "ip", 1));
  EXPECT_EQ(*store->Role(bg, "u1"), "mod");
  EXPECT_EQ(*store->CountRole(bg, "admin"), 2);
  // The map goes from uid to nick. u1 and u3 have roles but no identity row, so they are listed
  // with an empty nick rather than dropped.
  EXPECT_EQ(*store->PrivilegedNicks(bg), (std::map<std::string, std::string>{{"u1", ""}, {"u2", "boss"}, {"u3", ""}}));

  ASSERT_TRUE(store->SetRole(bg, "u1", "user"));
  EXPECT_EQ(*store->Role(bg, "u1"), "user");
  // Going back to "user" removes the row, so the default role is represented by absence.
  EXPECT_EQ(RawDB(path()).scalar("SELECT count(*) FROM roles WHERE uid = 'u1'"), "0");
}

// --- privilege keys ---

TEST_F(Directory, KeysAreStoredHashedAndWorkOnce) {
  auto key = store->CreateToken(bg, "mod", "cli", 5);
  ASSERT_TRUE(key);
  // 32 characters of six bits each correspond to 24 bytes, and 24 is divisible by three, so the
  // encoding leaves no bits over.
  EXPECT_EQ(key->size(), 32u);
  EXPECT_EQ(key->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  const std::string stored = RawDB(path()).scalar("SELECT token || '|' || role || '|' || created || '|' || created_by FROM tokens");
  EXPECT_EQ(stored.find(*key), std::string::npos);
  EXPECT_EQ(stored.substr(0, 7), "sha256:");
  // The "sha256:" prefix takes 7 characters and the hex digest 64, so the remaining columns begin
  // at position 71.
  EXPECT_EQ(stored.substr(7 + 64), "|mod|5|cli");

  auto first = store->UseToken(bg, *key);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Role, "mod");
  EXPECT_TRUE(first->Found);
  auto second = store->UseToken(bg, *key);
  ASSERT_TRUE(second);
  // A spent key is an ordinary answer, Found = false with an empty role, and not an error.
  EXPECT_FALSE(second->Found);
  EXPECT_EQ(second->Role, "");
  EXPECT_NE(*store->NewToken(), *store->NewToken());
}

TEST_F(Directory, RedeemTokenNeverDemotesAndIsAtomic) {
  // One redemption: the role held before, the role the key grants, and the role expected
  // afterwards.
  struct Case {
    std::string current, keyRole, want;
  };
  const Case cases[] = {
      {"user", "mod", "mod"}, {"user", "admin", "admin"}, {"mod", "admin", "admin"},
      {"admin", "mod", "admin"}, {"mod", "mod", "mod"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current + " redeems " + c.keyRole);
    // All cases share uid "u", so its role is set afresh each time and nothing carries over from
    // the previous case.
    ASSERT_TRUE(store->SetRole(bg, "u", c.current));
    auto key = store->CreateToken(bg, c.keyRole, "admin-uid", 1);
    auto got = store->RedeemToken(bg, *key, "u");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(got->Found);
    EXPECT_EQ(got->Role, c.want);
    EXPECT_EQ(*store->Role(bg, "u"), c.want);
    // The key is spent even where the role did not change, as when an admin redeems a "mod" key
    // and stays admin.
    EXPECT_FALSE(store->RedeemToken(bg, *key, "u")->Found);
  }

  // When the role cannot be written, the key is not spent.
  ASSERT_TRUE(store->SetRole(bg, "v", "user"));
  auto key = store->CreateToken(bg, "admin", "cli", 1);
  RawDB db(path());
  // "v" holds the default role and so has no row in roles; promoting it needs an INSERT, which is
  // what the trigger blocks.
  db.exec("CREATE TRIGGER boom BEFORE INSERT ON roles BEGIN SELECT RAISE(ABORT, 'boom'); END");
  auto failed = store->RedeemToken(bg, *key, "v");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "store: redeem token: boom");
  db.exec("DROP TRIGGER boom");
  // The same key still works, which shows that its removal was rolled back together with the
  // failed role change.
  EXPECT_EQ(store->RedeemToken(bg, *key, "v")->Role, "admin");
}

TEST_F(Directory, BootstrapAdminKeyIsShownAgainOnlyFromTheRememberedText) {
  auto cliKey = store->CreateToken(bg, "admin", "cli", 1);  // someone else's: never revoked here
  auto made = store->EnsureAdminToken(bg, 10);
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->Created);
  EXPECT_EQ(made->Key.size(), 32u);

  // The remembered text matches the stored bootstrap key, so the same key comes back with Created
  // = false and nothing new is issued.
  auto again = store->EnsureAdminToken(bg, 20, made->Key);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Key, made->Key);
  EXPECT_FALSE(again->Created);

  // Without the remembered text (file lost, or holding something else) a fresh key
  // replaces the old bootstrap key.
  auto fresh = store->EnsureAdminToken(bg, 30, "not-a-key");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->Created);
  EXPECT_NE(fresh->Key, made->Key);
  // The earlier key stops working as soon as it is replaced, and the count below confirms that a
  // single bootstrap row remains.
  EXPECT_FALSE(store->UseToken(bg, made->Key)->Found);
  EXPECT_EQ(RawDB(path()).scalar("SELECT count(*) FROM tokens WHERE created_by = 'bootstrap'"), "1");

  // This creates the first admin and also proves that the key made under "cli" outlived the
  // replacement above.
  ASSERT_TRUE(store->RedeemToken(bg, *cliKey, "first-admin"));
  auto none = store->EnsureAdminToken(bg, 40, fresh->Key);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Key, "");
  EXPECT_FALSE(none->Created);
  // The count of 1 shows that EnsureAdminToken returned no key once an admin existed but left the
  // bootstrap row in place; removing it is this separate call, which is harmless to repeat.
  EXPECT_EQ(*store->RevokeBootstrapTokens(bg), 1);
  EXPECT_EQ(*store->RevokeBootstrapTokens(bg), 0);
}

TEST(DirectoryUpgrade, ClearTextKeysAreHashedOnOpen) {
  TempDir tmp;
  const auto path = tmp / "vorlane.db";
  // The first open creates the tables; closing it lets the second open run the conversion on an
  // existing file.
  Store::Open(path).value()->Close();
  // Inserted by raw SQL because CreateToken would store a hash instead of the clear text.
  RawDB(path).exec("INSERT INTO tokens(token, role, created, created_by) VALUES('old-clear-key', 'mod', 1, 'cli')");
  auto s = Store::Open(path);
  ASSERT_TRUE(s);
  EXPECT_EQ(RawDB(path).scalar("SELECT count(*) FROM tokens WHERE token LIKE '%old-clear-key%'"), "0");
  // The holder's original text must keep working after the conversion, with its role unchanged.
  auto use = (*s)->UseToken(bg, "old-clear-key");
  ASSERT_TRUE(use);
  EXPECT_TRUE(use->Found);
  EXPECT_EQ(use->Role, "mod");
}

// --- bans ---

TEST_F(Directory, FindBanPrefersPermanentThenLatestExpiry) {
  const int64_t now = 1000;
  auto timed = store->AddBan(bg, {.UID = "u1", .Nick = "n", .Reason = "r", .By = "mod", .Created = 1, .Expires = 5000});
  auto later = store->AddBan(bg, {.IP = "10.0.0.1", .Created = 2, .Expires = 9000});
  ASSERT_TRUE(timed && later);
  EXPECT_LT(*timed, *later);
  // The banned address is second in the list, so a lookup that compared the first key alone would
  // miss it.
  const std::vector<std::string> keys{"10.0.0.9", "10.0.0.1"};

  auto found = store->FindBan(bg, "u1", keys, now);
  ASSERT_TRUE(found);
  // Both bans match, one by uid until 5000 and one by address until 9000, and the later end
  // decides.
  EXPECT_EQ(found->ID, *later);  // the one that ends last

  auto permanent = store->AddBan(bg, {.UID = "u1", .Created = 3, .Expires = 0});
  found = store->FindBan(bg, "u1", keys, now);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ID, *permanent);
  // Fields left out when adding come back empty or zero, so a partly filled ban survives the round
  // trip.
  EXPECT_EQ(*found, (Ban{.ID = *permanent, .UID = "u1", .Created = 3}));

  // Only by address, only by uid, and never through empty values.
  EXPECT_EQ(store->FindBan(bg, "other", keys, now)->ID, *later);
  // With no address keys the address half of the condition is constantly false, and the uid alone
  // has to find the ban.
  EXPECT_EQ(store->FindBan(bg, "u1", {}, now)->ID, *permanent);
  // Bans with an empty uid and with an empty ip are both stored at this point, so a plain equality
  // test would match them here.
  auto none = store->FindBan(bg, "", std::vector<std::string>{""}, now);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrNotFound));
}

TEST_F(Directory, BansEndAtTheirExpiryTime) {
  auto a = store->AddBan(bg, {.UID = "u1", .Created = 1, .Expires = 100});
  auto b = store->AddBan(bg, {.UID = "u2", .Created = 2, .Expires = 0});
  auto c = store->AddBan(bg, {.UID = "u3", .Created = 3, .Expires = 200});
  // The time is exactly the expiry of "u1", which must already count as over; "u2" with 0 and "u3"
  // with 200 remain.
  auto active = store->ActiveBans(bg, 100);
  ASSERT_TRUE(active);
  ASSERT_EQ(active->size(), 2u);
  EXPECT_EQ((*active)[0].ID, *c);  // newest first
  EXPECT_EQ((*active)[1].ID, *b);
  EXPECT_FALSE(store->FindBan(bg, "u1", {}, 100));
  // One millisecond earlier the same ban still applies.
  EXPECT_TRUE(store->FindBan(bg, "u1", {}, 99));
  // Pruning uses the same boundary and removes "u1" alone; the expiry 0 of "u2" is not mistaken
  // for a time in the past.
  EXPECT_EQ(*store->PruneBans(bg, 100), 1);
  EXPECT_TRUE(*store->DeleteBan(bg, *c));
  EXPECT_FALSE(*store->DeleteBan(bg, *c));
  EXPECT_FALSE(*store->DeleteBan(bg, *a));  // pruned already
}

// --- settings ---

TEST_F(Directory, BootstrapSeedsOnce) {
  // The empty default name selects "Lobby", and naming an AFK channel asks for a second channel to
  // be created.
  const BootstrapSeed seed{.Name = "My server", .Welcome = "hi", .MaxUsers = 32, .AFKChannelName = "Away",
                           .AFKAfterSec = 600, .DefaultChannelName = "", .Now = 42};
  auto seeded = store->Bootstrap(bg, seed);
  ASSERT_TRUE(seeded);
  EXPECT_TRUE(*seeded);
  auto s = store->ServerSettings(bg);
  ASSERT_TRUE(s);
  // In order: name, welcome, user limit, default channel 1, AFK channel 2 and the idle time of 600
  // seconds.
  EXPECT_EQ(*s, (ServerSettings{"My server", "hi", 32, 1, 2, 600}));
  auto channels = store->Channels(bg);
  ASSERT_EQ(channels->size(), 2u);
  EXPECT_EQ((*channels)[0], (Channel{.ID = 1, .Name = "Lobby", .IsDefault = true, .CreatedAt = 42}));
  // The AFK channel gets the sort value 1000 and has voice turned off.
  EXPECT_EQ((*channels)[1], (Channel{.ID = 2, .Name = "Away", .Sort = 1000, .NoVoice = true, .CreatedAt = 42}));

  BootstrapSeed other = seed;
  other.Name = "Changed";
  other.DefaultChannelName = "Hall";
  // False means the seed was ignored. The changed name and the new channel name must both leave no
  // trace.
  EXPECT_FALSE(*store->Bootstrap(bg, other));
  EXPECT_EQ(store->ServerSettings(bg)->Name, "My server");
  EXPECT_EQ(store->Channels(bg)->size(), 2u);
}

TEST_F(Directory, BootstrapWithoutAFKChannelStoresNoIdleTime) {
  // An idle time is given without a channel to move people to, so 0 is stored in place of 300.
  ASSERT_TRUE(store->Bootstrap(bg, {.Name = "s", .AFKAfterSec = 300, .DefaultChannelName = "Hall", .Now = 1}));
  RawDB db(path());
  // Listing all rows also pins the counter: it stands at 1 after the one channel was created, so
  // the next id will be 2.
  EXPECT_EQ(db.rows("SELECT key, value FROM settings ORDER BY key"),
            (std::vector<std::string>{"afk_after_sec|0", "afk_channel|0", "channel_seq|1", "default_channel|1",
                                      "max_users|0", "server_name|s", "welcome|"}));
  EXPECT_EQ(db.scalar("SELECT name FROM channels"), "Hall");
}

TEST_F(Directory, SettingsBeforeBootstrapAndUnreadableValues) {
  // The table is not empty at this point, as opening the store already added the channel counter;
  // what is missing are the server's own settings.
  auto missing = store->ServerSettings(bg);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrSettingsMissing));
  EXPECT_EQ(missing.error().text(), "store: settings missing (Bootstrap not run)");

  ASSERT_TRUE(store->Bootstrap(bg, {.Name = "s", .MaxUsers = 5, .Now = 1}));
  // One value is not a number and the other is negative where an unsigned id is expected. Both
  // must read as 0 without failing the whole call.
  RawDB(path()).exec("UPDATE settings SET value = 'lots' WHERE key = 'max_users';"
                     "UPDATE settings SET value = '-3' WHERE key = 'default_channel'");
  auto s = store->ServerSettings(bg);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->MaxUsers, 0);
  EXPECT_EQ(s->DefaultChannel, 0u);
}

TEST_F(Directory, SaveServerSettingsMarksExactlyTheDefaultChannel) {
  insertChannels(5, 8);
  // The positions are name, welcome, user limit 10, default channel 7, no AFK channel and no idle
  // time.
  ServerSettings s{"n", "w", 10, 7, 0, 0};
  ASSERT_TRUE(store->SaveServerSettings(bg, s));
  RawDB db(path());
  EXPECT_EQ(db.scalar("SELECT group_concat(id) FROM channels WHERE is_default = 1"), "7");
  EXPECT_EQ(*store->ServerSettings(bg), s);
  s.DefaultChannel = 99;
  // No channel 99 exists. The save still succeeds, and it clears the mark from channel 7 without
  // setting another.
  ASSERT_TRUE(store->SaveServerSettings(bg, s));
  EXPECT_EQ(db.scalar("SELECT count(*) FROM channels WHERE is_default = 1"), "0");
}

// --- file rows ---

TEST_F(Directory, FileRowsAndUploadTotals) {
  const File f{.ID = "0123456789abcdef0123456789abcdef", .UploaderUID = "u1", .Name = "cat.png",
               .Mime = "image/png", .Size = 300, .Width = 640, .Height = 480, .Created = 100};
  ASSERT_TRUE(store->InsertFile(bg, f));
  ASSERT_TRUE(store->InsertFile(bg, {.ID = "b", .UploaderUID = "u1", .Name = "x", .Mime = "m", .Size = 50, .Created = 200}));
  ASSERT_TRUE(store->InsertFile(bg, {.ID = "c", .UploaderUID = "u2", .Name = "x", .Mime = "m", .Size = 7, .Created = 200}));
  EXPECT_EQ(*store->File(bg, f.ID), f);
  EXPECT_EQ(f.Attachment(), (Attachment{f.ID, "cat.png", 300, "image/png", 640, 480}));
  // The start time is inclusive: from 100 on, u1 has 300 + 50 = 350, and from 101 on only the 50
  // is left. The 7 bytes of u2 are not counted.
  EXPECT_EQ(*store->UploadedSince(bg, "u1", 100), 350);
  EXPECT_EQ(*store->UploadedSince(bg, "u1", 101), 50);
  EXPECT_EQ(*store->UploadedSince(bg, "nobody", 0), 0);

  auto missing = store->File(bg, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrNotFound));
  auto dup = store->InsertFile(bg, f);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "store: insert file: UNIQUE constraint failed: files.id");
  ASSERT_TRUE(store->DeleteFile(bg, f.ID));
  // Deleting a file row that is already gone succeeds, as with channel rows.
  ASSERT_TRUE(store->DeleteFile(bg, f.ID));
  EXPECT_FALSE(store->File(bg, f.ID));
}

TEST_F(Directory, OrphanFilesSkipsReferencedAndRecentFiles) {
  // The newer orphan is inserted first, so the expected order below can come only from the
  // creation times. The two referenced files are the oldest and would lead the list if references
  // were ignored.
  for (auto [id, created] : std::vector<std::pair<std::string, int64_t>>{
           {"old-orphan-2", 20}, {"old-orphan-1", 10}, {"in-message", 5}, {"avatar", 5}, {"recent", 500}}) {
    ASSERT_TRUE(store->InsertFile(bg, {.ID = id, .UploaderUID = "u", .Name = "n", .Mime = "m", .Size = 1, .Created = created}));
  }
  ASSERT_TRUE(store->TouchIdentity(bg, "u", "k", "n", "ip", 1));
  ASSERT_TRUE(store->UpdateIdentity(bg, "u", "n", "avatar", 1));
  RawDB db(path());
  db.exec("INSERT INTO messages(id, kind, from_uid, from_nick, text, ts) VALUES(1, 'server', 'u', 'n', 't', 1);"
          "INSERT INTO message_files(message_id, file_id) VALUES(1, 'in-message')");
  EXPECT_EQ(*store->OrphanFiles(bg, 100, 10), (std::vector<std::string>{"old-orphan-1", "old-orphan-2"}));
  // The limit applies after sorting, so a limit of 1 returns the oldest orphan.
  EXPECT_EQ(*store->OrphanFiles(bg, 100, 1), (std::vector<std::string>{"old-orphan-1"}));
  // The message's link rows go with it (foreign keys on), and its file becomes an orphan.
  db.exec("PRAGMA foreign_keys = ON; DELETE FROM messages WHERE id = 1");
  // The third orphan is "in-message"; "avatar" is still in use and "recent" is younger than the
  // cutoff.
  EXPECT_EQ(store->OrphanFiles(bg, 100, 10)->size(), 3u);
}

// The delete has to check references again by itself, because a list from OrphanFiles may be out
// of date by the time it is used.
TEST_F(Directory, UnreferencedDeleteKeepsAFileThatGainedAReference) {
  for (const char* id : {"orphan", "now-in-message", "now-avatar"}) {
    ASSERT_TRUE(store->InsertFile(bg, {.ID = id, .UploaderUID = "u", .Name = "n", .Mime = "m", .Size = 1, .Created = 1}));
  }
  EXPECT_EQ(store->OrphanFiles(bg, 100, 10)->size(), 3u);
  // Between finding the orphans and deleting them, two of them were taken up.
  ASSERT_TRUE(store->TouchIdentity(bg, "u", "k", "n", "ip", 1));
  ASSERT_TRUE(store->UpdateIdentity(bg, "u", "n", "now-avatar", 1));
  RawDB db(path());
  db.exec("INSERT INTO messages(id, kind, from_uid, from_nick, text, ts) VALUES(1, 'server', 'u', 'n', 't', 1);"
          "INSERT INTO message_files(message_id, file_id) VALUES(1, 'now-in-message')");
  // False reports that nothing was deleted, both for a file in use and for one that no longer
  // exists.
  EXPECT_EQ(store->DeleteUnreferencedFile(bg, "now-in-message"), false);
  EXPECT_EQ(store->DeleteUnreferencedFile(bg, "now-avatar"), false);
  EXPECT_EQ(store->DeleteUnreferencedFile(bg, "orphan"), true);
  EXPECT_EQ(store->DeleteUnreferencedFile(bg, "orphan"), false);  // already gone
  EXPECT_TRUE(store->File(bg, "now-in-message"));
  EXPECT_TRUE(store->File(bg, "now-avatar"));
  EXPECT_FALSE(store->File(bg, "orphan"));
}

// --- the caller's deadline ---

TEST_F(Directory, ExpiredDeadlineFailsWithTheOperationsContext) {
  Ctx expired;
  // A deadline already in the past makes the outcome independent of how fast the query runs.
  expired.deadline = Ctx::Clock::now() - std::chrono::seconds(1);
  auto r = store->Channels(expired);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrDeadlineExceeded));
  EXPECT_EQ(r.error().text(), "store: channels: context deadline exceeded");

  std::stop_source src;
  // The stop is requested before the call while the ten-second deadline is still far off, so the
  // error must be the cancellation and not the timeout.
  src.request_stop();
  auto c = store->CountRole(Ctx::WithTimeout(RequestTimeout, src.get_token()), "admin");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(ErrCanceled));
  EXPECT_EQ(c.error().text(), "store: count role: context canceled");
}

}  // namespace
}  // namespace vorlane::store
