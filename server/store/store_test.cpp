// Opening, schema and migrations, file privacy, backups, the connection pool and the
// deadline that interrupts running statements. Every test works on real database
// files in a temporary directory.
#include "store/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "store/schema.hpp"
#include "store/sqlite.hpp"
#include "store/testutil.hpp"

namespace vorlane::store {
namespace {

using testutil::modeOf;
using testutil::RawDB;
using testutil::TempDir;

// A failed open is recorded as a non-fatal failure and gives null, because the ASSERT macros
// cannot be used in a function that returns a value. Tests that go on to use the store assert the
// pointer themselves; those that only chain .reset() are harmless on null.
std::unique_ptr<Store> mustOpen(const std::filesystem::path& p) {
  auto s = Store::Open(p);
  if (!s) ADD_FAILURE() << s.error().text();
  return s ? std::move(*s) : nullptr;
}

// Reads the raw bytes of one file, without any WAL beside it. A file that cannot be opened reads
// as "".
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The whole schema as SQLite keeps it, for comparing two databases.
std::vector<std::string> schemaOf(RawDB& db) {
  // Sorting by type and name makes the result independent of creation order. The sql column is
  // compared as text, so even a difference in whitespace between two schemas counts.
  return db.rows("SELECT type, name, sql FROM sqlite_master ORDER BY type, name");
}

// A database at an older schema version, made from the first `version` scripts,
// holding a few rows of the tables that exist at that version.
void makeFixture(const std::filesystem::path& p, int version) {
  RawDB db(p);
  const auto scripts = Migrations();
  // scripts[i] takes the schema from version i to i + 1, so version 2 runs scripts 0 and 1, and
  // version 0 runs none. A failed ASSERT here leaves only this function; the calling test carries
  // on.
  for (int i = 0; i < version; ++i) ASSERT_EQ(db.exec(std::string(scripts[i])), "");
  ASSERT_EQ(db.exec("PRAGMA user_version = " + std::to_string(version)), "");
  if (version >= 1) {
    // These inserts name only columns that version 1 already has, so the same script works for any
    // later fixture version too.
    ASSERT_EQ(db.exec("INSERT INTO channels(id, name, created_at) VALUES(1, 'Lobby', 5);"
                      "INSERT INTO messages(kind, from_uid, from_nick, text, ts) "
                      "VALUES('server', 'u1', 'ann', 'hello', 7);"),
              "");
  }
}

TEST(StoreOpen, NewFileGetsEveryMigrationAndPrivateModes) {
  TempDir tmp;
  ::umask(022);
  // Two directory levels are missing on purpose. Under the umask set above, default creation would
  // give 0755 directories and 0644 files, so the mode checks below hold only if the store asks for
  // private modes itself.
  const auto path = tmp / "data/sub/vorlane.db";
  auto s = mustOpen(path);
  ASSERT_TRUE(s);
  EXPECT_EQ(modeOf(tmp / "data/sub"), 0700u);
  EXPECT_EQ(modeOf(tmp / "data"), 0700u);
  // WAL and shared-memory files exist while the store is open; all three are private.
  for (const char* name : {"vorlane.db", "vorlane.db-wal", "vorlane.db-shm"}) {
    EXPECT_EQ(modeOf(tmp / "data/sub" / name), 0600u) << name;
  }

  RawDB db(path);
  EXPECT_EQ(db.scalar("PRAGMA user_version"), "3");
  // Bootstrap has not run, so this single row comes from the migrations alone.
  EXPECT_EQ(db.rows("SELECT key, value FROM settings"), std::vector<std::string>{"channel_seq|0"});
  // SQLite keeps the statement text as written: the layout is part of the file format.
  EXPECT_EQ(db.scalar("SELECT sql FROM sqlite_master WHERE name = 'settings'"),
            "CREATE TABLE settings (\n\tkey   TEXT PRIMARY KEY,\n\tvalue TEXT NOT NULL\n) WITHOUT ROWID");
  EXPECT_EQ(db.scalar("SELECT sql FROM sqlite_master WHERE name = 'messages_nonce'"),
            "CREATE INDEX messages_nonce ON messages(from_uid, nonce) WHERE nonce <> ''");
}

TEST(StoreOpen, ExistingDatabaseFileIsMadePrivate) {
  TempDir tmp;
  const auto path = tmp / "vorlane.db";
  // Opening and closing at once leaves a fully migrated file with no connection on it; many tests
  // below start this way.
  mustOpen(path).reset();
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto s = mustOpen(path);
  ASSERT_TRUE(s);
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST(StoreOpen, EveryConnectionRunsWithTheSettings) {
  TempDir tmp;
  const auto path = tmp / "vorlane.db";
  mustOpen(path).reset();
  // This goes below Store to a single connection, because foreign_keys, synchronous and
  // busy_timeout belong to a connection and must be set again on each one. Only the WAL journal
  // mode is remembered in the database file.
  auto c = sql::Conn::Open(path.string(), false);
  ASSERT_TRUE(c) << c.error().text();
  auto value = [&](const char* pragma) {
    std::string v;
    auto r = (*c)->one(pragma, [&](const sql::Row& row) { v = row.text(0); });
    // The check needs both a successful call and a true value inside the result; otherwise v would
    // stay "" and the comparison below would be harder to explain.
    EXPECT_TRUE(r && *r) << pragma;
    return v;
  };
  EXPECT_EQ(value("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(value("PRAGMA foreign_keys"), "1");
  EXPECT_EQ(value("PRAGMA synchronous"), "1");  // NORMAL
  EXPECT_EQ(value("PRAGMA busy_timeout"), "5000");
  // 16 * 1024 * 1024 bytes, that is 16 MiB.
  EXPECT_EQ(value("PRAGMA journal_size_limit"), "16777216");
  // Transactions take the write lock at BEGIN: a second writer's BEGIN waits instead
  // of failing later at the lock upgrade.
  auto r = (*c)->tx([&]() -> Result<> {
    // No statement has run inside the transaction yet, so the write state can only come from BEGIN
    // itself. After a plain deferred BEGIN, SQLite would report SQLITE_TXN_NONE here.
    EXPECT_EQ(sqlite3_txn_state((*c)->handle(), "main"), SQLITE_TXN_WRITE);
    return {};
  });
  EXPECT_TRUE(r);
}

TEST(StoreMigrate, OlderVersionsReachTheSameSchemaAsANewDatabase) {
  TempDir tmp;
  const auto fresh = tmp / "fresh.db";
  mustOpen(fresh).reset();
  RawDB freshDB(fresh);
  // The schema of a database created from nothing is the reference; no expected schema is written
  // out in the test.
  const auto want = schemaOf(freshDB);

  for (int version : {0, 1, 2}) {
    SCOPED_TRACE(version);
    const auto path = tmp / ("v" + std::to_string(version) + ".db");
    makeFixture(path, version);
    mustOpen(path).reset();
    RawDB db(path);
    EXPECT_EQ(db.scalar("PRAGMA user_version"), "3");
    EXPECT_EQ(schemaOf(db), want);
    if (version >= 1) {
      // Rows from before the upgrade are still there, with the new column's default.
      EXPECT_EQ(db.scalar("SELECT text || '|' || nonce FROM messages"), "hello|");
      EXPECT_EQ(db.scalar("SELECT name FROM channels WHERE id = 1"), "Lobby");
    }
  }
}

TEST(StoreMigrate, CurrentDatabaseIsNotWritten) {
  TempDir tmp;
  const auto path = tmp / "vorlane.db";
  mustOpen(path).reset();
  // Read only after the store is closed: when the last connection goes, SQLite folds the WAL into
  // the main file, so these bytes are the whole database.
  const std::string before = slurp(path);
  mustOpen(path).reset();
  EXPECT_EQ(slurp(path), before);
}

TEST(StoreMigrate, NewerSchemaIsRefusedAndLeftAlone) {
  TempDir tmp;
  const auto path = tmp / "vorlane.db";
  makeFixture(path, 3);
  {
    RawDB db(path);
    // Only the version number is raised; the tables are still those of version 3. The refusal
    // therefore rests on user_version alone. The scope closes this connection before the store
    // opens the file.
    ASSERT_EQ(db.exec("PRAGMA user_version = 4"), "");
  }
  auto s = Store::Open(path);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "store: database schema version 4 is newer than this server supports (3)");
  RawDB db(path);
  EXPECT_EQ(db.scalar("PRAGMA user_version"), "4");
}

TEST(StoreMigrate, FailedStepKeepsTheStepsBeforeIt) {
  TempDir tmp;
  const auto path = tmp / "vorlane.db";
  makeFixture(path, 1);
  {
    RawDB db(path);  // a name that migration 2 wants for an index
    // Tables and indexes share one namespace in SQLite, so this table makes the CREATE INDEX of
    // the same name fail in the middle of the step.
    ASSERT_EQ(db.exec("CREATE TABLE messages_dm_b (x INTEGER)"), "");
  }
  auto s = Store::Open(path);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "store: migration 2: there is already a table named messages_dm_b");
  RawDB db(path);
  // The version number belongs to the step as well: it stays at 1, so a later open would start
  // again with migration 2.
  EXPECT_EQ(db.scalar("PRAGMA user_version"), "1");
  // The step is all or nothing: its first index is not there either.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM sqlite_master WHERE name = 'messages_dm_a'"), "0");
}

// Two processes opening the same old database at once: the one that waited for
// the other's migration finds it done instead of running it a second time.
TEST(StoreMigrate, AMigrationDoneMeanwhileIsNotRunAgain) {
  TempDir tmp;
  const auto path = tmp / "vorlane.db";
  makeFixture(path, 1);
  RawDB other(path);
  // This must come before BEGIN, since the journal mode cannot change inside a transaction. In WAL
  // mode readers are not blocked by a writer, so the opener can still read version 1 while this
  // connection holds the write lock.
  ASSERT_EQ(other.exec("PRAGMA journal_mode = WAL"), "");  // as the server keeps it
  ASSERT_EQ(other.exec("BEGIN IMMEDIATE"), "");  // the other process migrates now
  // Filled by the opener thread and read only after join, so it needs no lock.
  std::optional<Result<std::unique_ptr<Store>>> opened;
  std::thread opener([&] { opened.emplace(Store::Open(path)); });
  // The pause is far below the 5000 ms busy timeout, so the opener waits for the lock and does not
  // give up.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // it reads version 1, then waits for the lock
  const auto scripts = Migrations();
  // The fixture is at version 1, so this runs scripts[1] (1 to 2) and scripts[2] (2 to 3).
  for (int v = 1; v < SchemaVersion; ++v) {
    ASSERT_EQ(other.exec(std::string(scripts[static_cast<std::size_t>(v)])), "");
  }
  // The version is raised in the same transaction as the schema, so the opener sees either the old
  // state or the finished one, never new tables under an old number.
  ASSERT_EQ(other.exec("PRAGMA user_version = " + std::to_string(SchemaVersion) + "; COMMIT"), "");
  opener.join();
  ASSERT_TRUE(*opened) << opened->error().text();
  EXPECT_EQ(other.scalar("PRAGMA user_version"), std::to_string(SchemaVersion));
}

TEST(StoreOpen, OpenExistingNeverCreates) {
  TempDir tmp;
  const auto path = tmp / "missing/vorlane.db";
  auto s = Store::OpenExisting(path);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "store: open: stat " + path.string() + ": No such file or directory");
  // The parent directory counts too: Open would have created it, OpenExisting must not.
  EXPECT_FALSE(std::filesystem::exists(tmp / "missing"));

  const auto real = tmp / "vorlane.db";
  mustOpen(real).reset();
  auto again = Store::OpenExisting(real);
  ASSERT_TRUE(again) << again.error().text();
}

TEST(StoreOpen, OpenExistingNeverUpgradesAnOlderSchema) {
  TempDir tmp;
  const auto path = tmp / "vorlane.db";
  makeFixture(path, 2);
  std::vector<std::string> before;
  {
    RawDB db(path);
    // Taken before the attempt, so that the comparison at the end shows a refusal without any
    // partial upgrade.
    before = schemaOf(db);
  }
  auto s = Store::OpenExisting(path);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "store: database schema version 2 is older than this program's (3): start the server to upgrade");
  RawDB db(path);
  EXPECT_EQ(db.scalar("PRAGMA user_version"), "2");
  EXPECT_EQ(schemaOf(db), before);
}

// The names in a directory.
std::vector<std::string> namesIn(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // A directory iterator gives no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(StoreBackup, CopyIsPrivateCompleteAndRefusesToOverwrite) {
  TempDir tmp;
  ::umask(022);
  auto s = mustOpen(tmp / "vorlane.db");
  ASSERT_TRUE(s);
  {
    RawDB db(tmp / "vorlane.db");
    // Written through a second connection while the store stays open, so the row may still be only
    // in the WAL. A plain copy of the main file could miss it; the backup must not.
    ASSERT_EQ(db.exec("INSERT INTO channels(id, name, created_at) VALUES(9, 'x', 1)"), "");
  }
  const auto dest = tmp / "copy.db";
  ASSERT_TRUE(s->Backup(Ctx::Background(), dest));
  EXPECT_EQ(modeOf(dest), 0600u);
  {
    RawDB copy(dest);
    EXPECT_EQ(copy.scalar("PRAGMA user_version"), "3");
    EXPECT_EQ(copy.scalar("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(copy.scalar("SELECT name FROM channels WHERE id = 9"), "x");
  }

  // An existing target is left exactly as it was.
  const auto taken = tmp / "taken.db";
  // The temporary stream closes at the end of this statement, so the text is on disk before Backup
  // looks at the target.
  std::ofstream(taken) << "keep me";
  auto r = s->Backup(Ctx::Background(), taken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "store: backup: " + taken.string() + " already exists");
  EXPECT_EQ(slurp(taken), "keep me");
}

TEST(StoreBackup, FailureLeavesNoFile) {
  TempDir tmp;
  auto s = mustOpen(tmp / "vorlane.db");
  ASSERT_TRUE(s);
  // Closing first forces the backup to fail at the database, after which the directory listing
  // shows what it left behind.
  ASSERT_TRUE(s->Close());
  const auto dest = tmp / "copy.db";
  auto r = s->Backup(Ctx::Background(), dest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "store: backup: database is closed");
  EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"vorlane.db"}) << "neither the copy nor its temporary";

  // The store is still closed, yet the error names the target path: the target side is tried
  // before the database.
  auto missingDir = s->Backup(Ctx::Background(), tmp / "no/such/dir/copy.db");
  ASSERT_FALSE(missingDir);
  EXPECT_EQ(missingDir.error().text(), "store: backup: open " + (tmp / "no/such/dir/copy.db").string() +
                                           ": No such file or directory");
}

TEST(StoreBackup, AKilledBackupLeavesNothingAtTheTargetName) {
  TempDir tmp;
  const auto path = tmp / "vorlane.db";
  mustOpen(path).reset();
  {
    RawDB db(path);
    // hex(randomblob(1000)) is 2000 characters, so 20000 rows make about 40 MB of text, enough for
    // the backup to take a while and be caught halfway.
    ASSERT_EQ(db.exec("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 20000) "
                      "INSERT INTO messages(kind, from_uid, from_nick, text, ts) "
                      "SELECT 'server', 'u', 'n', hex(randomblob(1000)), x FROM n"),
              "");
  }
  // A directory of its own, so that any file with bytes in it comes from the backup, whatever its
  // temporary is called.
  const auto out = tmp / "out";
  std::filesystem::create_directory(out);
  const auto dest = out / "copy.db";
  // Both connections above are closed by now. SQLite connections must not be carried across a
  // fork, so the child opens its own.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, which skips destructors; otherwise its TempDir copy would
  // delete the directory the parent is still watching.
  if (child == 0) {
    auto s = Store::OpenExisting(path);
    ::_exit(s && (*s)->Backup(Ctx::Background(), dest) ? 0 : 1);
  }
  // Kill the backup as soon as it has written anything.
  bool writing = false;
  // At most 20000 polls with a pause of 1 ms, so the wait lasts at least 20 seconds before the
  // test gives up.
  for (int i = 0; i < 20000 && !writing; ++i) {
    for (const auto& e : std::filesystem::directory_iterator(out)) {
      std::error_code ec;
      if (std::filesystem::file_size(e.path(), ec) > 0) writing = true;
    }
    if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(writing) << "the backup never started writing";
  // A child ended by SIGKILL does not count as exited, so the check below runs only after a real
  // interruption.
  if (WIFEXITED(status)) GTEST_SKIP() << "the backup finished before it was killed";
  EXPECT_FALSE(std::filesystem::exists(dest)) << "a cut-off copy at the target name";
}

TEST(StoreBackup, ConsistentWhileAnotherConnectionWrites) {
  TempDir tmp;
  auto s = mustOpen(tmp / "vorlane.db");
  ASSERT_TRUE(s);
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    RawDB db(tmp / "vorlane.db");
    db.exec("PRAGMA journal_mode = WAL");
    for (int i = 1; !stop; ++i) {
      const std::string n = std::to_string(i);
      // Two statements per transaction: a torn copy would show unequal counts.
      if (db.exec("BEGIN IMMEDIATE; INSERT INTO channels(id, name, created_at) VALUES(" + n + ", 'c', 1);"
                  "INSERT INTO messages(kind, channel_id, from_uid, from_nick, text, ts) "
                  "VALUES('channel', " + n + ", 'u', 'n', 't', 1); COMMIT;") == "") {
        // Counts committed pairs only; the main thread waits for 50 of them so that the copies are
        // taken from a database already in motion.
        ++written;
      }
    }
  });
  while (written < 50) std::this_thread::yield();
  for (int i = 0; i < 5; ++i) {
    const auto dest = tmp / ("copy" + std::to_string(i) + ".db");
    ASSERT_TRUE(s->Backup(Ctx::Background(), dest));
    RawDB copy(dest);
    EXPECT_EQ(copy.scalar("PRAGMA integrity_check"), "ok");
    // Each commit adds one channel and one message, so any consistent snapshot holds equal
    // numbers, for example 50 and 50, however far the writer has got.
    EXPECT_EQ(copy.scalar("SELECT count(*) FROM channels"), copy.scalar("SELECT count(*) FROM messages"));
  }
  // Must be set before join, because the writer loops until it sees it.
  stop = true;
  writer.join();
}

