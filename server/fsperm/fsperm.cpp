/*
 * Creates directories and files for the owner alone, tightens existing ones and tells whether
 * others could change a path. MkdirPrivate builds a path level by level and finishes with
 * Restrict, while WriteFile fills a new temporary file and renames it into place. Failures come
 * back as errors with the path and the errno text, except in WritableByOthers, which answers
 * false.
 */
#include "fsperm/fsperm.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

namespace vorlane::fsperm {
namespace fs = std::filesystem;
namespace {

std::string errnoText(int err) { return std::generic_category().message(err); }

// Creates one directory level with mode 0700 regardless of the process umask
// tightening it further; an existing directory is left as it is.
Result<> mkdirOne(const fs::path& dir) {
  // EEXIST also covers a regular file of that name, so MkdirPrivate has to check the final type
  // itself.
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return {};
  return fail("mkdir {}: {}", dir.string(), errnoText(errno));
}

}  // namespace

Result<> MkdirPrivate(const fs::path& dir) {
  fs::path partial;
  // For /a/b the prefixes are /, /a and /a/b; the root is skipped.
  for (const auto& part : dir) {
    partial /= part;
    if (partial == partial.root_path()) continue;
    if (auto r = mkdirOne(partial); !r) return r;
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return fail("stat {}: {}", dir.string(), errnoText(errno));
  // Without this check Restrict would accept a regular file, set it to 0600 and report success.
  if (!S_ISDIR(st.st_mode)) return fail("mkdir {}: not a directory", dir.string());
  return Restrict(dir);
}

Result<> Restrict(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fail("stat {}: {}", path.string(), errnoText(errno));
  const mode_t want = S_ISDIR(st.st_mode) ? 0700 : 0600;
  // The mask includes the setuid, setgid and sticky bits, so 02700 is changed as well. A matching
  // mode returns without needing the right to chmod.
  if ((st.st_mode & 07777) == want) return {};
  if (::chmod(path.c_str(), want) != 0) return fail("restrict {}: {}", path.string(), errnoText(errno));
  return {};
}

Result<> WriteFile(const fs::path& path, std::string_view data) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::random_device rd;
  // The temporary file sits beside the target because rename cannot cross file systems.
  const fs::path tmp = dir / fmt::format(".{}.tmp-{:08x}", path.filename().string(), rd());
  // O_EXCL makes a name that already exists an error, so no existing file is written through.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail("write {}: {}", path.string(), errnoText(errno));
  // Takes the error by value, because close and unlink may overwrite errno.
  auto cleanup = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail("write {}: {}", path.string(), errnoText(err));
  };
  size_t done = 0;
  while (done < data.size()) {
    // write may accept fewer bytes than asked, so the loop continues from done.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cleanup(errno);
    }
    done += static_cast<size_t>(n);
  }
  // Flushed before the rename, so that a crash cannot leave the final name on data that never
  // reached the disk.
  if (::fsync(fd) != 0) return cleanup(errno);
  // cleanup is not used here, since it would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail("write {}: {}", path.string(), errnoText(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail("write {}: {}", path.string(), errnoText(err));
  }
  // Make the rename itself durable.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

bool WritableByOthers(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return true;
  // The owner can always change the mode and the content: an owner other than
  // root and this server's own account is someone else.
  return st.st_uid != 0 && st.st_uid != ::geteuid();
}

}  // namespace vorlane::fsperm
