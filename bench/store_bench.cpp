// Store throughput and latency on a real database file (WAL, synchronous NORMAL):
//   - InsertMessage rate with one writer and with 2, 4 and 8 concurrent writers
//     (each insert is its own transaction; SQLite serialises the writers), with and
//     without attachment links;
//   - for comparison, raw inserts batched 100 per transaction, the ceiling that
//     grouping commits would reach;
//   - History page latency (50 messages) at the newest end and deep inside a
//     conversation, and the DM summary query, over 1,000,000 stored messages.
// Latency benchmarks report p50/p99 in microseconds as counters.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "store/store.hpp"

namespace {
namespace fs = std::filesystem;
using vorlane::store::Ctx;
using vorlane::store::Store;

// Insert benchmarks each write to a fresh database in a temporary directory that is deleted when
// the run ends, while the read benchmarks share one large database built on first use. The raw SQL
// paths first open and close a Store so that the messages table exists, then write through their
// own SQLite connection. The read benchmarks hand a query to one timing helper, which turns the
// individual call times into percentiles. A database that cannot be opened or filled aborts the
// process; a failing query or Store insert is reported through the benchmark state.
const Ctx bg = Ctx::Background();

constexpr int64_t kMillion = 1'000'000;
constexpr int kChannels = 100;

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable string,
    // which then holds the real path.
    std::string tmpl = (fs::temp_directory_path() / "vorlane-store-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal in ec instead of throwing out of the
    // destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Moves the store out of the result, so the caller owns it.
std::unique_ptr<Store> openOrDie(const fs::path& p) {
  auto s = Store::Open(p);
  if (!s) {
    fprintf(stderr, "open %s: %s\n", p.c_str(), s.error().text().c_str());
    std::abort();
  }
  return std::move(*s);
}

vorlane::store::Message sample(int64_t i, bool attach) {
  vorlane::store::Message m;
  // Spreads consecutive messages over channels 1 to 100: i = 0 gives channel 1, i = 99 channel
  // 100, i = 100 channel 1 again.
  m.Conv = vorlane::store::ChannelConv(static_cast<uint64_t>(i % kChannels) + 1);
  m.FromUID = "AAAAAAAAAAAAAAAAAAAAAA";
  m.FromNick = "writer";
  m.Text = "a chat line of ordinary length, about sixty characters long";
  m.TS = i;
  if (attach) m.Attachments = {{"0123456789abcdef0123456789abcdef", "cat.png", 12345, "image/png", 640, 480}};
  return m;
}

// One database per insert benchmark run, shared by its threads.
struct InsertTarget {
  std::mutex mu;
  std::unique_ptr<TempDir> dir;
  std::unique_ptr<Store> store;
};
InsertTarget insertTarget;

void BM_InsertMessage(benchmark::State& state) {
  const bool attach = state.range(0) != 0;
  // Only thread 0 builds the target. The others use it only inside the loop, and the library lets
  // no thread into the loop until all have reached it.
  if (state.thread_index() == 0) {
    std::lock_guard lock(insertTarget.mu);
    insertTarget.dir = std::make_unique<TempDir>();
    insertTarget.store = openOrDie(insertTarget.dir->path() / "vorlane.db");
  }
  // Gives each thread its own range of a billion numbers: thread 3 starts at 3,000,000,000. The LL
  // suffix makes the product 64-bit, which the higher threads need.
  int64_t i = state.thread_index() * 1'000'000'000LL;
  for (auto _ : state) {
    auto m = sample(i++, attach);
    if (!insertTarget.store->InsertMessage(bg, m)) state.SkipWithError("insert failed");
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    std::lock_guard lock(insertTarget.mu);
    // All threads have left the loop by now. The store goes first so that the database is closed
    // before its directory is removed.
    insertTarget.store.reset();
    insertTarget.dir.reset();
  }
}
// Wall time makes the rate include the time writers spend waiting for each other.
BENCHMARK(BM_InsertMessage)->ArgName("attachments")->Arg(0)->Arg(1)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// Raw SQLite, 100 rows per transaction: what grouping commits would gain.
void BM_InsertBatchedBaseline(benchmark::State& state) {
  TempDir dir;
  const fs::path path = dir.path() / "vorlane.db";
  openOrDie(path)->Close();
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // synchronous belongs to the connection, not the file, so it has to be set on this handle too.
  sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO messages(kind, channel_id, from_uid, from_nick, text, ts) "
                     "VALUES('channel', ?, 'AAAAAAAAAAAAAAAAAAAAAA', 'writer', 'a chat line', ?)",
                     -1, &ins, nullptr);
  int64_t i = 0;
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (int k = 0; k < 100; ++k, ++i) {
      sqlite3_bind_int64(ins, 1, i % kChannels + 1);
      sqlite3_bind_int64(ins, 2, i);
      sqlite3_step(ins);
      // A statement that has been stepped must be reset before it can take new bindings.
      sqlite3_reset(ins);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  state.SetItemsProcessed(state.iterations() * 100);
  // sqlite3_close refuses to close a connection that still has unfinalized statements.
  sqlite3_finalize(ins);
  sqlite3_close(db);
}
BENCHMARK(BM_InsertBatchedBaseline)->UseRealTime();

// A database with a million messages: 100 channels, plus direct messages between
// 200 users, filled once with one SQL statement per kind.
struct BigDB {
  // Declared before store, so it is destroyed after it and the files outlive the open database.
  TempDir dir;
  std::unique_ptr<Store> store;
  BigDB() {
    const fs::path path = dir.path() / "vorlane.db";
    openOrDie(path)->Close();
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    const auto start = std::chrono::steady_clock::now();
    // Each channel gets 9,000 messages with ts 1 to 900,000. The direct messages follow with ts
    // 900,001 to 1,000,000, all between u000 and one of u001 to u199, about 502 per peer, every
    // third one sent by u000. A single transaction avoids a commit per row.
    const std::string fill =
        "PRAGMA journal_mode = WAL; BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 900000) "
        "INSERT INTO messages(kind, channel_id, from_uid, from_nick, text, ts) "
        "SELECT 'channel', i % 100 + 1, 'u' || (i % 200), 'nick', 'a chat line of ordinary length', i FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
        "INSERT INTO messages(kind, dm_a, dm_b, from_uid, from_nick, text, ts) "
        "SELECT 'dm', 'u000', 'u' || printf('%03d', i % 199 + 1), "
        "CASE WHEN i % 3 = 0 THEN 'u000' ELSE 'u' || printf('%03d', i % 199 + 1) END, 'nick', 'direct', 900000 + i FROM n;"
        "COMMIT;";
    char* err = nullptr;
    if (sqlite3_exec(db, fill.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      fprintf(stderr, "fill: %s\n", err);
      std::abort();
    }
    sqlite3_close(db);
    fprintf(stderr, "filled %lld messages in %.1f s\n", static_cast<long long>(kMillion),
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    store = openOrDie(path);
  }
};

// The static is built once, on the first call, however often the library reruns a benchmark.
// Callers fetch it before their timed loop, so the fill stays out of the results.
BigDB& bigDB() {
  static BigDB db;
  return db;
}

// Times each call separately and sorts the samples to read percentiles by index: with 200 samples,
// p50 is index 100 and p99 index 198.
template <typename Fn>
void measure(benchmark::State& state, Fn&& call) {
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    call();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  // Without samples, size() - 1 would wrap around and the lookups below would read past the end.
  if (us.empty()) return;
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_HistoryNewestPage(benchmark::State& state) {
  auto& db = bigDB();
  uint64_t channel = 0;
  measure(state, [&] {
    auto page = db.store->History(bg, vorlane::store::ChannelConv(channel++ % kChannels + 1), 0, 50);
    // With 9,000 messages in every channel, a page of fewer than 50 means something went wrong.
    if (!page || page->Messages.size() != 50) state.SkipWithError("history failed");
  });
}
BENCHMARK(BM_HistoryNewestPage);

void BM_HistoryDeepPage(benchmark::State& state) {
  auto& db = bigDB();
  uint64_t k = 0;
  measure(state, [&] {
    // Stays within 100,000 to 799,999, where each channel has about 1,000 or more earlier
    // messages, enough for a full page. The step shares no factor with 700,000, so positions do
    // not repeat until all are used. k is already incremented when the channel is chosen: the
    // first call reads channel 2 before 100,000, the second channel 3 before 107,919.
    const uint64_t before = 100'000 + (k++ * 7919) % 700'000;  // somewhere in the middle
    auto page = db.store->History(bg, vorlane::store::ChannelConv(k % kChannels + 1), before, 50);
    if (!page || page->Messages.size() != 50) state.SkipWithError("history failed");
  });
}
BENCHMARK(BM_HistoryDeepPage);

void BM_HistoryDirectConversation(benchmark::State& state) {
  auto& db = bigDB();
  uint64_t k = 0;
  measure(state, [&] {
    char peer[8];
    // The three-digit padding must match the names written by the fill, or the conversation would
    // be empty.
    snprintf(peer, sizeof peer, "u%03d", static_cast<int>(k++ % 199 + 1));
    auto page = db.store->History(bg, vorlane::store::DMConv("u000", peer), 0, 50);
    if (!page || page->Messages.empty()) state.SkipWithError("history failed");
  });
}
BENCHMARK(BM_HistoryDirectConversation);

// The cut at 995,000 leaves the last 5,000 direct messages, about 25 for each of the 199 peers.
void BM_DMSummaries(benchmark::State& state) {
  auto& db = bigDB();
  measure(state, [&] {
    // Unread since 5,000 messages ago: every peer of u000 has something new.
    auto s = db.store->DMSummaries(bg, "u000", kMillion - 5000, 0, 0, 50);
    if (!s || s->empty()) state.SkipWithError("summaries failed");
  });
}
BENCHMARK(BM_DMSummaries);

}  // namespace

BENCHMARK_MAIN();