TEST(StoreClose, ActsOnceAndLaterCallsFail) {
  TempDir tmp;
  auto s = mustOpen(tmp / "vorlane.db");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Close());
  EXPECT_TRUE(s->Close());
  auto r = s->Backup(Ctx::Background(), tmp / "x.db");
  ASSERT_FALSE(r);
}

// --- the pool and the deadline, below the record operations ---

// A clock that stands still and then jumps past every deadline after `ticks` reads.
struct JumpingClock {
  // Shared, because copying a std::function copies the clock inside it; all copies of one context
  // must count their reads together.
  std::shared_ptr<int> reads = std::make_shared<int>(0);
  int ticks;
  Ctx::Clock::time_point operator()() const {
    // With ticks = 3, reads 1 to 3 return the epoch and read 4 returns the maximum. With ticks = 0
    // the very first read is already past the deadline.
    return ++*reads > ticks ? Ctx::Clock::time_point::max() : Ctx::Clock::time_point{};
  }
};

Ctx expiringAfter(int ticks) {
  Ctx c;
  // Ten seconds after the epoch: later than the frozen time, earlier than the jump. No real time
  // is involved.
  c.deadline = Ctx::Clock::time_point{} + std::chrono::seconds(10);
  c.now = JumpingClock{.ticks = ticks};
  return c;
}

