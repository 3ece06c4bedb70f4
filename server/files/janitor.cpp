// The retention janitor: one pass a day that keeps the database and the files
// directory bounded.
//
// A pass is safe beside uploads in progress: an upload's temporary file is younger
// than the stale age while it is written, a stored file gets its row right after the
// rename and a file without a row is only removed once it was last written a day
// ago, and a new row is younger than the orphan grace period, which also covers the
// time between an upload and the chat message that refers to it. A row is deleted
// only while nothing refers to it, in the deleting statement itself.
#include <cerrno>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "files/intake.hpp"
#include "files/janitor.hpp"
#include "files/worker.hpp"
#include "store/store.hpp"

namespace vorlane::files {
namespace asio = boost::asio;

TimePoint CalendarDaysBefore(TimePoint now, int days) {
  if (days <= 0) return now;
  const auto whole = std::chrono::floor<std::chrono::seconds>(now);
  const auto fraction = now - whole;
  std::time_t secs = std::chrono::system_clock::to_time_t(whole);
  std::tm local{};
  if (::localtime_r(&secs, &local) == nullptr) return TimePoint::min();
  local.tm_mday -= days;
  local.tm_isdst = -1;  // the zone's rule for that date decides
  errno = 0;
  const std::time_t back = std::mktime(&local);
  if (back == static_cast<std::time_t>(-1) && errno != 0) return TimePoint::min();
  return std::chrono::system_clock::from_time_t(back) + fraction;
}

namespace {

std::int64_t unixMillisOrMin(TimePoint t) {
  if (t == TimePoint::min()) return std::numeric_limits<std::int64_t>::min();
  return UnixMillis(t);
}

// Removes the stored copy of a file; a copy that is already gone counts as removed.
Result<void> removeStoredCopy(const std::filesystem::path& dir, std::string_view id) {
  if (!ValidFileID(id)) return {};  // such a row never named a file on disk
  const auto path = dir / std::string(id);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail("remove {}: {}", path.string(), std::error_code(errno, std::generic_category()).message());
  }
  return {};
}

}  // namespace

Result<void> Service::Janitor(std::stop_token stop, int historyDays) {
  const TimePoint now = now_();
  store::Ctx ctx;
  ctx.stop = stop;
  std::vector<std::string> errors;
  const auto record = [&](const Error& e) { errors.push_back(e.text()); };

  if (historyDays > 0) {
    const auto pruned = st_->PruneMessages(ctx, unixMillisOrMin(CalendarDaysBefore(now, historyDays)));
    if (pruned.Count > 0) log_.info("retention: deleted old chat messages", {{"count", pruned.Count}});
    if (!pruned.Status) record(pruned.Status.error());

    const int identityDays = std::max(historyDays, kIdentityRetentionDays);
    const auto forgotten = st_->PruneIdentities(ctx, unixMillisOrMin(CalendarDaysBefore(now, identityDays)));
    if (!forgotten) record(forgotten.error());
    else if (*forgotten > 0) log_.info("retention: forgot identities not seen for a long time", {{"count", *forgotten}});
  }

  if (auto bans = st_->PruneBans(ctx, UnixMillis(now)); !bans) record(bans.error());

  std::int64_t deleted = 0;
  const std::int64_t orphanCutoff = UnixMillis(now - kOrphanGrace);
  while (true) {
    auto batch = st_->OrphanFiles(ctx, orphanCutoff, kOrphanBatch);
    if (!batch) {
      record(batch.error());
      break;
    }
    std::int64_t deletedInBatch = 0;
    for (const std::string& id : *batch) {
      // The row goes first, and only while still unreferenced: a message or an
      // avatar that took the file since it was found keeps it. A copy that then
      // cannot be removed has no row any more; the sweep of untracked files
      // removes it on a later pass.
      auto row = st_->DeleteUnreferencedFile(ctx, id);
      if (!row) {
        record(row.error());
        continue;
      }
      if (!*row) continue;
      ++deletedInBatch;
      if (auto removed = removeStoredCopy(dir_, id); !removed) record(removed.error());
    }
    deleted += deletedInBatch;
    // A full batch may have more behind it. A batch of which nothing could be
    // deleted (the database refusing) would come back unchanged, so the pass stops
    // there.
    if (static_cast<std::int64_t>(batch->size()) < kOrphanBatch || deletedInBatch == 0 || stop.stop_requested()) break;
  }
  if (deleted > 0) log_.info("retention: deleted unreferenced files", {{"count", deleted}});

  // Files a crash left without their row: only the rows' own deletion above ever
  // removes a stored file otherwise.
  const int untracked = RemoveUntrackedFiles(dir_, now, kUntrackedGrace, [&](std::string_view id) {
    if (stop.stop_requested()) return true;
    auto row = st_->File(ctx, id);
    if (row || row.error().is(store::ErrNotFound)) return row.has_value();
    record(row.error());
    return true;
  });
  if (untracked > 0) log_.info("retention: deleted files without a record", {{"count", untracked}});

  if (const int stale = RemoveStaleUploads(dir_, now); stale > 0) {
    log_.debug("retention: removed abandoned temporary uploads", {{"count", stale}});
  }

  tokens_.Prune(now);
  quota_.Prune(now);

  if (errors.empty()) return {};
  std::string joined;
  for (const auto& e : errors) {
    if (!joined.empty()) joined += '\n';
    joined += e;
  }
  return fail(Error(std::move(joined)));
}

asio::awaitable<void> Service::RunJanitor(std::stop_token stop, int historyDays, std::chrono::nanoseconds interval) {
  // Not a coroutine itself: g++ 12 destroys a temporary that a caller binds to a
  // by-value coroutine parameter twice, so the coroutine gets named copies.
  return runJanitor(stop, historyDays, interval);
}

asio::awaitable<void> Service::runJanitor(std::stop_token stop, int historyDays, std::chrono::nanoseconds interval) {
  // The loop runs on a strand of its own, so that the stop callback's timer
  // cancellation never races the loop's own use of the timer.
  const asio::strand<asio::any_io_executor> strand = asio::make_strand(co_await asio::this_coro::executor);
  auto loop = janitorLoop(stop, historyDays, interval, strand);
  co_await asio::co_spawn(strand, std::move(loop), asio::use_awaitable);
}

asio::awaitable<void> Service::janitorLoop(std::stop_token stop, int historyDays, std::chrono::nanoseconds interval,
                                           asio::strand<asio::any_io_executor> strand) {
  // Shared with the cancellation, which may still be queued when the loop ends.
  const auto timer = std::make_shared<asio::steady_timer>(strand);
  std::stop_callback wake(stop, [timer, strand] { asio::post(strand, [timer] { timer->cancel(); }); });
  const auto period = interval > std::chrono::nanoseconds::zero() ? interval : std::chrono::nanoseconds(kJanitorInterval);
  auto next = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    // The pass reads the frame's token; the frame outlives the await.
    auto pass = *co_await blocking([this, &stop, historyDays] { return Janitor(stop, historyDays); });
    if (!pass && !stop.stop_requested()) log_.warn("retention job failed", {{"err", pass.error()}});
    // Ticks keep their rhythm; ticks missed during a long pass are dropped.
    const auto current = std::chrono::steady_clock::now();
    do next += period;
    while (next <= current);
    if (stop.stop_requested()) break;
    timer->expires_at(next);
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace vorlane::files
