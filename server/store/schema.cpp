// The schema and its migrations. Migration k brings a database from schema version
// k-1 to k; the texts are kept exactly as first shipped, because SQLite stores each
// CREATE statement as written and older databases carry them.
#include "store/schema.hpp"

namespace vorlane::store {
namespace {

// Absent values are stored as 0 or '' rather than NULL, and the partial indexes leave those rows
// out. AUTOINCREMENT on bans and messages keeps SQLite from reusing the id of a deleted row;
// channels lacks it, so an insert without an explicit id could get a deleted channel's number
// again. messages_conv ends in id, so one conversation can be read in id order without a sort. The
// cascade on message_files works only while foreign key enforcement is on for the connection, and
// file_id has no such reference, so it may name a file that is no longer in files.
constexpr std::string_view kBaseSchema =
    "\n"
    "CREATE TABLE settings (\n"
    "\tkey   TEXT PRIMARY KEY,\n"
    "\tvalue TEXT NOT NULL\n"
    ") WITHOUT ROWID;\n"
    "\n"
    "CREATE TABLE channels (\n"
    "\tid            INTEGER PRIMARY KEY,\n"
    "\tparent        INTEGER NOT NULL DEFAULT 0,\n"
    "\tname          TEXT    NOT NULL,\n"
    "\ttopic         TEXT    NOT NULL DEFAULT '',\n"
    "\tdescription   TEXT    NOT NULL DEFAULT '',\n"
    "\tsort          INTEGER NOT NULL DEFAULT 0,\n"
    "\tpassword_hash TEXT    NOT NULL DEFAULT '',\n"
    "\tmax_users     INTEGER NOT NULL DEFAULT 0,\n"
    "\tis_default    INTEGER NOT NULL DEFAULT 0,\n"
    "\tno_voice      INTEGER NOT NULL DEFAULT 0,\n"
    "\tcodec_bitrate INTEGER NOT NULL DEFAULT 48000,\n"
    "\tcodec_music   INTEGER NOT NULL DEFAULT 0,\n"
    "\tcreated_at    INTEGER NOT NULL\n"
    ");\n"
    "\n"
    "CREATE TABLE identities (\n"
    "\tuid        TEXT PRIMARY KEY,\n"
    "\tpubkey     TEXT    NOT NULL,\n"
    "\tfirst_seen INTEGER NOT NULL,\n"
    "\tlast_seen  INTEGER NOT NULL,\n"
    "\tlast_nick  TEXT    NOT NULL DEFAULT '',\n"
    "\tlast_ip    TEXT    NOT NULL DEFAULT '',\n"
    "\tavatar_id  TEXT    NOT NULL DEFAULT ''\n"
    ") WITHOUT ROWID;\n"
    "CREATE INDEX identities_avatar ON identities(avatar_id) WHERE avatar_id <> '';\n"
    "\n"
    "CREATE TABLE roles (\n"
    "\tuid  TEXT PRIMARY KEY,\n"
    "\trole TEXT NOT NULL\n"
    ") WITHOUT ROWID;\n"
    "\n"
    "CREATE TABLE bans (\n"
    "\tid      INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "\tuid     TEXT    NOT NULL DEFAULT '',\n"
    "\tip      TEXT    NOT NULL DEFAULT '',\n"
    "\tnick    TEXT    NOT NULL DEFAULT '',\n"
    "\treason  TEXT    NOT NULL DEFAULT '',\n"
    "\tby_nick TEXT    NOT NULL DEFAULT '',\n"
    "\tcreated INTEGER NOT NULL,\n"
    "\texpires INTEGER NOT NULL DEFAULT 0\n"
    ");\n"
    "CREATE INDEX bans_uid ON bans(uid) WHERE uid <> '';\n"
    "CREATE INDEX bans_ip ON bans(ip) WHERE ip <> '';\n"
    "\n"
    "CREATE TABLE tokens (\n"
    "\ttoken      TEXT PRIMARY KEY,\n"
    "\trole       TEXT    NOT NULL,\n"
    "\tcreated    INTEGER NOT NULL,\n"
    "\tcreated_by TEXT    NOT NULL DEFAULT ''\n"
    ") WITHOUT ROWID;\n"
    "\n"
    "CREATE TABLE messages (\n"
    "\tid               INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "\tkind             TEXT    NOT NULL,\n"
    "\tchannel_id       INTEGER NOT NULL DEFAULT 0,\n"
    "\tdm_a             TEXT    NOT NULL DEFAULT '',\n"
    "\tdm_b             TEXT    NOT NULL DEFAULT '',\n"
    "\tfrom_uid         TEXT    NOT NULL,\n"
    "\tfrom_nick        TEXT    NOT NULL,\n"
    "\ttext             TEXT    NOT NULL,\n"
    "\tts               INTEGER NOT NULL,\n"
    "\tedited_ts        INTEGER NOT NULL DEFAULT 0,\n"
    "\tdeleted          INTEGER NOT NULL DEFAULT 0,\n"
    "\treply_to         INTEGER NOT NULL DEFAULT 0,\n"
    "\tattachments_json TEXT    NOT NULL DEFAULT '',\n"
    "\treactions_json   TEXT    NOT NULL DEFAULT '',\n"
    "\tmentions_json    TEXT    NOT NULL DEFAULT ''\n"
    ");\n"
    "CREATE INDEX messages_conv ON messages(kind, channel_id, dm_a, dm_b, id);\n"
    "CREATE INDEX messages_ts ON messages(ts);\n"
    "\n"
    "CREATE TABLE files (\n"
    "\tid           TEXT PRIMARY KEY,\n"
    "\tuploader_uid TEXT    NOT NULL,\n"
    "\tname         TEXT    NOT NULL,\n"
    "\tmime         TEXT    NOT NULL,\n"
    "\tsize         INTEGER NOT NULL,\n"
    "\twidth        INTEGER NOT NULL DEFAULT 0,\n"
    "\theight       INTEGER NOT NULL DEFAULT 0,\n"
    "\tcreated      INTEGER NOT NULL\n"
    ") WITHOUT ROWID;\n"
    "CREATE INDEX files_created ON files(created);\n"
    "\n"
    "-- Attachment references, so orphaned files are found without scanning JSON.\n"
    "CREATE TABLE message_files (\n"
    "\tmessage_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,\n"
    "\tfile_id    TEXT    NOT NULL,\n"
    "\tPRIMARY KEY (message_id, file_id)\n"
    ") WITHOUT ROWID;\n"
    "CREATE INDEX message_files_file ON message_files(file_id);\n"
    "\n"
    "INSERT INTO settings(key, value) VALUES ('channel_seq', '0');\n";

// A user can be on either side of a direct conversation, because DMConv sorts the pair: for "a"
// and "b", dm_a is always "a", so finding the messages of "b" needs the index on dm_b. SQLite uses
// these partial indexes only for queries whose own WHERE implies kind = 'dm'. files_uploader
// serves one uploader's files in order of creation.
constexpr std::string_view kDirectMessageIndexes =
    "\n"
    "CREATE INDEX messages_dm_a ON messages(dm_a, id) WHERE kind = 'dm';\n"
    "CREATE INDEX messages_dm_b ON messages(dm_b, id) WHERE kind = 'dm';\n"
    "CREATE INDEX files_uploader ON files(uploader_uid, created);\n";

// SQLite adds a NOT NULL column only with a non-null default, so existing messages get '' and stay
// out of the index. The index is not UNIQUE: it speeds up the search for a sender's nonce, but the
// database itself accepts the same nonce twice.
constexpr std::string_view kMessageNonces =
    "\n"
    "ALTER TABLE messages ADD COLUMN nonce TEXT NOT NULL DEFAULT '';\n"
    "CREATE INDEX messages_nonce ON messages(from_uid, nonce) WHERE nonce <> '';\n";

// Position is meaning: entry 0 takes a database from version 0 to 1, entry 2 from 2 to 3. New
// migrations go at the end, with SchemaVersion raised to match. Too many entries do not compile,
// but raising SchemaVersion without adding a text does, and leaves an empty last entry.
constexpr std::array<std::string_view, SchemaVersion> kMigrations = {
    kBaseSchema,
    kDirectMessageIndexes,
    kMessageNonces,
};

}  // namespace

// The span points at constants with static storage, so it stays valid for the life of the program.
std::span<const std::string_view> Migrations() { return kMigrations; }

}  // namespace vorlane::store
