/*
 * Stores bans in one table and answers which of them are in force at a time the caller supplies.
 * An expiry of 0 means permanent, and a timed ban is over as soon as the current time equals its
 * expiry; the listing, the lookup and the pruning share that boundary. Both reading paths select
 * one column list and build their results through one row reader. Address matching is the only
 * part whose SQL text changes with its input.
 */
#include "store/op.hpp"

namespace vorlane::store {
namespace {

// The order here is a contract with readBan, which picks columns by position: moving one means
// renumbering both.
constexpr std::string_view kBanColumns = "SELECT id, uid, ip, nick, reason, by_nick, created, expires FROM bans";

// Address-key counts up to this keep their FindBan statement prepared; longer lists
// (never sent by the server itself) are prepared for the one call.
constexpr size_t kCachedKeyLists = 4;

Ban readBan(const sql::Row& r) {
  return Ban{
      .ID = r.u64(0),
      .UID = r.text(1),
      .IP = r.text(2),
      .Nick = r.text(3),
      .Reason = r.text(4),
      .By = r.text(5),
      .Created = r.i64(6),
      .Expires = r.i64(7),
  };
}

}  // namespace

Result<uint64_t> Store::AddBan(const Ctx& ctx, const store::Ban& ban) {
  return withConn<uint64_t>(*db_, ctx, "store: add ban", [&](sql::Conn& c) -> Result<uint64_t> {
    uint64_t id = 0;
    auto found = c.one(
        "INSERT INTO bans(uid, ip, nick, reason, by_nick, created, expires) VALUES(?,?,?,?,?,?,?) RETURNING id",
        [&](const sql::Row& r) { id = r.u64(0); }, ban.UID, ban.IP, ban.Nick, ban.Reason, ban.By, ban.Created,
        ban.Expires);
    if (!found) return errorOf(std::move(found));
    if (!*found) return fail("no rows in result set");
    return id;
  });
}

Result<bool> Store::DeleteBan(const Ctx& ctx, uint64_t id) {
  return withConn<bool>(*db_, ctx, "store: delete ban", [&](sql::Conn& c) -> Result<bool> {
    auto n = c.run("DELETE FROM bans WHERE id = ?", id);
    if (!n) return errorOf(std::move(n));
    // False means no row had this id, which is not an error: deleting one ban twice gives true,
    // then false.
    return *n > 0;
  });
}

Result<std::vector<Ban>> Store::ActiveBans(const Ctx& ctx, int64_t nowMs) {
  static const std::string query = std::string(kBanColumns) + " WHERE expires = 0 OR expires > ? ORDER BY id DESC";
  return withConn<std::vector<store::Ban>>(*db_, ctx, "store: bans", [&](sql::Conn& c) -> Result<std::vector<store::Ban>> {
    std::vector<store::Ban> out;
    if (auto r = c.each(query, [&](const sql::Row& row) { out.push_back(readBan(row)); }, nowMs); !r) {
      return errorOf(std::move(r));
    }
    return out;
  });
}

Result<Ban> Store::FindBan(const Ctx& ctx, std::string_view uid, std::span<const std::string> addressKeys,
                           int64_t nowMs) {
  std::string byAddress = "0";  // no address: never true
  if (!addressKeys.empty()) {
    // The ip <> '' test keeps an empty key from matching bans that were stored without an address.
    // Two keys give "ip <> '' AND ip IN (?, ?)".
    byAddress = "ip <> '' AND ip IN (?";
    for (size_t i = 1; i < addressKeys.size(); ++i) byAddress += ", ?";
    byAddress += ")";
  }
  // A permanent ban sorts first because expires = 0 evaluates to 1 for it; after that the latest
  // expiry wins. Of expiries 5000, 9000 and 0 the row with 0 is returned.
  const std::string query = std::string(kBanColumns) + " WHERE ((uid <> '' AND uid = ?) OR (" + byAddress +
                            ")) AND (expires = 0 OR expires > ?) ORDER BY expires = 0 DESC, expires DESC LIMIT 1";
  const sql::Sql stmt = addressKeys.size() <= kCachedKeyLists ? sql::Sql(query) : sql::Sql::Once(query);
  return withConn<store::Ban>(*db_, ctx, "store: find ban", [&](sql::Conn& c) -> Result<store::Ban> {
    store::Ban ban;
    // The arguments follow the placeholders in the text: uid, one per address key, then the time.
    auto found = c.one(stmt, [&](const sql::Row& r) { ban = readBan(r); }, uid, addressKeys, nowMs);
    if (!found) return errorOf(std::move(found));
    if (!*found) return std::unexpected(Error(ErrNotFound));
    return ban;
  });
}

Result<int64_t> Store::PruneBans(const Ctx& ctx, int64_t nowMs) {
  return withConn<int64_t>(*db_, ctx, "store: prune bans", [&](sql::Conn& c) {
    return c.run("DELETE FROM bans WHERE expires <> 0 AND expires <= ?", nowMs);
  });
}

}  // namespace vorlane::store