// The recursion has no end and count(*) gives its row only after the last input, so this statement
// can finish only by being interrupted.
constexpr const char* kEndless =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

TEST(StoreDeadline, InterruptsARunningStatement) {
  TempDir tmp;
  mustOpen(tmp / "vorlane.db").reset();
  sql::Pool pool((tmp / "vorlane.db").string(), false);

  // Fifty reads leave enough for acquire to succeed; the remaining ones must be used up while the
  // statement runs, which shows that the clock is polled during execution.
  const Ctx ctx = expiringAfter(50);
  auto lease = pool.acquire(ctx);
  ASSERT_TRUE(lease);
  auto r = (*lease)->one(kEndless, [](const sql::Row&) {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrDeadlineExceeded));
  // At this level the error has no "store: <operation>:" prefix.
  EXPECT_EQ(r.error().text(), "context deadline exceeded");

  // A stop request interrupts the same way and is reported as a cancellation.
  std::stop_source src;
  Ctx stopping;
  stopping.stop = src.get_token();
  stopping.now = [&, n = 0]() mutable {
    // The stop is requested from inside the clock, at its 20th read, so it arrives at a repeatable
    // point without a second thread.
    if (++n == 20) src.request_stop();
    return Ctx::Clock::now();
  };
  // A deadline that the real clock cannot reach, so only the stop request can end the statement.
  stopping.deadline = Ctx::Clock::time_point::max();
  auto lease2 = pool.acquire(stopping);
  ASSERT_TRUE(lease2);
  auto r2 = (*lease2)->one(kEndless, [](const sql::Row&) {});
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().is(ErrCanceled));
}

