// The file service: chat attachments and avatars uploaded and downloaded over HTTPS.
//
// A logged-in client asks the hub for a file token (IssueToken), then uploads with
// "POST /api/files" and downloads with "GET /api/files/{id}", presenting the token as
// a bearer credential. An upload is checked (token, rate, declared size, disk space,
// daily quotas) before its body is read, streamed into a private temporary file,
// typed from its first bytes, measured when it is an image, renamed to a fresh id and
// recorded in the files table; the reply is the attachment record the client then
// sends in a chat message or uses as its avatar.
//
// The retention janitor (Janitor, RunJanitor) belongs here too: it prunes old chat
// history, forgotten identities, expired bans, files nothing refers to any more and
// abandoned temporary uploads.
//
// Threads: handlers run on the HTTPS server's connection strands; database calls and
// the free-space query run on the service's own small worker pool, so that network
// threads never wait for SQLite. IssueToken and RevokeUID may be called from any
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "diskspace/diskspace.hpp"
#include "files/clock.hpp"
#include "files/quota.hpp"
#include "files/tokens.hpp"
#include "httpd/http.hpp"
#include "log/log.hpp"
#include "vorlane/core/error.hpp"

namespace vorlane::store {
class Store;
}

namespace vorlane::files {

// How often the server assembly runs the janitor.
inline constexpr std::chrono::hours kJanitorInterval{24};

struct Options {
  std::filesystem::path Dir{};      // required: "files" in the data directory; made 0700 if missing
  store::Store* Store = nullptr;    // required
  std::int64_t MaxBytes = 0;        // largest file; below 1 = uploads disabled
  std::chrono::nanoseconds TTL{0};  // file token lifetime; 0 or less = 1 hour
  std::int64_t Quota = 0;           // bytes per user per 24 h; 0 = default, negative = none
  diskspace::Guard* Disk = nullptr; // may be absent (space then counts as enough)
  std::optional<log::Logger> Logger{};  // the process logger when unset
  std::function<TimePoint()> Now{};     // the system clock when unset
};

// Transfers completed since start, for operators' metrics.
struct TransferStats {
  std::atomic<std::uint64_t> uploads{0};
  std::atomic<std::uint64_t> uploadBytes{0};
  std::atomic<std::uint64_t> downloads{0};      // answers 200 and 206 with file bytes
  std::atomic<std::uint64_t> downloadBytes{0};  // the bytes those answers carry
};

class Service {
 public:
  // Fails with "files: Store and Dir are required" or "files: <cause>" when the
  // directory cannot be made.
  static Result<std::unique_ptr<Service>> New(Options opts);
  // Waits for work handed to the worker pool. Stop serving and the janitor first.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The largest accepted file in bytes (the limit the hub announces to clients).
  std::int64_t MaxBytes() const { return maxBytes_; }
  std::int64_t QuotaPerUser() const { return quota_.PerUser(); }

  // A new file token for uid and its expiry in Unix milliseconds. A ninth token of
  // the same user drops the oldest. Fails only when the random source fails.
  Result<IssuedToken> IssueToken(std::string_view uid);
  // Invalidates every token of uid and forgets its upload rate limiter (a ban).
  void RevokeUID(std::string_view uid);

  // The handler of "POST /api/files" (upload) and "GET /api/files/{id}" (download);
  // other methods and paths get the standard 404 and 405 replies. Mount it for
  // "/api/files" and the subtree "/api/files/". The Service must outlive it.
  httpd::Handler Handler();

  // One retention pass: every step runs even when an earlier one failed; the errors
  // of all steps come back joined by line feeds. historyDays 0 or less keeps chat
  // history and identities. Blocks; stop makes the store calls give up.
  Result<void> Janitor(std::stop_token stop, int historyDays);

  // Runs a pass at once and then at every interval until stop is requested; a failed
  // pass is logged at warning level as "retention job failed". Passes run on the
  // worker pool; the task itself only waits.
  boost::asio::awaitable<void> RunJanitor(std::stop_token stop, int historyDays,
                                          std::chrono::nanoseconds interval);

  const TransferStats& Stats() const { return stats_; }

  // For tests: the address-key bytes held by the quota, and the directory.
  std::int64_t AddressBytes(std::string_view addressKey) const { return quota_.AddressBytes(addressKey); }
  const std::filesystem::path& Dir() const { return dir_; }

 private:
  struct Pool;
  explicit Service(Options opts);

  boost::asio::awaitable<httpd::Response> upload(httpd::Request& req);
  boost::asio::awaitable<httpd::Response> download(httpd::Request& req);
  // diskHold is the space set aside on the disk guard (null without a guard).
  boost::asio::awaitable<httpd::Response> receive(httpd::Request& req, std::string_view uid,
                                                  Reservation& reservation, diskspace::Reservation* diskHold);
  boost::asio::awaitable<void> runJanitor(std::stop_token stop, int historyDays, std::chrono::nanoseconds interval);
  boost::asio::awaitable<void> janitorLoop(std::stop_token stop, int historyDays, std::chrono::nanoseconds interval,
                                           boost::asio::strand<boost::asio::any_io_executor> strand);
  httpd::Response uploadFailed(std::string_view uid, const Reply& r, std::string_view cause) const;

  // Runs f on the worker pool and resumes the caller on its own executor.
  template <typename F>
  boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> blocking(F f);

  const std::filesystem::path dir_;
  store::Store* const st_;
  const std::int64_t maxBytes_;
  diskspace::Guard* const disk_;
  const log::Logger log_;
  const std::function<TimePoint()> now_;
  Tokens tokens_;
  Quota quota_;
  std::unique_ptr<Pool> pool_;
  TransferStats stats_;
};

}  // namespace vorlane::files
