/*
 * Keeps the rows that describe uploaded files: it inserts and reads them, sums the bytes of one
 * uploader, and removes rows by id. Each method hands withConn a callback that runs its statement
 * on a connection, along with a label naming the operation. Cleanup takes two steps: OrphanFiles
 * lists old files that nothing refers to, and DeleteUnreferencedFile tests the references again as
 * it deletes. DeleteFile skips that test. Only table rows are touched here, not file contents.
 */
#include "store/op.hpp"

namespace vorlane::store {
namespace {

// A file is in use when a message_files row or an identity's avatar_id names it. The age bound is
// strict, so a file created exactly at the bound is not listed. Oldest come first, so the limit
// cuts off the newest orphans.
constexpr std::string_view kOrphanFiles =
    "SELECT f.id FROM files f WHERE f.created < ? "
    "AND NOT EXISTS (SELECT 1 FROM message_files mf WHERE mf.file_id = f.id) "
    "AND NOT EXISTS (SELECT 1 FROM identities i WHERE i.avatar_id = f.id) "
    "ORDER BY f.created LIMIT ?";
// The same test as kOrphanFiles, made in the statement that deletes, so that a
// reference added since the orphan was found keeps the row.
constexpr std::string_view kDeleteUnreferenced =
    "DELETE FROM files WHERE id = ?1 "
    "AND NOT EXISTS (SELECT 1 FROM message_files WHERE file_id = ?1) "
    "AND NOT EXISTS (SELECT 1 FROM identities WHERE avatar_id = ?1)";

}  // namespace

Result<> Store::InsertFile(const Ctx& ctx, const store::File& f) {
  return withConn<void>(*db_, ctx, "store: insert file", [&](sql::Conn& c) -> Result<> {
    auto r = c.run(
        "INSERT INTO files(id, uploader_uid, name, mime, size, width, height, created) VALUES(?,?,?,?,?,?,?,?)",
        f.ID, f.UploaderUID, f.Name, f.Mime, f.Size, f.Width, f.Height, f.Created);
    if (!r) return errorOf(std::move(r));
    return {};
  });
}

Result<File> Store::File(const Ctx& ctx, std::string_view id) {
  return withConn<store::File>(*db_, ctx, "store: file", [&](sql::Conn& c) -> Result<store::File> {
    store::File f;
    auto found = c.one(
        "SELECT id, uploader_uid, name, mime, size, width, height, created FROM files WHERE id = ?",
        [&](const sql::Row& r) {
          f = {.ID = r.text(0),
               .UploaderUID = r.text(1),
               .Name = r.text(2),
               .Mime = r.text(3),
               .Size = r.i64(4),
               .Width = r.i64(5),
               .Height = r.i64(6),
               .Created = r.i64(7)};
        },
        id);
    // The outer result carries a failed query; the inner flag tells whether a row was there to
    // fill f.
    if (!found) return errorOf(std::move(found));
    if (!*found) return std::unexpected(Error(ErrNotFound));
    return f;
  });
}

Result<int64_t> Store::UploadedSince(const Ctx& ctx, std::string_view uid, int64_t sinceMs) {
  return withConn<int64_t>(*db_, ctx, "store: uploaded since", [&](sql::Conn& c) -> Result<int64_t> {
    int64_t total = 0;
    // SUM over no rows is NULL, so COALESCE gives 0 for an uploader without files. A file created
    // exactly at sinceMs counts.
    auto r = c.one("SELECT COALESCE(SUM(size), 0) FROM files WHERE uploader_uid = ? AND created >= ?",
                   [&](const sql::Row& row) { total = row.i64(0); }, uid, sinceMs);
    if (!r) return errorOf(std::move(r));
    return total;
  });
}

Result<std::vector<std::string>> Store::OrphanFiles(const Ctx& ctx, int64_t beforeMs, int64_t limit) {
  using Ids = std::vector<std::string>;
  return withConn<Ids>(*db_, ctx, "store: orphan files", [&](sql::Conn& c) -> Result<Ids> {
    Ids ids;
    auto r = c.each(kOrphanFiles, [&](const sql::Row& row) { ids.push_back(row.text(0)); }, beforeMs, limit);
    if (!r) return errorOf(std::move(r));
    return ids;
  });
}

Result<> Store::DeleteFile(const Ctx& ctx, std::string_view id) {
  return withConn<void>(*db_, ctx, "store: delete file", [&](sql::Conn& c) -> Result<> {
    // The row count is not looked at, so deleting an absent id succeeds.
    if (auto r = c.run("DELETE FROM files WHERE id = ?", id); !r) return errorOf(std::move(r));
    return {};
  });
}

Result<bool> Store::DeleteUnreferencedFile(const Ctx& ctx, std::string_view id) {
  return withConn<bool>(*db_, ctx, "store: delete file", [&](sql::Conn& c) -> Result<bool> {
    auto r = c.run(kDeleteUnreferenced, id);
    if (!r) return errorOf(std::move(r));
    // False covers both an id that does not exist and a file that is referenced again.
    return *r > 0;
  });
}

}  // namespace vorlane::store