TEST(StoreDeadline, ExpiredCallerGetsNoConnection) {
  TempDir tmp;
  mustOpen(tmp / "vorlane.db").reset();
  sql::Pool pool((tmp / "vorlane.db").string(), false);
  auto r = pool.acquire(expiringAfter(0));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrDeadlineExceeded));
  // The deadline is checked before a connection is opened, so an expired caller costs nothing.
  EXPECT_EQ(pool.openCount(), 0);
}

TEST(StoreOpen, EveryOperationIsTimedOnceFailedOrNot) {
  TempDir tmp;
  auto s = mustOpen(tmp / "vorlane.db");
  std::vector<std::chrono::steady_clock::duration> took;
  s->SetCallObserver([&](std::chrono::steady_clock::duration d) { took.push_back(d); });
  ASSERT_TRUE(s->LastMessageID(Ctx{}));
  EXPECT_FALSE(s->LastMessageID(expiringAfter(0)));  // no connection for an expired caller: still timed
  ASSERT_EQ(took.size(), 2u);
  // Only the first call is checked for a positive time, since it ran a query; the expired one may
  // end too quickly to measure.
  EXPECT_GT(took[0].count(), 0);
}

TEST(StorePool, AtMostFourConnectionsAndWaitersHonourTheirDeadline) {
  TempDir tmp;
  mustOpen(tmp / "vorlane.db").reset();
  sql::Pool pool((tmp / "vorlane.db").string(), false);
  std::vector<sql::Lease> held;
  for (int i = 0; i < 4; ++i) {
    auto l = pool.acquire(Ctx::Background());
    ASSERT_TRUE(l);
    // The lease must be moved out of the loop body, or its destructor would hand the connection
    // back and the pool would never fill up.
    held.push_back(std::move(*l));
  }
  EXPECT_EQ(pool.openCount(), 4);
  auto waiting = pool.acquire(expiringAfter(3));
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(waiting.error().is(ErrDeadlineExceeded));
  EXPECT_EQ(pool.openCount(), 4);

  // A waiter without a deadline gets the first connection that comes back.
  std::thread giveBack([&] { held.pop_back(); });
  auto next = pool.acquire(Ctx::Background());
  giveBack.join();
  ASSERT_TRUE(next);
  // Still four: the waiter received a returned connection, not a fifth one.
  EXPECT_EQ(pool.openCount(), 4);
}

