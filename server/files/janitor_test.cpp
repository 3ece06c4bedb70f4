// Retention passes on a real database in a temporary directory, with a fake clock.
#include "files/janitor.hpp"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "files/intake.hpp"
#include "files/service.hpp"
#include "log/capture.hpp"
#include "files/tokens.hpp"
#include "store/store.hpp"
#include "store/testutil.hpp"

namespace vorlane::files {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using days = std::chrono::days;

// Sets the local time zone for one scope.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // Copied before setenv runs, which may invalidate the string getenv points to.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all; the destructor then unsets it again, because an empty TZ
  // would not mean the same as none.
  std::optional<std::string> old_;
};

// Waits up to 500 times 10 ms, about 5 seconds, for something another thread brings about. The
// condition is evaluated once more at the end, so it must bear being called repeatedly.
template <typename Cond>
bool eventually(Cond cond) {
  for (int i = 0; i < 500 && !cond(); ++i) std::this_thread::sleep_for(10ms);
  return cond();
}

TEST(CalendarDaysTest, FollowsTheLocalCalendar) {
  // 10:00 UTC is 12:00 in Berlin's summer time. CalendarDaysBefore handles the 123 ms apart from
  // the whole seconds, and the comparisons below would fail if they got lost.
  const TimePoint noonUTC = std::chrono::sys_days{std::chrono::year{2024} / 4 / 2} + 10h + 123ms;
  {
    ScopedTZ tz("UTC");
    EXPECT_EQ(noonUTC - CalendarDaysBefore(noonUTC, 7), days(7));
    EXPECT_EQ(CalendarDaysBefore(noonUTC, 0), noonUTC);
  }
  {
    // Summer time began in Berlin on 31 March 2024: the seven days back from
    // 2 April are an hour shorter.
    ScopedTZ tz("Europe/Berlin");
    // Noon in Berlin on 26 March was still 11:00 UTC, so 167 hours lie between and not 168.
    EXPECT_EQ(noonUTC - CalendarDaysBefore(noonUTC, 7), days(7) - 1h);
    // Both 1 and 2 April are in summer time, so this day has its full 24 hours.
    EXPECT_EQ(noonUTC - CalendarDaysBefore(noonUTC, 1), days(1));
  }
}

// A Service over a real store and files directory, with a captured log and a clock the test
// controls. Rows and file times are dated relative to that clock, so a test sets ages instead of
// waiting, then calls Janitor and looks at rows, copies and log lines separately.
class JanitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = store::Store::Open(tmp_ / "vorlane.db");
    ASSERT_TRUE(st) << st.error().text();
    st_ = std::move(*st);
    dir_ = tmp_ / "files";
    Options o;
    o.Dir = dir_;
    o.Store = st_.get();
    o.MaxBytes = 1 << 20;
    o.Logger = log_.logger();
    // Reads the member on each call, so a test that advances now_ moves the service's clock with
    // it.
    o.Now = [this] { return now_; };
    auto svc = Service::New(std::move(o));
    ASSERT_TRUE(svc) << svc.error().text();
    svc_ = std::move(*svc);
  }

  static store::Ctx ctx() { return store::Ctx::Background(); }
  // A negative duration gives a time in the future, which the ban test uses for an expiry still to
  // come.
  std::int64_t ago(std::chrono::milliseconds d) const { return UnixMillis(now_ - d); }

  // A stored file with its row, created `age` ago.
  std::string addFile(std::chrono::milliseconds age, bool withCopy = true) {
    auto id = NewFileID();
    EXPECT_TRUE(id);
    // Only the row is dated back; the copy's modification time is the present. The sweep for files
    // without a row therefore leaves it alone, and a copy that disappears was removed along with
    // its row.
    if (withCopy) std::ofstream(dir_ / *id) << "content";
    store::File f{.ID = *id, .UploaderUID = "uploader", .Name = "a.txt", .Mime = "text/plain", .Size = 7,
                  .Width = 0, .Height = 0, .Created = ago(age)};
    EXPECT_TRUE(st_->InsertFile(ctx(), f));
    return *id;
  }
  bool hasRow(const std::string& id) { return st_->File(ctx(), id).has_value(); }
  bool hasCopy(const std::string& id) { return fs::exists(dir_ / id); }

  std::uint64_t addMessage(std::chrono::milliseconds age, std::vector<std::string> attachments = {}) {
    store::Message m;
    m.Conv = store::ServerConv();
    m.FromUID = "sender";
    m.FromNick = "sender";
    m.Text = "hello";
    m.TS = ago(age);
    for (auto& id : attachments) m.Attachments.push_back({.ID = id, .Name = "a.txt", .Size = 7, .Mime = "text/plain"});
    EXPECT_TRUE(st_->InsertMessage(ctx(), m));
    // InsertMessage has filled in the ID by now.
    return m.ID;
  }
  bool hasMessage(std::uint64_t id) { return st_->Message(ctx(), id).has_value(); }

  void addIdentity(const std::string& uid, std::chrono::milliseconds lastSeen) {
    ASSERT_TRUE(st_->TouchIdentity(ctx(), uid, "key-" + uid, uid, "127.0.0.1", ago(lastSeen)));
  }
  bool hasIdentity(const std::string& uid) { return st_->Identity(ctx(), uid).has_value(); }

  // A temporary upload last written `age` ago.
  fs::path addTemp(std::chrono::seconds age) {
    auto suffix = RandomHex(8);
    const fs::path p = dir_ / (std::string(kTempPrefix) + *suffix);
    std::ofstream(p) << "partial";
    const auto t = std::chrono::system_clock::to_time_t(now_ - age);
    const struct timeval times[2] = {{t, 0}, {t, 0}};
    EXPECT_EQ(::utimes(p.c_str(), times), 0);
    return p;
  }

  // A stored copy with no row (a crash between rename and insert), written `age` ago.
  std::string addUntracked(std::chrono::seconds age) {
    auto id = NewFileID();
    EXPECT_TRUE(id);
    const fs::path p = dir_ / *id;
    std::ofstream(p) << "content";
    const auto t = std::chrono::system_clock::to_time_t(now_ - age);
    const struct timeval times[2] = {{t, 0}, {t, 0}};
    EXPECT_EQ(::utimes(p.c_str(), times), 0);
    return *id;
  }

  // The order of the members matters: they are destroyed from last to first, so the service goes
  // before the clock, the store and the log it uses, and the store is gone before its directory
  // is.
  store::testutil::TempDir tmp_;
  fs::path dir_;
  log::Capture log_;
  std::unique_ptr<store::Store> st_;
  // Whole seconds, because utimes is given no fraction below; file ages then come out exactly as
  // asked.
  TimePoint now_ = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::unique_ptr<Service> svc_;
  // In UTC a calendar day is 24 hours, so ages given in days fall on the expected side of
  // CalendarDaysBefore whatever the machine's zone.
  ScopedTZ tz_{"UTC"};
};

