#include "store/sqlite.hpp"

#include <algorithm>
#include <iterator>


namespace vorlane::store::sql {
namespace {

// How many virtual-machine steps pass between two looks at the caller's signal.
constexpr int kProgressSteps = 1000;
// How long a caller waiting for a free connection sleeps between two looks at its
// signal (a fake clock in Ctx cannot wake a condition variable).
constexpr auto kPoolPoll = std::chrono::milliseconds(20);

constexpr std::string_view kClosed = "database is closed";

}  // namespace

std::string Row::text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  if (p == nullptr) return {};
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, col)));
}

Stmt::~Stmt() {
  if (s_ == nullptr) return;
  if (owned_) {
    sqlite3_finalize(s_);
  } else {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
}

void Stmt::bindOne(int64_t v) { record(sqlite3_bind_int64(s_, next_++, v)); }

void Stmt::bindOne(std::string_view v) {
  // A null pointer would bind SQL NULL; an empty text must stay ''.
  const char* p = v.data() != nullptr ? v.data() : "";
  record(sqlite3_bind_text64(s_, next_++, p, v.size(), SQLITE_STATIC, SQLITE_UTF8));
}

Result<bool> Stmt::step() {
  if (bindRC_ != SQLITE_OK) return std::unexpected(Error(sqlite3_errstr(bindRC_)));
  const int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(conn_->error(rc));
}

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path, bool create) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (create) flags |= SQLITE_OPEN_CREATE;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error err(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return std::unexpected(std::move(err));
  }
  std::unique_ptr<Conn> c(new Conn(db));
  // A locked database is retried for up to 5 s before the call fails.
  sqlite3_busy_timeout(db, 5000);
  // WAL lets readers run beside the one writer; NORMAL syncs at checkpoints, which
  // keeps every committed transaction across a crash of the process. A long reader
  // (a backup during heavy writes) lets the WAL file grow; the size limit cuts it
  // back at the next checkpoint instead of keeping the high-water mark on disk.
  for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = ON", "PRAGMA synchronous = NORMAL",
                             "PRAGMA journal_size_limit = 16777216"}) {
    if (auto r = c->exec(pragma); !r) return std::unexpected(std::move(r).error());
  }
  std::string mode;
  if (auto r = c->one("PRAGMA journal_mode", [&](const Row& row) { mode = row.text(0); }); !r) {
    return std::unexpected(std::move(r).error());
  }
  if (mode != "wal") return fail("journal mode is {} instead of wal", mode);
  return c;
}

Conn::~Conn() { (void)close(); }

Result<> Conn::close() {
  if (db_ == nullptr) return {};
  for (auto& [_, s] : cache_) sqlite3_finalize(s);
  cache_.clear();
  const int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    Error err(sqlite3_errmsg(db_));
    sqlite3_close_v2(db_);  // released once its last statement goes
    db_ = nullptr;
    return std::unexpected(std::move(err));
  }
  db_ = nullptr;
  return {};
}

