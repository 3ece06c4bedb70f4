#include "store/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "fsperm/fsperm.hpp"
#include "store/codec.hpp"
#include "store/op.hpp"
#include "store/schema.hpp"

namespace vorlane::store {
namespace fs = std::filesystem;
namespace {

// Start-up work runs without a deadline.
const Ctx kNoDeadline{};

std::string errnoText(int err) { return std::generic_category().message(err); }

// Creates the database file private before SQLite sees it: SQLite gives its WAL and
// shared-memory files the mode of the database file, so all three stay private. An
// existing file is tightened the same way.
Result<> makeFilesPrivate(const fs::path& path, bool create) {
  if (create) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
    } else if (errno != EEXIST) {
      return fail("open {}: {}", path.string(), errnoText(errno));
    }
  }
  if (auto r = fsperm::Restrict(path); !r) return r;
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::path side = path;
    side += suffix;
    struct stat st{};
    if (::stat(side.c_str(), &st) != 0) continue;  // not there: SQLite makes it private
    if (auto r = fsperm::Restrict(side); !r) return r;
  }
  return {};
}

// Flushes a file or directory to disk.
Result<> syncPath(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return fail("open {}: {}", path.string(), errnoText(errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return fail("sync {}: {}", path.string(), errnoText(err));
  return {};
}

// Gives the file at `from` the new name `to` as well; 0, or the failure's errno
// (EEXIST when `to` exists). File systems without hard links get a rename that does
// not replace.
int linkNew(const fs::path& from, const fs::path& to) {
  if (::link(from.c_str(), to.c_str()) == 0) return 0;
  if (errno == EPERM || errno == EOPNOTSUPP) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  }
  return errno;
}

}  // namespace

std::string tokenHash(std::string_view key) { return "sha256:" + codec::Hex(codec::SHA256(key)); }

Store::Store(std::unique_ptr<sql::Pool> pool) : db_(std::move(pool)) {}

Store::~Store() { (void)Close(); }

void Store::SetCallObserver(std::function<void(std::chrono::steady_clock::duration)> observer) {
  db_->setCallObserver(std::move(observer));
}

Result<std::unique_ptr<Store>> Store::Open(const fs::path& path) { return open(path, true); }

Result<std::unique_ptr<Store>> Store::OpenExisting(const fs::path& path) {
  return open(path, false);
}

// The server's own open (`serving`) creates a missing database and upgrades an old
// one. The command line works beside a running server that may be older than it,
// so it neither creates nor changes anything but the records it was asked to.
Result<std::unique_ptr<Store>> Store::open(const fs::path& path, bool serving) {
  if (serving) {
    const fs::path dir = path.parent_path();
    std::error_code ec;
    if (!dir.empty() && !fs::exists(dir, ec)) {
      if (auto r = fsperm::MkdirPrivate(dir); !r) return std::unexpected(std::move(r).error().wrap("store"));
    }
  } else {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
      return fail("store: open: stat {}: {}", path.string(), errnoText(errno));
    }
  }
  if (auto r = makeFilesPrivate(path, serving); !r) return std::unexpected(std::move(r).error().wrap("store"));

  std::unique_ptr<Store> s(new Store(std::make_unique<sql::Pool>(path.string(), serving)));
  if (auto lease = s->db_->acquire(kNoDeadline); !lease) {
    (void)s->Close();
    return std::unexpected(std::move(lease).error().wrap("store: open"));
  }
  if (auto r = s->migrate(serving); !r) {
    (void)s->Close();
    return std::unexpected(std::move(r).error());
  }
  if (!serving) return s;
  if (auto r = s->hashClearTokens(); !r) {
    (void)s->Close();
    return std::unexpected(std::move(r).error());
  }
  return s;
}

