/*
 * Answers uploads and downloads as coroutines, handing disk guard, quota and database calls to the
 * worker pool. An upload starts in upload, which checks the token and takes a rate slot, a disk
 * hold and a quota reservation in that order, then continues in receive, which streams the body
 * into an Intake, commits the file, inserts its row and settles both reservations. An early return
 * leaves the reservations to their destructors. A download checks path, token and id, looks up the
 * row, opens the file and passes the descriptor to the response as PlanContent decides.
 */
#include "files/service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <utility>

#include "files/content.hpp"
#include "files/intake.hpp"
#include "files/limits.hpp"
#include "files/multipart.hpp"
#include "files/names.hpp"
#include "files/percent.hpp"
#include "files/replies.hpp"
#include "files/worker.hpp"
#include "fsperm/fsperm.hpp"
#include "httpd/router.hpp"
#include "netlimit/netlimit.hpp"
#include "store/store.hpp"
#include "vorlane/proto/proto.hpp"
#include "vorlane/proto/records.hpp"

namespace vorlane::files {
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// download cuts this many characters off the path without comparing them, so the text must stay
// equal to the GET pattern registered in Handler.
constexpr std::string_view kDownloadPrefix = "/api/files/";
// Uploads are copied to disk through a buffer of this size.
constexpr std::size_t kCopyBuffer = 4096;

httpd::Response errorResponse(const Reply& r) {
  httpd::Response out;
  out.status = r.status;
  for (const auto& [name, value] : ErrorHeaders()) out.headers.set(name, value);
  out.body = ErrorBody(r);
  return out;
}

httpd::Response unauthorized() {
  httpd::Response out = errorResponse(reply::kUnauthorized);
  out.headers.set("WWW-Authenticate", kWWWAuthenticate);
  return out;
}

// What the HTTP server answers for a path no route serves.
httpd::Response noRoute() { return httpd::Response::error(404, "404 page not found"); }

// Called inside the pool jobs, so the timeout starts when the store call does and not while the
// job waits for a thread.
store::Ctx requestCtx() { return store::Ctx::WithTimeout(store::RequestTimeout); }

// A file descriptor closed on the way out unless handed on.
struct OwnedFd {
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
  // Leaves -1 behind, which the destructor skips, so the descriptor has one owner at a time.
  int release() { return std::exchange(fd, -1); }
  int fd;
};

}  // namespace

Result<std::unique_ptr<Service>> Service::New(Options opts) {
  if (opts.Store == nullptr || opts.Dir.empty()) return fail("files: Store and Dir are required");
  // Uploaded files are user data: the directory is private to the server's account.
  if (auto made = fsperm::MkdirPrivate(opts.Dir); !made) return fail(made.error().wrap("files"));
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Service>(new Service(std::move(opts)));
}

// The quota takes MaxBytes as well because its default depends on it: with 25 MiB files it comes
// to 500 MiB per user.
Service::Service(Options opts)
    : dir_(std::move(opts.Dir)),
      st_(opts.Store),
      maxBytes_(opts.MaxBytes),
      disk_(opts.Disk),
      log_(opts.Logger ? std::move(*opts.Logger) : log::Default()),
      now_(opts.Now ? std::move(opts.Now) : std::function<TimePoint()>([] { return std::chrono::system_clock::now(); })),
      tokens_(opts.TTL),
      quota_(opts.MaxBytes, opts.Quota),
      pool_(std::make_unique<Pool>()) {}

// Pool jobs use this object's members, so the threads must finish before those members are
// destroyed.
Service::~Service() { pool_->threads.join(); }

Result<IssuedToken> Service::IssueToken(std::string_view uid) { return tokens_.Issue(uid, now_()); }

void Service::RevokeUID(std::string_view uid) { tokens_.RevokeUID(uid); }

httpd::Handler Service::Handler() {
  httpd::Router router;
  // Neither pattern can be refused: both are fixed and distinct.
  (void)router.handle("POST /api/files", [this](httpd::Request& req) { return upload(req); });
  (void)router.handle("GET /api/files/", [this](httpd::Request& req) { return download(req); });
  return router;
}