TEST_F(JanitorTest, StoredFilesWithoutARowGoAfterADay) {
  const auto old = addUntracked(25h);
  const auto recent = addUntracked(23h);  // an upload that may still be getting its row
  const auto tracked = addFile(days(100));
  // The file's row is 100 days old, far past the orphan grace, so this reference is what keeps it.
  addMessage(days(1), {tracked});
  const struct timeval longAgo[2] = {{0, 0}, {0, 0}};
  // With a copy dated 1970, age no longer protects it from the sweep; the row has to.
  ASSERT_EQ(::utimes((dir_ / tracked).c_str(), longAgo), 0);
  std::ofstream(dir_ / "notes.txt") << "not ours";
  ::utimes((dir_ / "notes.txt").c_str(), longAgo);

  ASSERT_TRUE(svc_->Janitor({}, 0));
  EXPECT_FALSE(hasCopy(old));
  EXPECT_TRUE(hasCopy(recent));
  EXPECT_TRUE(hasCopy(tracked));
  EXPECT_TRUE(hasRow(tracked));
  EXPECT_TRUE(fs::exists(dir_ / "notes.txt"));  // only file ids are the janitor's
  EXPECT_TRUE(log_.contains("msg=\"retention: deleted files without a record\" count=1\n")) << log_.text();

  // A database that cannot answer keeps every file.
  const auto another = addUntracked(48h);
  ASSERT_TRUE(st_->Close());
  // The lookup error is neither a row nor ErrNotFound, so the janitor's callback answers true and
  // the file counts as tracked, although 48 hours is past the grace.
  EXPECT_FALSE(svc_->Janitor({}, 0));
  EXPECT_TRUE(hasCopy(another));
}

