// Roles and privilege keys. A key is a secret: the database holds only its hash, so
// neither a copy of the database nor a backup yields a usable key.
#include "store/codec.hpp"
#include "store/op.hpp"

namespace vorlane::store {
namespace {

// A uid without a row counts as "user": roleOn falls back to it and setRoleOn deletes the row
// instead of storing that role.
constexpr std::string_view kRole = "SELECT role FROM roles WHERE uid = ?";
constexpr std::string_view kDeleteRole = "DELETE FROM roles WHERE uid = ?";
constexpr std::string_view kUpsertRole =
    "INSERT INTO roles(uid, role) VALUES(?, ?) ON CONFLICT(uid) DO UPDATE SET role = excluded.role";
// Reading the role and deleting the row are one statement, so a key works once: a second use finds
// no row.
constexpr std::string_view kUseToken = "DELETE FROM tokens WHERE token = ? RETURNING role";
constexpr std::string_view kCountRole = "SELECT count(*) FROM roles WHERE role = ?";

// Random bytes per key: 24 bytes give 32 characters of URL-safe base64.
constexpr size_t kTokenBytes = 24;

// Orders roles for comparison in RedeemToken. An unknown name ranks 0, below "user", so a key
// carrying one cannot replace a known role.
int rank(std::string_view role) {
  if (role == "admin") return 3;
  if (role == "mod") return 2;
  if (role == "user") return 1;
  return 0;
}

Result<std::string> roleOn(sql::Conn& c, std::string_view uid) {
  std::string role = "user";
  // When no row matches, the callback does not run and the initial "user" stands; only a failed
  // query is an error.
  if (auto r = c.one(kRole, [&](const sql::Row& row) { role = row.text(0); }, uid); !r) return errorOf(std::move(r));
  return role;
}

Result<> setRoleOn(sql::Conn& c, std::string_view uid, std::string_view role) {
  auto r = role == "user" ? c.run(kDeleteRole, uid) : c.run(kUpsertRole, uid, role);
  if (!r) return errorOf(std::move(r));
  return {};
}

Result<TokenUse> useTokenOn(sql::Conn& c, std::string_view token) {
  TokenUse use;
  // The table holds hashes, so the presented key is hashed the same way before the lookup.
  auto found = c.one(kUseToken, [&](const sql::Row& row) { use.Role = row.text(0); }, tokenHash(token));
  if (!found) return errorOf(std::move(found));
  use.Found = *found;
  return use;
}

Result<int64_t> countOn(sql::Conn& c, sql::Sql query, std::string_view arg) {
  int64_t n = 0;
  if (auto r = c.one(query, [&](const sql::Row& row) { n = row.i64(0); }, arg); !r) return errorOf(std::move(r));
  return n;
}

}  // namespace

Result<std::string> Store::Role(const Ctx& ctx, std::string_view uid) {
  return withConn<std::string>(*db_, ctx, "store: role", [&](sql::Conn& c) { return roleOn(c, uid); });
}

Result<> Store::SetRole(const Ctx& ctx, std::string_view uid, std::string_view role) {
  return withConn<void>(*db_, ctx, "store: set role", [&](sql::Conn& c) { return setRoleOn(c, uid, role); });
}

Result<std::map<std::string, std::string>> Store::PrivilegedNicks(const Ctx& ctx) {
  using Nicks = std::map<std::string, std::string>;
  return withConn<Nicks>(*db_, ctx, "store: privileged nicks", [&](sql::Conn& c) -> Result<Nicks> {
    Nicks out;
    // The LEFT JOIN keeps role holders that have no identities row; they appear in the map with an
    // empty nickname instead of dropping out.
    auto r = c.each(
        "SELECT r.uid, COALESCE(i.last_nick, '') FROM roles r "
        "LEFT JOIN identities i ON i.uid = r.uid WHERE r.role IN (?, ?)",
        [&](const sql::Row& row) { out[row.text(0)] = row.text(1); }, "mod", "admin");
    if (!r) return errorOf(std::move(r));
    return out;
  });
}

Result<int64_t> Store::CountRole(const Ctx& ctx, std::string_view role) {
  return withConn<int64_t>(*db_, ctx, "store: count role", [&](sql::Conn& c) { return countOn(c, kCountRole, role); });
}

Result<std::string> Store::NewToken() {
  auto bytes = codec::RandomBytes(kTokenBytes);
  if (!bytes) return errorOf(std::move(bytes));
  // The flag selects the URL-safe alphabet, with '-' and '_' in place of '+' and '/'.
  return codec::Base64Raw(*bytes, true);
}

Result<std::string> Store::CreateToken(const Ctx& ctx, std::string_view role, std::string_view creator,
                                       int64_t nowMs) {
  return withConn<std::string>(*db_, ctx, "store: create token", [&](sql::Conn& c) -> Result<std::string> {
    auto key = NewToken();
    if (!key) return key;
    // Only the hash is written. The returned key is the caller's one chance to see it, as it
    // cannot be read back from the table.
    auto r = c.run("INSERT INTO tokens(token, role, created, created_by) VALUES(?, ?, ?, ?)", tokenHash(*key),
                   role, nowMs, creator);
    if (!r) return errorOf(std::move(r));
    return key;
  });
}

Result<TokenUse> Store::UseToken(const Ctx& ctx, std::string_view token) {
  return withConn<TokenUse>(*db_, ctx, "store: use token", [&](sql::Conn& c) { return useTokenOn(c, token); });
}

Result<TokenUse> Store::RedeemToken(const Ctx& ctx, std::string_view token, std::string_view uid) {
  return withConn<TokenUse>(*db_, ctx, "store: redeem token", [&](sql::Conn& c) -> Result<TokenUse> {
    TokenUse out;
    // Spending the key and granting the role share one transaction, so a failed grant does not use
    // up the key.
    auto r = c.tx([&]() -> Result<> {
      auto use = useTokenOn(c, token);
      if (!use) return errorOf(std::move(use));
      // An unknown or already spent key is a success with Found false and an empty Role, and the
      // user's role stays as it was.
      if (!use->Found) return {};
      auto current = roleOn(c, uid);
      if (!current) return errorOf(std::move(current));
      out.Found = true;
      // Redeeming never lowers a role: an admin using a "mod" key compares 2 >= 3 and stays admin,
      // though the key is spent. A plain user with the same key compares 2 >= 1 and becomes mod.
      out.Role = rank(use->Role) >= rank(*current) ? use->Role : *current;
      return setRoleOn(c, uid, out.Role);
    });
    if (!r) return errorOf(std::move(r));
    return out;
  });
}

Result<AdminToken> Store::EnsureAdminToken(const Ctx& ctx, int64_t nowMs, std::string_view remembered) {
  return withConn<AdminToken>(*db_, ctx, "store: admin token", [&](sql::Conn& c) -> Result<AdminToken> {
    AdminToken out;
    // The admin count, the check of the remembered key and the replacement run in one transaction,
    // so the decision and the write rest on the same state.
    auto r = c.tx([&]() -> Result<> {
      auto admins = countOn(c, kCountRole, "admin");
      if (!admins) return errorOf(std::move(admins));
      // With an admin present the result stays empty, Key "" and Created false, and existing
      // bootstrap keys are left alone.
      if (*admins > 0) return {};
      if (!remembered.empty()) {
        // A stored hash cannot be turned back into a key, so the old key can be shown again only
        // if the caller still has it. It must also still be unspent and for the admin role.
        auto still = countOn(c, "SELECT count(*) FROM tokens WHERE token = ? AND role = 'admin'", tokenHash(remembered));
        if (!still) return errorOf(std::move(still));
        if (*still > 0) {
          out.Key = remembered;
          return {};
        }
      }
      // The key shown before is gone or unknown: replace unused bootstrap keys by a
      // fresh one, so exactly one bootstrap key is ever valid.
      if (auto d = c.run("DELETE FROM tokens WHERE created_by = 'bootstrap'"); !d) return errorOf(std::move(d));
      auto key = NewToken();
      if (!key) return errorOf(std::move(key));
      // The 'bootstrap' mark in created_by is what the delete above and RevokeBootstrapTokens
      // match on, so the text must be the same in all of them.
      auto ins = c.run("INSERT INTO tokens(token, role, created, created_by) VALUES(?, ?, ?, 'bootstrap')",
                       tokenHash(*key), "admin", nowMs);
      if (!ins) return errorOf(std::move(ins));
      out = {*key, true};
      return {};
    });
    if (!r) return errorOf(std::move(r));
    return out;
  });
}

// Redeemed keys have already left the table, so this removes unspent bootstrap keys; keys from
// CreateToken stay unless their creator was 'bootstrap'. A remembered key then fails the check in
// EnsureAdminToken, which mints a new one if there is still no admin.
Result<int64_t> Store::RevokeBootstrapTokens(const Ctx& ctx) {
  return withConn<int64_t>(*db_, ctx, "store: revoke bootstrap tokens",
                           [&](sql::Conn& c) { return c.run("DELETE FROM tokens WHERE created_by = 'bootstrap'"); });
}

}  // namespace vorlane::store