Result<Stmt> Conn::prepare(Sql sql) {
  if (sql.cached) {
    if (auto it = cache_.find(sql.text); it != cache_.end()) {
      return Stmt(*this, it->second, false);
    }
  }
  sqlite3_stmt* s = nullptr;
  const unsigned flags = sql.cached ? SQLITE_PREPARE_PERSISTENT : 0;
  const int rc = sqlite3_prepare_v3(db_, sql.text.data(), static_cast<int>(sql.text.size()),
                                    flags, &s, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  if (s == nullptr) return fail("empty statement");
  if (!sql.cached) return Stmt(*this, s, true);
  cache_.emplace(std::string(sql.text), s);
  return Stmt(*this, s, false);
}

Result<> Conn::exec(std::string_view script) {
  const std::string text(script);  // sqlite3_exec wants a terminated string
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

Result<> Conn::tx(const std::function<Result<>()>& fn) {
  if (auto r = exec("BEGIN IMMEDIATE"); !r) return r;
  if (auto r = fn(); !r) {
    rollback();
    return r;
  }
  if (auto r = exec("COMMIT"); !r) {
    rollback();
    return r;
  }
  return {};
}

void Conn::rollback() {
  if (sqlite3_get_autocommit(db_) != 0) return;  // SQLite already rolled back
  const Ctx* watched = ctx_;
  watch(nullptr);
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  watch(watched);
}

void Conn::watch(const Ctx* ctx) {
  interruptedBy_ = nullptr;
  if (ctx != nullptr && ctx->CanFire()) {
    ctx_ = ctx;
    sqlite3_progress_handler(db_, kProgressSteps, &Conn::onProgress, this);
  } else {
    ctx_ = nullptr;
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  }
}

int Conn::onProgress(void* self) {
  auto* c = static_cast<Conn*>(self);
  if (c->ctx_ == nullptr) return 0;
  if (const Sentinel* s = c->ctx_->Done()) {
    c->interruptedBy_ = s;
    return 1;  // SQLite stops the statement with SQLITE_INTERRUPT
  }
  return 0;
}

Error Conn::error(int rc) const {
  if (rc == SQLITE_INTERRUPT && interruptedBy_ != nullptr) return Error(*interruptedBy_);
  const int code = sqlite3_errcode(db_);
  if (code == SQLITE_OK || (code & 0xff) != (rc & 0xff)) return Error(sqlite3_errstr(rc));
  return Error(sqlite3_errmsg(db_));
}

Lease::~Lease() {
  if (conn_ == nullptr) return;
  conn_->watch(nullptr);
  pool_->release(std::move(conn_));
}

Pool::Pool(std::string path, bool create, PoolOptions opts)
    : path_(std::move(path)), create_(create), opts_(std::move(opts)) {}

Pool::~Pool() { (void)close(); }

std::vector<std::unique_ptr<Conn>> Pool::takeExpiredLocked() {
  std::vector<std::unique_ptr<Conn>> expired;
  const auto now = opts_.clock();
  for (auto it = idle_.begin(); it != idle_.end();) {
    if (now - (*it)->idleSince >= opts_.idleLifetime) {
      expired.push_back(std::move(*it));
      it = idle_.erase(it);
      --open_;
    } else {
      ++it;
    }
  }
  return expired;
}

Result<Lease> Pool::acquire(const Ctx& ctx) {
  std::vector<std::unique_ptr<Conn>> expired;  // closed outside the lock
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return fail("{}", kClosed);
    if (const Sentinel* s = ctx.Done()) return std::unexpected(Error(*s));
    auto more = takeExpiredLocked();
    std::move(more.begin(), more.end(), std::back_inserter(expired));
    if (!idle_.empty()) {
      std::unique_ptr<Conn> c = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      c->watch(&ctx);
      return Lease(*this, std::move(c));
    }
    if (open_ < opts_.maxOpen) {
      ++open_;
      lock.unlock();
      expired.clear();
      auto opened = Conn::Open(path_, create_);
      if (!opened) {
        lock.lock();
        --open_;
        freed_.notify_one();
        return std::unexpected(std::move(opened).error());
      }
      std::unique_ptr<Conn> c = std::move(*opened);
      c->watch(&ctx);
      return Lease(*this, std::move(c));
    }
    if (ctx.CanFire()) {
      freed_.wait_for(lock, kPoolPoll);
    } else {
      freed_.wait(lock);
    }
  }
}

void Pool::release(std::unique_ptr<Conn> conn) {
  // A connection goes back without an open transaction, whatever its user did.
  conn->rollback();
  std::unique_lock lock(mu_);
  if (closed_ || static_cast<int>(idle_.size()) >= opts_.maxIdle) {
    --open_;
    lock.unlock();
    freed_.notify_one();
    conn.reset();
    return;
  }
  conn->idleSince = opts_.clock();
  idle_.push_back(std::move(conn));
  auto expired = takeExpiredLocked();
  lock.unlock();
  freed_.notify_one();
}

Result<> Pool::close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
  }
  freed_.notify_all();
  std::string errors;
  for (auto& c : idle) {
    if (auto r = c->close(); !r) {
      if (!errors.empty()) errors += '\n';
      errors += r.error().text();
    }
  }
  if (!errors.empty()) return fail("{}", errors);
  return {};
}

int Pool::openCount() const {
  std::lock_guard lock(mu_);
  return open_;
}

int Pool::idleCount() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(idle_.size());
}

}  // namespace vorlane::store::sql