TEST(StorePool, IdleConnectionsExpireAfterFiveMinutes) {
  TempDir tmp;
  mustOpen(tmp / "vorlane.db").reset();
  // The test owns this time and moves it by hand; the pool's clock reads it through the shared
  // pointer, so minutes pass without waiting.
  auto now = std::make_shared<Ctx::Clock::time_point>();
  sql::PoolOptions opts;
  opts.clock = [now] { return *now; };
  sql::Pool pool((tmp / "vorlane.db").string(), false, opts);

  sql::Conn* first = nullptr;
  {
    auto l = pool.acquire(Ctx::Background());
    ASSERT_TRUE(l);
    // Kept only to compare addresses. The pool owns the connection and may close it later, so this
    // pointer must not be used to reach it.
    first = &**l;
  }
  *now += std::chrono::minutes(4);
  {
    auto l = pool.acquire(Ctx::Background());
    ASSERT_TRUE(l);
    EXPECT_EQ(&**l, first);  // reused within its idle lifetime
  }
  *now += std::chrono::minutes(5);
  {
    auto l = pool.acquire(Ctx::Background());
    ASSERT_TRUE(l);
    EXPECT_EQ(pool.openCount(), 1);  // the expired one was closed, a new one opened
  }
  // The last lease has ended, so its connection is back in the pool, open but idle.
  EXPECT_EQ(pool.idleCount(), 1);
}

}  // namespace
}  // namespace vorlane::store
