// Moderation rules that the end-to-end suite cannot reach from outside: the last
// admin guard, a failed ban write that must leave everybody connected, and the
// rank rules of kicks, moves and mutes between moderators and admins.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "hub/testutil.hpp"

namespace vorlane::hub {
namespace {

using testing::Client;
using testing::Env;
using testing::loginAs;

proto::Error errorOf(Client& c, std::string_view type, const auto& payload) {
  return Client::errorOf(c.request(type, payload));
}

TEST(Moderation, TheLastAdminCannotBeDemoted) {
  Env env;
  auto a = loginAs(env, "A", "admin", "192.0.2.1");
  auto b = loginAs(env, "B", "admin", "192.0.2.2");
  // A's admin role went away in the store behind the hub's back (another
  // server process, a manual edit): B is now the only admin on record.
  ASSERT_TRUE(env.store->SetRole(store::Ctx::Background(), a->id->uid(), "user"));
  auto last = errorOf(*a, "mod.role", proto::SetRoleReq{b->id->uid(), "user"});
  EXPECT_EQ(last.Code, "forbidden");
  EXPECT_EQ(last.Message, "at least one admin must remain");
  EXPECT_EQ(*env.store->Role(store::Ctx::Background(), b->id->uid()), "admin");
}

TEST(Moderation, AFailedBanWriteDisconnectsNobody) {
  Env env;
  auto admin = loginAs(env, "Admin", "admin", "192.0.2.1");
  auto target = loginAs(env, "Target", "user", "192.0.2.2");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((env.dir.path() / "vorlane.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "ALTER TABLE bans RENAME TO bans_away", nullptr, nullptr, nullptr),
            SQLITE_OK);
  proto::BanReq ban;
  ban.Session = target->sid;
  auto err = errorOf(*admin, "mod.ban", ban);
  EXPECT_EQ(err.Code, "internal");
  env.settle();
  EXPECT_FALSE(target->conn->ended());
  EXPECT_TRUE(target->events("kicked").empty());
  sqlite3_close(db);
}

TEST(Moderation, RanksBetweenModeratorsAndAdmins) {
  Env env;
  auto admin = loginAs(env, "Admin", "admin", "192.0.2.1");
  auto mod = loginAs(env, "Mod", "mod", "192.0.2.2");
  auto mod2 = loginAs(env, "Mod2", "mod", "192.0.2.3");
  const std::uint64_t lobby = admin->welcome.Server.DefaultChannel;

  proto::KickReq kick{admin->sid, false, ""};
  proto::ServerMuteReq muteAdmin{admin->sid, true};
  proto::ServerMuteReq muteSelf{mod->sid, true};
  proto::MoveUserReq moveAdmin{admin->sid, lobby};
  proto::MoveUserReq moveSelf{mod->sid, lobby};
  proto::KickReq kickSelf{mod->sid, true, ""};
  proto::KickReq kickMod{mod2->sid, true, "peer review"};
  EXPECT_EQ(errorOf(*mod, "mod.kick", kick).Message, "insufficient permissions");
  EXPECT_EQ(errorOf(*mod, "mod.mute", muteAdmin).Message, "insufficient permissions");
  EXPECT_EQ(errorOf(*mod, "mod.move", moveAdmin).Message, "insufficient permissions");
  EXPECT_EQ(errorOf(*mod, "mod.kick", kickSelf).Message, "you cannot kick yourself");
  EXPECT_EQ(mod->request("mod.move", moveSelf).T, "ok");
  EXPECT_EQ(mod->request("mod.mute", muteSelf).T, "ok");
  EXPECT_EQ(mod->request("mod.kick", kickMod).T, "ok");
  ASSERT_TRUE(mod2->waitEnded());
  auto kicked = mod2->eventsAs<proto::Kicked>("kicked");
  ASSERT_EQ(kicked.size(), 1u);
  EXPECT_EQ(kicked[0], (proto::Kicked{"kick", "Mod", "peer review", 0}));
  EXPECT_EQ(mod2->conn->closeCode, 1008);
  EXPECT_EQ(mod2->conn->closeReason, "kick");
  auto leaves = admin->eventsAs<proto::UserLeave>("user.leave");
  ASSERT_EQ(leaves.size(), 1u);
  EXPECT_EQ(leaves[0], (proto::UserLeave{mod2->sid, "kick", mod->sid, "peer review"}));
}

}  // namespace
}  // namespace vorlane::hub
