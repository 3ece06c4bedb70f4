// The SQL access layer under Store: connections with their per-connection statement
// cache, a small bounded pool, and a transaction helper. Internal to the store.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "store/ctx.hpp"
#include "vorlane/core/error.hpp"

namespace vorlane::store::sql {

// Statement text. Fixed statements are prepared once per connection and kept; text
// built at run time (a varying number of placeholders) is marked Once and finalized
// after use, so the cache cannot grow without bound.
struct Sql {
  std::string_view text;
  bool cached = true;
  Sql(std::string_view t) : text(t) {}  // NOLINT: implicit on purpose
  Sql(const char* t) : text(t) {}       // NOLINT
  Sql(const std::string& t) : text(t) {}  // NOLINT
  static Sql Once(std::string_view t) {
    Sql s(t);
    s.cached = false;
    return s;
  }
};

// Read access to the current result row.
class Row {
 public:
  explicit Row(sqlite3_stmt* s) : s_(s) {}
  int64_t i64(int col) const { return sqlite3_column_int64(s_, col); }
  uint64_t u64(int col) const { return static_cast<uint64_t>(i64(col)); }
  int32_t i32(int col) const { return static_cast<int32_t>(i64(col)); }
  bool flag(int col) const { return i64(col) != 0; }
  std::string text(int col) const;
  bool isNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }

 private:
  sqlite3_stmt* s_;
};

class Conn;

// One execution of a prepared statement. Binding is positional from 1; a span binds
// one parameter per element. The statement is reset (cached) or finalized when the
// Stmt goes away.
class Stmt {
 public:
  Stmt(Conn& conn, sqlite3_stmt* s, bool owned) : conn_(&conn), s_(s), owned_(owned) {}
  Stmt(Stmt&& o) noexcept : conn_(o.conn_), s_(o.s_), owned_(o.owned_), next_(o.next_), bindRC_(o.bindRC_) {
    o.s_ = nullptr;
  }
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt();

  template <typename... A>
  Stmt& bind(const A&... args) {
    (bindOne(args), ...);
    return *this;
  }

  // Advances to the next row: true when a row is ready, false when done.
  Result<bool> step();
  Row row() const { return Row(s_); }

 private:
  void bindOne(int64_t v);
  void bindOne(uint64_t v) { bindOne(static_cast<int64_t>(v)); }
  void bindOne(int32_t v) { bindOne(static_cast<int64_t>(v)); }
  void bindOne(bool v) { bindOne(static_cast<int64_t>(v ? 1 : 0)); }
  void bindOne(std::string_view v);
  void bindOne(const std::string& v) { bindOne(std::string_view(v)); }
  void bindOne(const char* v) { bindOne(std::string_view(v)); }
  template <typename T>
  void bindOne(std::span<const T> list) {
    for (const auto& v : list) bindOne(v);
  }
  void record(int rc) {
    if (rc != SQLITE_OK && bindRC_ == SQLITE_OK) bindRC_ = rc;
  }

  Conn* conn_;
  sqlite3_stmt* s_;
  bool owned_;
  int next_ = 1;
  int bindRC_ = SQLITE_OK;
};

// One SQLite connection, used by one thread at a time.
class Conn {
 public:
  // Opens the file (creating it only when create is set) with the connection
  // settings every connection of the store runs with.
  static Result<std::unique_ptr<Conn>> Open(const std::string& path, bool create);
  ~Conn();
  Conn(const Conn&) = delete;
  // Finalizes the cached statements and closes the connection.
  Result<> close();
  Conn& operator=(const Conn&) = delete;

  Result<Stmt> prepare(Sql sql);
  // Runs a script of one or more statements.
  Result<> exec(std::string_view script);

