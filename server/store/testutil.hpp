// Helpers for the store's tests: a temporary directory removed afterwards, and raw
// SQLite access to inspect or prepare a database file behind the store's back.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/ctx.hpp"

namespace vorlane::store::testutil {

// The context of store calls made outside any request.
inline const Ctx bg = Ctx::Background();

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorlane-store-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A plain SQLite connection to a database file, for fixtures and checks.
class RawDB {
 public:
  explicit RawDB(const std::filesystem::path& p) {
    if (sqlite3_open(p.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open failed");
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDB() { sqlite3_close_v2(db_); }
  RawDB(const RawDB&) = delete;
  RawDB& operator=(const RawDB&) = delete;

  // Runs a script; returns SQLite's message on failure, "" on success.
  std::string exec(const std::string& script) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, script.c_str(), nullptr, nullptr, &msg) == SQLITE_OK) return "";
    std::string out = msg != nullptr ? msg : "error";
    sqlite3_free(msg);
    return out;
  }
  // Every row of a query, columns as text ("NULL" for NULL), joined by "|".
  std::vector<std::string> rows(const std::string& query) {
    std::vector<std::string> out;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, query.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("prepare: ") + sqlite3_errmsg(db_));
    }
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::string line;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        if (i > 0) line += '|';
        const auto* t = sqlite3_column_text(s, i);
        line += t != nullptr ? reinterpret_cast<const char*>(t) : "NULL";
      }
      out.push_back(std::move(line));
    }
    sqlite3_finalize(s);
    return out;
  }
  std::string scalar(const std::string& query) {
    auto r = rows(query);
    return r.empty() ? "" : r.front();
  }
  sqlite3* handle() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

inline unsigned modeOf(const std::filesystem::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace vorlane::store::testutil
