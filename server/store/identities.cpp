/*
 * Stores one row per uid with its key, the times it was seen, and its last nick, address and
 * avatar. TouchIdentity creates or refreshes the row and returns it as stored, while
 * UpdateIdentity changes only a row that exists. TouchIdentity and Identity both decode through
 * readIdentity, which reads by position, so their column lists must keep the same order.
 */
#include "store/op.hpp"

namespace vorlane::store {
namespace {

// For a known uid, pubkey and first_seen keep their stored values whatever the caller passes. A
// uid touched at 100 and again at 250 has first_seen 100 and last_seen 250.
constexpr std::string_view kTouchIdentity =
    "INSERT INTO identities(uid, pubkey, first_seen, last_seen, last_nick, last_ip) "
    "VALUES(?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(uid) DO UPDATE SET last_seen = excluded.last_seen, last_nick = excluded.last_nick, "
    "last_ip = excluded.last_ip "
    "RETURNING uid, pubkey, first_seen, last_seen, last_nick, last_ip, avatar_id";

constexpr std::string_view kIdentity =
    "SELECT uid, pubkey, first_seen, last_seen, last_nick, last_ip, avatar_id "
    "FROM identities WHERE uid = ?";

Identity readIdentity(const sql::Row& r) {
  return Identity{
      .UID = r.text(0),
      .PubKey = r.text(1),
      .FirstSeen = r.i64(2),
      .LastSeen = r.i64(3),
      .LastNick = r.text(4),
      .LastIP = r.text(5),
      .AvatarID = r.text(6),
  };
}

}  // namespace

Result<Identity> Store::TouchIdentity(const Ctx& ctx, std::string_view uid, std::string_view pubkey,
                                      std::string_view nick, std::string_view ip, int64_t nowMs) {
  return withConn<store::Identity>(*db_, ctx, "store: touch identity", [&](sql::Conn& c) -> Result<store::Identity> {
    store::Identity id;
    // nowMs is bound twice, as first_seen and last_seen; the first one matters only when the row
    // is new.
    auto found = c.one(kTouchIdentity, [&](const sql::Row& r) { id = readIdentity(r); }, uid, pubkey,
                       nowMs, nowMs, nick, ip);
    if (!found) return errorOf(std::move(found));
    // The upsert returns a row whether it inserts or updates, so a missing row is a failure here
    // and not ErrNotFound.
    if (!*found) return fail("no rows in result set");
    return id;
  });
}

Result<Identity> Store::Identity(const Ctx& ctx, std::string_view uid) {
  return withConn<store::Identity>(*db_, ctx, "store: identity", [&](sql::Conn& c) -> Result<store::Identity> {
    store::Identity id;
    auto found = c.one(kIdentity, [&](const sql::Row& r) { id = readIdentity(r); }, uid);
    if (!found) return errorOf(std::move(found));
    if (!*found) return std::unexpected(Error(ErrNotFound));
    return id;
  });
}

Result<> Store::UpdateIdentity(const Ctx& ctx, std::string_view uid, std::string_view nick,
                               std::string_view avatarID, int64_t nowMs) {
  return withConn<void>(*db_, ctx, "store: update identity", [&](sql::Conn& c) -> Result<> {
    // Nick and avatar are both overwritten, so a caller changing one must pass the current value
    // of the other. An unknown uid changes nothing and still succeeds.
    auto r = c.run("UPDATE identities SET last_nick = ?, avatar_id = ?, last_seen = ? WHERE uid = ?",
                   nick, avatarID, nowMs, uid);
    if (!r) return errorOf(std::move(r));
    return {};
  });
}

Result<int64_t> Store::PruneIdentities(const Ctx& ctx, int64_t beforeMs) {
  return withConn<int64_t>(*db_, ctx, "store: prune identities", [&](sql::Conn& c) {
    // An identity with a row in roles is kept however old it is, and one last seen exactly at
    // beforeMs stays too.
    return c.run("DELETE FROM identities WHERE last_seen < ? AND uid NOT IN (SELECT uid FROM roles)", beforeMs);
  });
}

}  // namespace vorlane::store
