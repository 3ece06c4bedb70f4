// The frame of every store operation: borrow a connection watched by the caller's
// Ctx, run the statements, and put the operation's name in front of any failure
// except the store's own complete errors (ErrNotFound, ErrSettingsMissing), which
// callers compare by identity. Internal to the store.
#pragma once

#include <chrono>
#include <string_view>
#include <utility>

#include "store/sqlite.hpp"
#include "store/store.hpp"

namespace vorlane::store {

template <typename T, typename Fn>
Result<T> withConn(sql::Pool& pool, const Ctx& ctx, std::string_view what, Fn&& fn) {
  struct Timed {
    const sql::Pool& pool;
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    ~Timed() { pool.observeCall(std::chrono::steady_clock::now() - start); }
  } timed{pool};
  auto lease = pool.acquire(ctx);
  if (!lease) return std::unexpected(std::move(lease).error().wrap(what));
  Result<T> r = fn(**lease);
  if (!r && !r.error().is(ErrNotFound) && !r.error().is(ErrSettingsMissing)) {
    return std::unexpected(std::move(r).error().wrap(what));
  }
  return r;
}

// The error of a failed Result, for returning from a function of another Result type.
template <typename T>
std::unexpected<Error> errorOf(Result<T>&& r) {
  return std::unexpected(std::move(r).error());
}

// How a privilege key is kept in the database: never the key itself.
std::string tokenHash(std::string_view key);

// Statements shared by several operations, run on the caller's connection (inside
// the caller's transaction where it has one).
Result<uint64_t> nextChannelIDOn(sql::Conn& c);
Result<> insertChannelOn(sql::Conn& c, const Channel& ch);
Result<> saveSettingsOn(sql::Conn& c, const ServerSettings& s);

}  // namespace vorlane::store