  // Runs a statement to completion and returns the number of rows it changed.
  template <typename... A>
  Result<int64_t> run(Sql sql, const A&... args) {
    auto st = prepare(sql);
    if (!st) return std::unexpected(std::move(st).error());
    st->bind(args...);
    for (;;) {
      auto more = st->step();
      if (!more) return std::unexpected(std::move(more).error());
      if (!*more) break;
    }
    return sqlite3_changes64(db_);
  }
  // Runs a query and calls onRow for each row.
  template <typename Fn, typename... A>
  Result<> each(Sql sql, Fn&& onRow, const A&... args) {
    auto st = prepare(sql);
    if (!st) return std::unexpected(std::move(st).error());
    st->bind(args...);
    for (;;) {
      auto more = st->step();
      if (!more) return std::unexpected(std::move(more).error());
      if (!*more) return {};
      onRow(st->row());
    }
  }
  // Runs a statement and calls onRow for the first row only; false when there was
  // none. The statement still runs to its end, so that a write with RETURNING
  // reports a failure to commit.
  template <typename Fn, typename... A>
  Result<bool> one(Sql sql, Fn&& onRow, const A&... args) {
    auto st = prepare(sql);
    if (!st) return std::unexpected(std::move(st).error());
    st->bind(args...);
    auto first = st->step();
    if (!first) return std::unexpected(std::move(first).error());
    if (!*first) return false;
    onRow(st->row());
    for (;;) {
      auto more = st->step();
      if (!more) return std::unexpected(std::move(more).error());
      if (!*more) return true;
    }
  }

  // Runs fn inside BEGIN IMMEDIATE ... COMMIT; rolls back when fn or the commit fails.
  Result<> tx(const std::function<Result<>()>& fn);
  // Rolls back an open transaction, whatever the watched signal says.
  void rollback();

  // Interrupts statements once ctx fires; nullptr stops watching.
  void watch(const Ctx* ctx);
  // The error for a failed SQLite call: the signal that interrupted it, or the
  // connection's message.
  Error error(int rc) const;

  sqlite3* handle() const { return db_; }
  std::chrono::steady_clock::time_point idleSince;

 private:
  explicit Conn(sqlite3* db) : db_(db) {}
  static int onProgress(void* self);

  // Looked up by the statement text without copying it.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> cache_;
  const Ctx* ctx_ = nullptr;
  const Sentinel* interruptedBy_ = nullptr;
};

struct PoolOptions {
  int maxOpen = 4;
  int maxIdle = 4;
  std::chrono::steady_clock::duration idleLifetime = std::chrono::minutes(5);
  std::function<std::chrono::steady_clock::time_point()> clock = &std::chrono::steady_clock::now;
};

class Pool;

// A connection borrowed from the pool, watched by the caller's Ctx until returned.
class Lease {
 public:
  Lease(Pool& pool, std::unique_ptr<Conn> conn) : pool_(&pool), conn_(std::move(conn)) {}
  Lease(Lease&& o) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease();
  Conn& operator*() const { return *conn_; }
  Conn* operator->() const { return conn_.get(); }

 private:
  Pool* pool_;
  std::unique_ptr<Conn> conn_;
};

// At most maxOpen connections; callers beyond that wait (for as long as their Ctx
// allows) for one to come back. Idle connections past their lifetime are closed.
class Pool {
 public:
  Pool(std::string path, bool create, PoolOptions opts = {});
  ~Pool();

  Result<Lease> acquire(const Ctx& ctx);
  // Closes idle connections now and busy ones when they come back.
  Result<> close();

  int openCount() const;
  int idleCount() const;

  // Told how long each store operation took, from asking for a connection to
  // the end of its statements. Set before the pool is used by other threads.
  using CallObserver = std::function<void(std::chrono::steady_clock::duration)>;
  void setCallObserver(CallObserver observer) { observer_ = std::move(observer); }
  void observeCall(std::chrono::steady_clock::duration took) const {
    if (observer_) observer_(took);
  }

 private:
  friend class Lease;
  void release(std::unique_ptr<Conn> conn);
  std::vector<std::unique_ptr<Conn>> takeExpiredLocked();

  const std::string path_;
  const bool create_;
  const PoolOptions opts_;
  CallObserver observer_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Conn>> idle_;  // most recently used last
  int open_ = 0;
  bool closed_ = false;
};

}  // namespace vorlane::store::sql