// Logs server faults (500 and up) and leaves client refusals such as 413 out of the log. Without a
// cause the reply's own text is logged as the error.
httpd::Response Service::uploadFailed(std::string_view uid, const Reply& r, std::string_view cause) const {
  if (r.status >= 500) {
    log_.error(logtext::kUploadFailed, {{"uid", uid}, {"err", cause.empty() ? r.text : cause}});
  }
  return errorResponse(r);
}

// Makes the checks that need no body, then awaits receive. The holds taken here are locals of this
// coroutine, so they outlive that call and are given back if it returns without settling them.
asio::awaitable<httpd::Response> Service::upload(httpd::Request& req) {
  // One instant serves the token, rate, disk and quota checks, so they agree on what time it is.
  const TimePoint start = now_();
  const auto uid = tokens_.Authenticate(req.header("Authorization"), start);
  if (!uid) co_return unauthorized();
  if (maxBytes_ < 1) co_return errorResponse(reply::kUploadsDisabled);
  if (const auto wait = tokens_.ReserveUpload(*uid, start)) {
    httpd::Response out = errorResponse(reply::kTooManyUploads);
    out.headers.set("Retry-After", std::to_string(RetryAfterSeconds(*wait)));
    co_return out;
  }
  // Compared with the body limit rather than maxBytes_, since a form adds framing around the file.
  // A chunked body declares no length and passes here; the limit set before receive covers it.
  if (const auto declared = req.contentLength()) {
    if (*declared > static_cast<std::uint64_t>(BodyLimit(maxBytes_))) co_return errorResponse(reply::kFileTooLarge);
  }

  // The largest file is set aside on the disk guard for as long as the upload runs,
  // so that parallel uploads cannot together eat into the reserve.
  std::optional<diskspace::Reservation> diskHold;
  if (disk_ != nullptr) {
    // The outer dereference unwraps what blocking returns; the value inside is empty when there is
    // too little space for the largest file.
    diskHold = *co_await blocking([this, start] { return disk_->Reserve(start, static_cast<std::uint64_t>(maxBytes_)); });
    if (!diskHold) {
      log_.warn(logtext::kLowDisk, {{"dir", dir_.string()}});
      co_return errorResponse(reply::kOutOfStorage);
    }
  }

  const std::string addr = netlimit::KeyString(req.connection().remoteAddress());
  auto reserved = *co_await blocking([&] {
    // The callback lets the quota ask the database for the bytes this user stored since a given
    // time, still within the pool job. A negative quota makes no such query.
    return quota_.Reserve(*uid, addr, start, [this](std::string_view u, TimePoint since) {
      return st_->UploadedSince(requestCtx(), u, UnixMillis(since));
    });
  });
  if (!reserved) {
    httpd::Response out = errorResponse(reserved.error().reply);
    if (reserved.error().cause) {
      // The database could not answer: the server's trouble, not a rate limit.
      log_.error(logtext::kQuotaCheck, {{"uid", *uid}, {"err", *reserved.error().cause}});
      out.headers.set("Retry-After", std::to_string(kQuotaRetryAfter.count()));
    }
    co_return out;
  }
  // From here on the reservations are settled however the upload ends: with the
  // stored size on success, and with nothing when they are destroyed unsettled (a
  // refusal, a dropped connection, a coroutine that never resumes).
  Reservation reservation = std::move(*reserved);

  // Deadline and limit must be in place before receive makes its first read.
  req.setReadTimeout(kUploadDeadline);
  req.setBodyLimit(static_cast<std::uint64_t>(BodyLimit(maxBytes_)));
  co_return co_await receive(req, *uid, reservation, diskHold ? &*diskHold : nullptr);
}