TEST_F(JanitorTest, WithoutHistoryRetentionOnlyHousekeepingRuns) {
  const auto oldMessage = addMessage(days(400));
  addIdentity("gone-long-ago", days(400));
  ASSERT_TRUE(st_->AddBan(ctx(), {.UID = "expired", .Created = ago(days(2)), .Expires = ago(1s)}));
  ASSERT_TRUE(st_->AddBan(ctx(), {.UID = "running", .Created = ago(days(2)), .Expires = ago(-1h)}));
  // An expiry of 0 means no end and must not be taken for a time in 1970.
  ASSERT_TRUE(st_->AddBan(ctx(), {.UID = "forever", .Created = ago(days(2)), .Expires = 0}));
  const auto oldOrphan = addFile(25h);
  const auto newOrphan = addFile(2h);
  const auto staleTemp = addTemp(61min);
  const auto liveTemp = addTemp(59min);

  // With 0 history days the janitor skips both messages and identities, while bans, orphans and
  // temporary uploads are still handled.
  ASSERT_TRUE(svc_->Janitor({}, 0));

  EXPECT_TRUE(hasMessage(oldMessage));
  EXPECT_TRUE(hasIdentity("gone-long-ago"));
  store::testutil::RawDB raw(tmp_ / "vorlane.db");
  // Reads the table directly, so an expired ban counts as gone only if its row was deleted.
  EXPECT_EQ(raw.rows("SELECT uid FROM bans ORDER BY uid"), (std::vector<std::string>{"forever", "running"}));
  EXPECT_FALSE(hasRow(oldOrphan));
  EXPECT_FALSE(hasCopy(oldOrphan));
  EXPECT_TRUE(hasRow(newOrphan));
  EXPECT_TRUE(hasCopy(newOrphan));
  EXPECT_FALSE(fs::exists(staleTemp));
  EXPECT_TRUE(fs::exists(liveTemp));

  EXPECT_TRUE(log_.contains("level=INFO msg=\"retention: deleted unreferenced files\" count=1\n")) << log_.text();
  EXPECT_FALSE(log_.contains("chat messages"));
  EXPECT_FALSE(log_.contains("forgot identities"));

  // Once the young orphan is a day old it goes too.
  now_ += 22h + 1s;
  // The orphan's 2 hours plus 22 hours and 1 second put it one second past the 24-hour grace.
  ASSERT_TRUE(svc_->Janitor({}, 0));
  EXPECT_FALSE(hasRow(newOrphan));
  EXPECT_FALSE(hasCopy(newOrphan));
}

TEST_F(JanitorTest, HistoryDaysDecideMessagesAndIdentitiesAtLeastThirtyDays) {
  struct Case {
    int historyDays;
    int keptDays, prunedDays;          // message ages
    int identityKept, identityPruned;  // days since last seen
  };
  // With 7 days of history, messages go after 7 days but identities after max(7, 30) = 30; with
  // 90, both go after 90. The cases share one database and run in ascending order, so a later pass
  // never prunes what an earlier case expected to keep.
  const Case cases[] = {{7, 6, 8, 29, 31}, {30, 29, 31, 29, 31}, {90, 89, 91, 89, 91}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.historyDays);
    const auto kept = addMessage(days(c.keptDays));
    const auto pruned = addMessage(days(c.prunedDays));
    const std::string tag = std::to_string(c.historyDays);
    addIdentity("recent-" + tag, days(c.identityKept));
    addIdentity("old-" + tag, days(c.identityPruned));
    addIdentity("old-admin-" + tag, days(400));
    // 400 days is beyond the longest limit used here, so the role is what saves this identity.
    ASSERT_TRUE(st_->SetRole(ctx(), "old-admin-" + tag, "admin"));

    ASSERT_TRUE(svc_->Janitor({}, c.historyDays));

    EXPECT_TRUE(hasMessage(kept));
    EXPECT_FALSE(hasMessage(pruned));
    EXPECT_TRUE(hasIdentity("recent-" + tag));
    EXPECT_FALSE(hasIdentity("old-" + tag));
    EXPECT_TRUE(hasIdentity("old-admin-" + tag));
  }
  EXPECT_TRUE(log_.contains("msg=\"retention: deleted old chat messages\" count=1\n")) << log_.text();
  EXPECT_TRUE(log_.contains("msg=\"retention: forgot identities not seen for a long time\" count=1\n"));
}

TEST_F(JanitorTest, FilesStayWhileReferenced) {
  const auto avatar = addFile(days(100));
  // Seen an hour ago, so the second pass, which also prunes identities, does not drop the avatar's
  // only reference.
  addIdentity("someone", 1h);
  ASSERT_TRUE(st_->UpdateIdentity(ctx(), "someone", "someone", avatar, ago(1h)));
  const auto inOldMessage = addFile(days(100));
  const auto oldMessage = addMessage(days(10), {inOldMessage});
  const auto inNewMessage = addFile(days(100));
  const auto newMessage = addMessage(days(1), {inNewMessage});

  ASSERT_TRUE(svc_->Janitor({}, 0));
  for (const auto& id : {avatar, inOldMessage, inNewMessage}) {
    EXPECT_TRUE(hasRow(id));
    EXPECT_TRUE(hasCopy(id));
  }

  // Pruning the old message frees its file within the same pass.
  ASSERT_TRUE(svc_->Janitor({}, 7));
  EXPECT_FALSE(hasMessage(oldMessage));
  // Relies on Janitor pruning messages before it looks for orphans; the other way round, this file
  // would last until the next pass.
  EXPECT_FALSE(hasRow(inOldMessage));
  EXPECT_FALSE(hasCopy(inOldMessage));
  EXPECT_TRUE(hasMessage(newMessage));
  EXPECT_TRUE(hasRow(inNewMessage));
  EXPECT_TRUE(hasRow(avatar));
  EXPECT_TRUE(hasCopy(avatar));
}

