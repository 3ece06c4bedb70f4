/*
 * Persists channel rows, hands out their ids and changes a channel together with the server
 * settings. The functions ending in On work on a connection the caller already holds, so they can
 * be combined inside a larger transaction; the Store methods lease a connection and wrap them. Ids
 * come from a counter in the settings table that is raised past the highest stored channel, so an
 * id is obtained first and the row inserted with it afterwards. Deleting a list of channels also
 * removes their messages, while deleting a single row leaves them.
 */
#include <charconv>

#include "store/op.hpp"

namespace vorlane::store {
namespace {

// Takes the larger of the counter and the highest channel id, then adds one, in a single
// statement. Counter 0 with channels 1 to 5 gives 6; counter 9 with the same channels gives 10, so
// deleting the newest channel does not free its id.
constexpr std::string_view kNextChannelID =
    "UPDATE settings SET value = CAST(max(CAST(value AS INTEGER), (SELECT coalesce(max(id), 0) "
    "FROM channels)) + 1 AS TEXT) WHERE key = ? RETURNING value";

// readChannel reads these columns by position, so both must change together.
constexpr std::string_view kChannels =
    "SELECT id, parent, name, topic, description, sort, password_hash, "
    "max_users, is_default, no_voice, codec_bitrate, codec_music, created_at FROM channels ORDER BY id";

constexpr std::string_view kInsertChannel =
    "INSERT INTO channels(id, parent, name, topic, description, sort, password_hash, "
    "max_users, is_default, no_voice, codec_bitrate, codec_music, created_at) "
    "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)";

// created_at is left out on purpose of the SET list: an edit keeps the stored creation time
// whatever the Channel value carries.
constexpr std::string_view kUpdateChannel =
    "UPDATE channels SET parent=?, name=?, topic=?, description=?, sort=?, "
    "password_hash=?, max_users=?, is_default=?, no_voice=?, codec_bitrate=?, codec_music=? WHERE id=?";

// Ids per DELETE statement: keeps each statement well under SQLite's parameter limit.
constexpr size_t kDeleteBatch = 500;

Channel readChannel(const sql::Row& r) {
  return Channel{
      .ID = r.u64(0),
      .Parent = r.u64(1),
      .Name = r.text(2),
      .Topic = r.text(3),
      .Description = r.text(4),
      .Sort = r.i32(5),
      .PasswordHash = r.text(6),
      .MaxUsers = r.i64(7),
      .IsDefault = r.flag(8),
      .NoVoice = r.flag(9),
      .CodecBitrate = r.i64(10),
      .CodecMusic = r.flag(11),
      .CreatedAt = r.i64(12),
  };
}

Result<> updateChannelOn(sql::Conn& c, const Channel& ch) {
  auto n = c.run(kUpdateChannel, ch.Parent, ch.Name, ch.Topic, ch.Description, ch.Sort,
                 ch.PasswordHash, ch.MaxUsers, ch.IsDefault, ch.NoVoice, ch.CodecBitrate,
                 ch.CodecMusic, ch.ID);
  if (!n) return errorOf(std::move(n));
  // Zero changed rows means no channel has this id, since the WHERE clause tests nothing else.
  if (*n == 0) return std::unexpected(Error(ErrNotFound));
  return {};
}

// Builds the inside of an IN list: 3 gives "?,?,?". For 0 it gives an empty string, a case
// DeleteChannels rules out by returning early.
std::string placeholders(size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

}  // namespace

// Needs the channel_seq row in settings to exist; without it the UPDATE returns no row and the
// call fails instead of starting a new sequence.
Result<uint64_t> nextChannelIDOn(sql::Conn& c) {
  std::string value;
  auto found = c.one(kNextChannelID, [&](const sql::Row& r) { value = r.text(0); }, "channel_seq");
  if (!found) return errorOf(std::move(found));
  if (!*found) return fail("no rows in result set");
  uint64_t id = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), id);
  // Parsing must consume the whole text, so an empty value or one with trailing characters such as
  // "12x" is refused.
  if (ec != std::errc() || end != value.data() + value.size()) {
    return fail("channel sequence {} is not a number", value);
  }
  return id;
}

Result<> insertChannelOn(sql::Conn& c, const Channel& ch) {
  auto n = c.run(kInsertChannel, ch.ID, ch.Parent, ch.Name, ch.Topic, ch.Description, ch.Sort,
                 ch.PasswordHash, ch.MaxUsers, ch.IsDefault, ch.NoVoice, ch.CodecBitrate,
                 ch.CodecMusic, ch.CreatedAt);
  if (!n) return errorOf(std::move(n));
  return {};
}