// Streams the body to a temporary file, commits it and records it. The file is committed before
// its row is inserted, so a row does not appear ahead of its file, and the reservations are
// settled after the insert, so a failed insert costs the user no quota.
asio::awaitable<httpd::Response> Service::receive(httpd::Request& req, std::string_view uid,
                                                  Reservation& reservation, diskspace::Reservation* diskHold) {
  std::string cause;
  // The intake gets both the allowance and whether the quota shortened it, so an oversized file is
  // refused for the right reason: with 500 bytes left of the quota, a 600-byte file is answered
  // with the quota text and not "file too large".
  auto intake = Intake::Begin(dir_, reservation.Allowance(), reservation.Limited(), &cause);
  if (!intake) co_return uploadFailed(uid, intake.error(), cause);

  // A read that failed: beyond the body limit the file was too large; anything
  // else means the client went away or stalled.
  const auto readFailure = [](const Error& e) {
    return e.is(httpd::ErrBodyTooLarge) ? reply::kFileTooLarge : reply::kUploadInterrupted;
  };

  std::array<char, kCopyBuffer> buf;
  std::string name;
  const std::string_view contentType = req.header("Content-Type");
  if (MultipartReader::IsFormData(contentType)) {
    auto form = MultipartReader::ForContentType(contentType, "file");
    if (!form) co_return errorResponse(reply::kMalformedMultipart);
    const auto formFailure = [](const MultipartError& e) {
      return e.kind == MultipartError::kInterrupted ? reply::kUploadInterrupted : reply::kFileFieldMissing;
    };
    bool wanted = true;  // false once the data ran past the allowance
    std::optional<Reply> writeFailed;
    // One Feed may deliver several pieces, and the sink cannot stop it, so pieces after a failed
    // write or past the allowance are dropped here and the loop below acts on the two flags.
    const MultipartReader::Sink sink = [&](std::string_view piece) {
      if (!wanted || writeFailed) return;
      auto more = intake->Write(piece);
      if (!more) writeFailed = more.error();
      else wanted = *more;
    };
    while (true) {
      auto n = co_await req.readBody(buf);
      if (!n) {
        // Before the field began, any failure means the field never came.
        co_return errorResponse(form->InField() ? readFailure(n.error()) : reply::kFileFieldMissing);
      }
      // The body ended before Feed reported the file complete; Finish decides whether the form may
      // end here.
      if (*n == 0) {
        if (auto done = form->Finish(); !done) co_return errorResponse(formFailure(done.error()));
        break;
      }
      auto complete = form->Feed(std::string_view(buf.data(), *n), sink);
      // Tested before the parse result, so that a failed write gets its own status and log line
      // even if the same data also broke the form.
      if (writeFailed) co_return uploadFailed(uid, *writeFailed, intake->Cause());
      if (!complete) co_return errorResponse(formFailure(complete.error()));
      // Stops once the file part has ended or outgrown the allowance; later parts of the form stay
      // unread.
      if (*complete || !wanted) break;
    }
    name = form->FileName();
  } else {
    name = DecodeXFilename(req.header("X-Filename"));
    while (true) {
      auto n = co_await req.readBody(buf);
      if (!n) co_return errorResponse(readFailure(n.error()));
      if (*n == 0) break;
      auto more = intake->Write(std::string_view(buf.data(), *n));
      if (!more) co_return uploadFailed(uid, more.error(), intake->Cause());
      // Running past the allowance ends the loop like a normal end of body; Commit then supplies
      // the refusal.
      if (!*more) break;
    }
  }

  // Also refuses what the loops let through: an empty file, or data beyond the allowance.
  auto stored = intake->Commit();
  if (!stored) co_return uploadFailed(uid, stored.error(), intake->Cause());

  const store::File row{
      .ID = stored->id,
      .UploaderUID = std::string(uid),
      .Name = SanitizeName(name),
      .Mime = stored->mediaType,
      .Size = stored->size,
      .Width = stored->image ? static_cast<std::int64_t>(stored->image->width) : 0,
      .Height = stored->image ? static_cast<std::int64_t>(stored->image->height) : 0,
      .Created = UnixMillis(now_()),
  };
  auto inserted = *co_await blocking([this, &row] { return st_->InsertFile(requestCtx(), row); });
  if (!inserted) {
    // No file without its row: the janitor only ever looks at rows.
    RemoveStoredFile(dir_, row.ID);
    co_return uploadFailed(uid, reply::kCannotStore, inserted.error().text());
  }
  // Replaces the held allowance by the real size: a 4-byte file that held 1000 bytes is charged 4.
  reservation.Settle(row.Size);
  if (diskHold) diskHold->Release(static_cast<std::uint64_t>(row.Size));
  // Relaxed order is enough, as these are plain counters that publish no other data.
  stats_.uploads.fetch_add(1, std::memory_order_relaxed);
  stats_.uploadBytes.fetch_add(static_cast<std::uint64_t>(row.Size), std::memory_order_relaxed);
  log_.debug(logtext::kUploaded, {{"uid", uid}, {"id", row.ID}, {"size", row.Size}, {"mime", row.Mime}});

  const store::Attachment a = row.Attachment();
  auto json = proto::Marshal(proto::Attachment{a.ID, a.Name, a.Size, a.Mime, a.Width, a.Height});
  if (!json) co_return uploadFailed(uid, reply::kCannotStore, json.error().text());  // cannot happen: no floats
  httpd::Response out = httpd::Response::text(201, *json + "\n", kUploadedContentType);
  co_return out;
}