Result<> Store::migrate(bool upgrade) {
  auto lease = db_->acquire(kNoDeadline);
  if (!lease) return std::unexpected(std::move(lease).error().wrap("store: read schema version"));
  sql::Conn& c = **lease;
  int64_t v = 0;
  if (auto r = c.one("PRAGMA user_version", [&](const sql::Row& row) { v = row.i64(0); }); !r) {
    return std::unexpected(std::move(r).error().wrap("store: read schema version"));
  }
  if (v > SchemaVersion) {
    return fail("store: database schema version {} is newer than this server supports ({})", v,
                SchemaVersion);
  }
  if (v < 0) return fail("store: read schema version: invalid version {}", v);
  if (v < SchemaVersion && !upgrade) {
    return fail("store: database schema version {} is older than this program's ({}): start the server to upgrade", v,
                SchemaVersion);
  }
  const auto scripts = Migrations();
  while (v >= 0 && v < SchemaVersion) {
    // The version is read again under the write lock: another process that
    // opened the same old database at the same time may have migrated it since.
    int64_t step = v + 1;
    auto r = c.tx([&]() -> Result<> {
      if (auto e = c.one("PRAGMA user_version", [&](const sql::Row& row) { v = row.i64(0); }); !e) {
        return std::unexpected(std::move(e).error());
      }
      if (v >= SchemaVersion || v < 0) return {};
      step = v + 1;
      if (auto e = c.exec(scripts[static_cast<size_t>(v)]); !e) return e;
      if (auto e = c.exec(fmt::format("PRAGMA user_version = {}", step)); !e) return e;
      v = step;
      return {};
    });
    if (!r) return std::unexpected(std::move(r).error().wrap(fmt::format("store: migration {}", step)));
  }
  if (v > SchemaVersion) {
    return fail("store: database schema version {} is newer than this server supports ({})", v,
                SchemaVersion);
  }
  if (v < 0) return fail("store: read schema version: invalid version {}", v);
  return {};
}

// Privilege keys written in the clear (by servers that stored them that way) are
// replaced by their hashes, so the database never holds a usable key.
Result<> Store::hashClearTokens() {
  return withConn<void>(*db_, kNoDeadline, "store: hash privilege keys", [&](sql::Conn& c) -> Result<> {
    constexpr std::string_view clear = "SELECT token FROM tokens WHERE substr(token, 1, 7) <> 'sha256:'";
    std::vector<std::string> keys;
    if (auto r = c.each(sql::Sql::Once(clear), [&](const sql::Row& row) { keys.push_back(row.text(0)); }); !r) {
      return r;
    }
    if (keys.empty()) return {};
    return c.tx([&]() -> Result<> {
      for (const auto& key : keys) {
        auto r = c.run(sql::Sql::Once("UPDATE tokens SET token = ? WHERE token = ?"), tokenHash(key), key);
        if (!r) return errorOf(std::move(r));
      }
      return {};
    });
  });
}

Result<> Store::Close() {
  std::call_once(closeOnce_, [&] { closeResult_ = db_->close(); });
  return closeResult_;
}

Result<> Store::Backup(const Ctx& ctx, const fs::path& dest) {
  struct stat st{};
  if (::lstat(dest.c_str(), &st) == 0) return fail("store: backup: {} already exists", dest.string());
  // The copy is written under a temporary name beside dest and linked into place only
  // when complete: a crash or failure on the way never leaves a file at dest.
  const fs::path dir = dest.has_parent_path() ? dest.parent_path() : fs::path(".");
  std::string tmpl = (dir / ("." + dest.filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkstemp(tmpl.data());  // mode 0600
  if (fd < 0) return fail("store: backup: open {}: {}", dest.string(), errnoText(errno));
  ::close(fd);
  const fs::path tmp = tmpl;
  auto discard = [&](Error err) {
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(err).wrap("store: backup"));
  };
  if (auto r = fsperm::Restrict(tmp); !r) return discard(std::move(r).error());
  {
    auto lease = db_->acquire(ctx);
    if (!lease) return discard(std::move(lease).error());
    // SQLite writes a consistent snapshot into the (empty) file, beside running writers.
    if (auto r = (*lease)->run(sql::Sql::Once("VACUUM INTO ?"), tmp.string()); !r) {
      return discard(std::move(r).error());
    }
  }
  if (auto r = syncPath(tmp, O_RDONLY); !r) return discard(std::move(r).error());
  const int linkErr = linkNew(tmp, dest);
  ::unlink(tmp.c_str());  // gone already when it was renamed
  if (linkErr == EEXIST) return fail("store: backup: {} already exists", dest.string());
  if (linkErr != 0) return fail("store: backup: link {}: {}", dest.string(), errnoText(linkErr));
  (void)syncPath(dir, O_RDONLY | O_DIRECTORY);  // makes the new name durable
  return {};
}

}  // namespace vorlane::store
