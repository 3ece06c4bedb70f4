#include "files/intake.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "files/sniff.hpp"
#include "files/tokens.hpp"

namespace vorlane::files {
namespace fs = std::filesystem;
namespace {

std::string systemError(std::string_view what, int err) {
  return fmt::format("{}: {}", what, std::error_code(err, std::generic_category()).message());
}

// A write the system refused is the server's fault, never the client's: a full
// volume or an exhausted disk quota says so, anything else is a plain failure.
Reply writeFailure(int err) {
  return err == ENOSPC || err == EDQUOT ? reply::kOutOfStorage : reply::kCannotStore;
}

}  // namespace

std::expected<Intake, Reply> Intake::Begin(const fs::path& dir, std::int64_t allowance, bool limited,
                                           std::string* cause) {
  std::string why = "no free temporary name";
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto suffix = RandomHex(8);
    if (!suffix) {
      why = suffix.error().text();
      break;
    }
    fs::path temp = dir / (std::string(kTempPrefix) + *suffix);
    const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return Intake(dir, std::move(temp), fd, allowance, limited);
    if (errno != EEXIST) {
      why = systemError("create temporary file", errno);
      break;
    }
  }
  if (cause) *cause = std::move(why);
  return std::unexpected(reply::kCannotStore);
}

Intake::Intake(Intake&& o) noexcept
    : dir_(std::move(o.dir_)),
      temp_(std::move(o.temp_)),
      fd_(std::exchange(o.fd_, -1)),
      allowance_(o.allowance_),
      limited_(o.limited_),
      size_(o.size_),
      head_(std::move(o.head_)),
      committed_(std::exchange(o.committed_, true)),
      cause_(std::move(o.cause_)) {}

Intake::~Intake() {
  if (!committed_) discard();
}

void Intake::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ::unlink(temp_.c_str());
  committed_ = true;  // nothing left to clean up
}

std::expected<bool, Reply> Intake::Write(std::string_view piece) {
  if (fd_ < 0) return std::unexpected(reply::kUploadInterrupted);
  // Keep at most one byte beyond the allowance: enough to know it was exceeded.
  const std::int64_t room = allowance_ + 1 - size_;
  if (room <= 0) return false;
  if (static_cast<std::int64_t>(piece.size()) > room) piece = piece.substr(0, static_cast<std::size_t>(room));
  if (head_.size() < kSniffLen) head_.append(piece.substr(0, kSniffLen - head_.size()));
  while (!piece.empty()) {
    const ssize_t n = ::write(fd_, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      cause_ = systemError("write temporary file", err);
      return std::unexpected(writeFailure(err));
    }
    piece.remove_prefix(static_cast<std::size_t>(n));
    size_ += n;
  }
  return size_ <= allowance_;
}

std::expected<StoredFile, Reply> Intake::Commit() {
  if (fd_ < 0) return std::unexpected(reply::kCannotStore);
  if (size_ == 0) return std::unexpected(reply::kEmptyFile);
  if (size_ > allowance_) return std::unexpected(limited_ ? reply::kOverQuota : reply::kFileTooLarge);

  StoredFile f{.id = {}, .mediaType = std::string(SniffContentType(head_)), .size = size_, .image = std::nullopt};
  if (IsInlineImageType(f.mediaType)) {
    const int fd = fd_;
    f.image = ReadImageSize(f.mediaType, [fd](std::uint64_t offset, std::span<std::uint8_t> buf) -> std::size_t {
      const ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    });
    // An image that cannot be measured is never shown inline.
    if (!f.image) f.mediaType = "application/octet-stream";
  }

  // The data reaches the disk before the file gets its name and its row: after a
  // power cut a row never names a truncated file.
  if (::fdatasync(fd_) != 0) {
    const int err = errno;
    cause_ = systemError("sync temporary file", err);
    return std::unexpected(writeFailure(err));
  }
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) {
    const int err = errno;
    cause_ = systemError("close temporary file", err);
    return std::unexpected(writeFailure(err));
  }
  auto id = NewFileID();
  if (!id) {
    cause_ = id.error().text();
    return std::unexpected(reply::kCannotStore);
  }
  const fs::path final = dir_ / *id;
  if (::rename(temp_.c_str(), final.c_str()) != 0) {
    cause_ = systemError("rename temporary file", errno);
    return std::unexpected(reply::kCannotStore);
  }
  committed_ = true;
  // The new name is made durable too; a failure here only risks the name, which the
  // janitor's sweep of untracked files would clean up after a crash.
  if (const int d = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    ::fsync(d);
    ::close(d);
  }
  f.id = std::move(*id);
  return f;
}

void RemoveStoredFile(const fs::path& dir, std::string_view id) {
  if (!ValidFileID(id)) return;
  ::unlink((dir / std::string(id)).c_str());
}

namespace {

// Removes the entries of dir whose name is chosen by pick and that were last
// modified more than age before now; returns how many.
int removeOld(const fs::path& dir, TimePoint now, std::chrono::nanoseconds age,
              const std::function<bool(std::string_view name)>& pick) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  int removed = 0;
  while (const dirent* e = ::readdir(d)) {
    struct stat st{};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const TimePoint modified = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (now - modified <= age || !pick(e->d_name)) continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

}  // namespace

int RemoveStaleUploads(const fs::path& dir, TimePoint now) {
  return removeOld(dir, now, kStaleUploadAge,
                   [](std::string_view name) { return name.size() > 7 && name.starts_with(kTempPrefix); });
}

int RemoveUntrackedFiles(const fs::path& dir, TimePoint now, std::chrono::nanoseconds age,
                         const std::function<bool(std::string_view id)>& tracked) {
  return removeOld(dir, now, age, [&](std::string_view name) { return ValidFileID(name) && !tracked(name); });
}

}  // namespace vorlane::files