asio::awaitable<httpd::Response> Service::download(httpd::Request& req) {
  // The route serves "/api/files/" and everything below; only one more path segment
  // names a file.
  const std::string_view rawID = std::string_view(req.path()).substr(kDownloadPrefix.size());
  if (rawID.empty() || rawID.find('/') != std::string_view::npos) co_return noRoute();
  const auto id = PercentDecode(rawID);
  if (!id) co_return noRoute();

  const TimePoint now = now_();
  // Comes before the id check and the lookup, so without a valid token existing and unknown ids
  // get the same 401.
  if (!tokens_.Authenticate(req.header("Authorization"), now)) co_return unauthorized();
  // Must stay ahead of the open below: the decoded id may contain a slash (from %2F) and becomes
  // part of a file path.
  if (!ValidFileID(*id)) co_return errorResponse(reply::kNotFound);

  auto row = *co_await blocking([this, &id] { return st_->File(requestCtx(), *id); });
  if (!row) {
    if (!row.error().is(store::ErrNotFound)) {
      log_.error(logtext::kLookupFailed, {{"id", *id}, {"err", row.error()}});
    }
    co_return errorResponse(reply::kNotFound);
  }

  // O_NOFOLLOW makes the open fail if the name is a symbolic link. A row whose file is gone ends
  // here with 404.
  OwnedFd file(::open((dir_ / *id).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (file.fd < 0) co_return errorResponse(reply::kNotFound);
  struct stat st{};
  // Asks the open descriptor and not the path, so type, size and time belong to the very file that
  // is sent.
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) co_return errorResponse(reply::kCannotRead);
  const TimePoint modified(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));

  httpd::Response out;
  for (const auto& [name, value] : DownloadHeaders(row->Mime, row->Name)) out.headers.set(name, value);
  req.setReadTimeout(kDownloadDeadline);
  req.setWriteTimeout(kDownloadDeadline);

  const ContentRequest cond{
      .method = req.method(),
      .ifMatch = req.header("If-Match"),
      .ifUnmodifiedSince = req.header("If-Unmodified-Since"),
      .ifNoneMatch = req.header("If-None-Match"),
      .ifModifiedSince = req.header("If-Modified-Since"),
      .range = req.header("Range"),
      .ifRange = req.header("If-Range"),
  };
  const ContentPlan plan = PlanContent(cond, static_cast<std::uint64_t>(st.st_size), modified);
  for (const auto& [name, value] : plan.headers) out.headers.set(name, value);
  out.status = plan.status;
  switch (plan.status) {
    case 200:
    case 206:
      // The response takes over the descriptor here; for the other statuses OwnedFd closes it on
      // return.
      out.file.emplace(file.release(), plan.offset, plan.length);
      // HEAD gets the same headers but carries no bytes, so it is not counted as a transfer.
      if (req.method() != "HEAD") {
        stats_.downloads.fetch_add(1, std::memory_order_relaxed);
        stats_.downloadBytes.fetch_add(plan.length, std::memory_order_relaxed);
      }
      break;
    case 304:
      if (plan.dropContentType) out.headers.remove("Content-Type");
      break;
    case 416:
      // Replaces the file's own type, because the body is now an error text.
      out.headers.set("Content-Type", kErrorContentType);
      out.body = plan.errorText + "\n";
      break;
    default: break;  // 412: no body
  }
  co_return out;
}

}  // namespace vorlane::files