Result<uint64_t> Store::NextChannelID(const Ctx& ctx) {
  return withConn<uint64_t>(*db_, ctx, "store: next channel id", [&](sql::Conn& c) -> Result<uint64_t> {
    uint64_t id = 0;
    auto r = c.tx([&]() -> Result<> {
      auto next = nextChannelIDOn(c);
      if (!next) return errorOf(std::move(next));
      id = *next;
      return {};
    });
    // The id leaves only after the transaction has succeeded, so a failed one hands out no number.
    if (!r) return errorOf(std::move(r));
    return id;
  });
}

Result<std::vector<Channel>> Store::Channels(const Ctx& ctx) {
  return withConn<std::vector<Channel>>(*db_, ctx, "store: channels", [&](sql::Conn& c) -> Result<std::vector<Channel>> {
    std::vector<Channel> out;
    auto r = c.each(kChannels, [&](const sql::Row& row) { out.push_back(readChannel(row)); });
    if (!r) return errorOf(std::move(r));
    return out;
  });
}

Result<> Store::InsertChannel(const Ctx& ctx, const Channel& ch) {
  return withConn<void>(*db_, ctx, "store: insert channel",
                        [&](sql::Conn& c) { return c.tx([&] { return insertChannelOn(c, ch); }); });
}

Result<> Store::UpdateChannel(const Ctx& ctx, const Channel& ch) {
  return withConn<void>(*db_, ctx, "store: update channel", [&](sql::Conn& c) { return updateChannelOn(c, ch); });
}

// The channel row and the settings that name it as the default change in one
// transaction, so a failure cannot leave two channels marked default or settings
// pointing at a channel whose row says otherwise.
namespace {
// Leases its connection directly instead of using withConn because the error prefix depends on
// which of the two writes was running.
Result<> channelAndSettings(sql::Pool& pool, const Ctx& ctx, std::string_view what,
                            const std::function<Result<>(sql::Conn&)>& writeChannel,
                            const ServerSettings& s) {
  auto lease = pool.acquire(ctx);
  if (!lease) return std::unexpected(std::move(lease).error().wrap(what));
  sql::Conn& c = **lease;
  std::string_view stage = what;
  auto r = c.tx([&]() -> Result<> {
    // The channel goes first: if it is missing, the function returns before the settings are
    // touched.
    if (auto w = writeChannel(c); !w) return w;
    stage = "store: save settings";
    return saveSettingsOn(c, s);
  });
  // ErrNotFound passes through without a prefix; other failures get the stage that was reached,
  // for example "store: save settings: ...".
  if (!r && !r.error().is(ErrNotFound)) return std::unexpected(std::move(r).error().wrap(stage));
  return r;
}
}  // namespace

Result<> Store::UpdateChannelAndSettings(const Ctx& ctx, const Channel& ch, const store::ServerSettings& s) {
  return channelAndSettings(*db_, ctx, "store: update channel", [&](sql::Conn& c) { return updateChannelOn(c, ch); }, s);
}

Result<> Store::InsertChannelAndSettings(const Ctx& ctx, const Channel& ch, const store::ServerSettings& s) {
  return channelAndSettings(*db_, ctx, "store: insert channel", [&](sql::Conn& c) { return insertChannelOn(c, ch); }, s);
}

Result<> Store::DeleteChannels(const Ctx& ctx, std::span<const uint64_t> ids) {
  if (ids.empty()) return {};
  return withConn<void>(*db_, ctx, "store: delete channels", [&](sql::Conn& c) {
    return c.tx([&]() -> Result<> {
      // With 1200 ids the batches hold 500, 500 and 200. They share one transaction, so a failure
      // in the last batch also restores the rows of the earlier ones.
      for (size_t at = 0; at < ids.size(); at += kDeleteBatch) {
        const auto batch = ids.subspan(at, std::min(kDeleteBatch, ids.size() - at));
        const std::string marks = placeholders(batch.size());
        const std::string channels = "DELETE FROM channels WHERE id IN (" + marks + ")";
        const std::string messages = "DELETE FROM messages WHERE kind = 'channel' AND channel_id IN (" + marks + ")";
        if (auto r = c.run(sql::Sql::Once(channels), batch); !r) return errorOf(std::move(r));
        if (auto r = c.run(sql::Sql::Once(messages), batch); !r) return errorOf(std::move(r));
      }
      return {};
    });
  });
}

// Unlike DeleteChannels, this keeps the channel's messages and succeeds when the row does not
// exist.
Result<> Store::DeleteChannelRow(const Ctx& ctx, uint64_t id) {
  return withConn<void>(*db_, ctx, "store: delete channel row", [&](sql::Conn& c) -> Result<> {
    if (auto r = c.run("DELETE FROM channels WHERE id = ?", id); !r) return errorOf(std::move(r));
    return {};
  });
}

}  // namespace vorlane::store