TEST_F(JanitorTest, MissingCopyDropsTheRowAndAnUndeletableCopyIsReported) {
  // unlink reports ENOENT for this one, which counts as removed, so it adds no error to the pass.
  const auto missing = addFile(days(2), /*withCopy=*/false);
  const auto stuck = addFile(days(2), /*withCopy=*/false);
  fs::create_directories(dir_ / stuck / "inside");  // unlink refuses a directory
  const auto plain = addFile(days(2));

  auto pass = svc_->Janitor({}, 0);
  ASSERT_FALSE(pass);
  EXPECT_NE(pass.error().text().find("remove " + (dir_ / stuck).string()), std::string::npos) << pass.error().text();
  EXPECT_FALSE(hasRow(missing));
  // Errors are collected rather than ending the loop, so one copy that cannot be removed does not
  // hold up the other files.
  EXPECT_FALSE(hasRow(plain));
  EXPECT_FALSE(hasCopy(plain));
  // The row goes before the copy: what stays on disk is left to the sweep of
  // files without a record.
  EXPECT_FALSE(hasRow(stuck));
  EXPECT_TRUE(hasCopy(stuck));
  // The count is of deleted rows, not of copies: missing, stuck and plain.
  EXPECT_TRUE(log_.contains("count=3\n"));
}

TEST_F(JanitorTest, LargeBacklogGoesInBatchesWithinOnePass) {
  // 1003 files make batches of 500, 500 and 3. A full batch makes the janitor ask again, and the
  // short third one ends the loop.
  const int n = 2 * static_cast<int>(kOrphanBatch) + 3;
  std::vector<std::string> ids;
  // Eleven of the files (0, 100, up to 1000) get a copy; the rest go through the path for a copy
  // that is already gone.
  for (int i = 0; i < n; ++i) ids.push_back(addFile(days(2), /*withCopy=*/i % 100 == 0));
  const auto young = addFile(1h);

  ASSERT_TRUE(svc_->Janitor({}, 0));
  for (const auto& id : ids) ASSERT_FALSE(hasRow(id));
  EXPECT_TRUE(hasRow(young));
  // One line with the sum over the batches, not one line for each batch.
  EXPECT_TRUE(log_.contains(fmt::format("msg=\"retention: deleted unreferenced files\" count={}\n", n)));
}

TEST_F(JanitorTest, StoppedPassGivesUp) {
  const auto message = addMessage(days(400));
  const auto orphan = addFile(days(2));
  std::stop_source stop;
  stop.request_stop();
  // The token reaches the store through the context, so its calls fail as canceled. Both the
  // message and the orphan are old enough to go, so only the stop keeps them.
  auto pass = svc_->Janitor(stop.get_token(), 7);
  ASSERT_FALSE(pass);
  EXPECT_NE(pass.error().text().find("context canceled"), std::string::npos) << pass.error().text();
  EXPECT_TRUE(hasMessage(message));
  EXPECT_TRUE(hasRow(orphan));
}

TEST_F(JanitorTest, TaskRunsAtOnceThenEveryIntervalUntilStopped) {
  boost::asio::io_context io;
  // Keeps io.run() from returning before the coroutine is spawned.
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  std::stop_source stop;

  const auto first = addFile(days(2));
  auto done = boost::asio::co_spawn(io, svc_->RunJanitor(stop.get_token(), 0, 50ms), boost::asio::use_future);
  EXPECT_TRUE(eventually([&] { return !hasRow(first); }));
  // Added once the first pass has taken its only orphan, so it takes a further tick of the 50 ms
  // timer to remove it.
  const auto second = addFile(days(2));
  EXPECT_TRUE(eventually([&] { return !hasRow(second); }));

  stop.request_stop();
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  // Without releasing the guard, io.run() would not return and the join would hang.
  work.reset();
  runner.join();
}

TEST_F(JanitorTest, TaskWaitingForADayStopsAtOnceAndReportsFailedPasses) {
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  std::stop_source stop;

  ASSERT_TRUE(st_->Close());  // every pass fails from now on
  auto done = boost::asio::co_spawn(io, svc_->RunJanitor(stop.get_token(), 7, kJanitorInterval),
                                    boost::asio::use_future);
  // The warning has to be seen before the stop is requested, because the loop does not report a
  // failed pass once it is stopping.
  EXPECT_TRUE(eventually([&] { return log_.contains("level=WARN msg=\"retention job failed\" err="); }))
      << log_.text();
  stop.request_stop();
  // Finishing within 5 seconds shows that the stop callback cancels the timer; otherwise the loop
  // would sleep out the whole interval.
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  work.reset();
  runner.join();
}

}  // namespace
}  // namespace vorlane::files
