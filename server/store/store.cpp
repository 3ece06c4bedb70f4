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

}  // namespace

std::string tokenHash(std::string_view key) { return "sha256:" + codec::Hex(codec::SHA256(key)); }

Store::Store(std::unique_ptr<sql::Pool> pool) : db_(std::move(pool)) {}

Store::~Store() { (void)Close(); }

Result<std::unique_ptr<Store>> Store::Open(const fs::path& path) { return open(path, true); }

Result<std::unique_ptr<Store>> Store::OpenExisting(const fs::path& path) {
  return open(path, false);
}

Result<std::unique_ptr<Store>> Store::open(const fs::path& path, bool create) {
  if (create) {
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
  if (auto r = makeFilesPrivate(path, create); !r) return std::unexpected(std::move(r).error().wrap("store"));

  std::unique_ptr<Store> s(new Store(std::make_unique<sql::Pool>(path.string(), create)));
  if (auto lease = s->db_->acquire(kNoDeadline); !lease) {
    (void)s->Close();
    return std::unexpected(std::move(lease).error().wrap("store: open"));
  }
  if (auto r = s->migrate(); !r) {
    (void)s->Close();
    return std::unexpected(std::move(r).error());
  }
  if (auto r = s->hashClearTokens(); !r) {
    (void)s->Close();
    return std::unexpected(std::move(r).error());
  }
  return s;
}

Result<> Store::migrate() {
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
  const auto scripts = Migrations();
  for (int64_t i = v; i < SchemaVersion; ++i) {
    auto r = c.tx([&]() -> Result<> {
      if (auto e = c.exec(scripts[static_cast<size_t>(i)]); !e) return e;
      return c.exec(fmt::format("PRAGMA user_version = {}", i + 1));
    });
    if (!r) return std::unexpected(std::move(r).error().wrap(fmt::format("store: migration {}", i + 1)));
  }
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
  const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return fail("store: backup: {} already exists", dest.string());
    return fail("store: backup: open {}: {}", dest.string(), errnoText(errno));
  }
  ::close(fd);
  // From here on the file is ours: it goes away again on any failure.
  auto discard = [&](Error err) {
    ::unlink(dest.c_str());
    return std::unexpected(std::move(err).wrap("store: backup"));
  };
  if (auto r = fsperm::Restrict(dest); !r) return discard(std::move(r).error());
  auto lease = db_->acquire(ctx);
  if (!lease) return discard(std::move(lease).error());
  // SQLite writes a consistent snapshot into the (empty) file, beside running writers.
  if (auto r = (*lease)->run(sql::Sql::Once("VACUUM INTO ?"), dest.string()); !r) {
    return discard(std::move(r).error());
  }
  return {};
}

}  // namespace vorlane::store
