/*
 * Keeps the server-wide settings as key/value text rows and sets up a new database's first
 * channels. Bootstrap writes the default channel, an optional AFK channel and the settings in one
 * transaction, and does nothing once a server_name row exists. That row is the shared marker:
 * Bootstrap looks for it, saving writes it, and reading fails without it. Bootstrap and
 * SaveServerSettings both write through saveSettingsOn, which also moves the default flag in the
 * channels table.
 */
#include <charconv>

#include "store/op.hpp"

namespace vorlane::store {
namespace {

// ON CONFLICT needs a unique constraint on settings.key; excluded.value is the value the insert
// tried to write.
constexpr std::string_view kUpsertSetting =
    "INSERT INTO settings(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value";

constexpr std::string_view kDefaultChannelName = "Lobby";
// The AFK channel sorts after the channels people create.
constexpr int32_t kAFKSort = 1000;

// A decimal number, or 0 when the text is not one.
template <typename T>
T parseOrZero(const std::string& text) {
  T v{};
  // from_chars stops at the first character that doesn't fit, so "12x" parses 12 without an error
  // and only the end check turns it into 0. Empty text, a number too large for T, or "-5" for an
  // unsigned T also give 0.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return T{};
  return v;
}

}  // namespace

// Opens no transaction itself: callers wrap it in Conn::tx, or a failure midway would leave some
// keys new and others old.
Result<> saveSettingsOn(sql::Conn& c, const ServerSettings& s) {
  // Statements bind text without copying it, so this array must own the to_string results until
  // each run returns.
  const std::pair<std::string_view, std::string> values[] = {
      {"server_name", s.Name},
      {"welcome", s.Welcome},
      {"max_users", std::to_string(s.MaxUsers)},
      {"default_channel", std::to_string(s.DefaultChannel)},
      {"afk_channel", std::to_string(s.AFKChannel)},
      {"afk_after_sec", std::to_string(s.AFKAfterSec)},
  };
  for (const auto& [key, value] : values) {
    if (auto r = c.run(kUpsertSetting, key, value); !r) return errorOf(std::move(r));
  }
  // Exactly the default channel carries the flag, no other.
  if (auto r = c.run("UPDATE channels SET is_default = (id = ?)", s.DefaultChannel); !r) return errorOf(std::move(r));
  return {};
}

Result<bool> Store::Bootstrap(const Ctx& ctx, const BootstrapSeed& seed) {
  return withConn<bool>(*db_, ctx, "store: bootstrap", [&](sql::Conn& c) -> Result<bool> {
    bool seeded = false;
    auto r = c.tx([&]() -> Result<> {
      int64_t n = 0;
      // The transaction begins with the write lock held, so two processes starting together cannot
      // both count 0 and seed twice.
      auto counted = c.one("SELECT count(*) FROM settings WHERE key = ?", [&](const sql::Row& row) { n = row.i64(0); },
                           "server_name");
      if (!counted) return errorOf(std::move(counted));
      if (n > 0) return {};  // seeded once, never again

      auto lobbyID = nextChannelIDOn(c);
      if (!lobbyID) return errorOf(std::move(lobbyID));
      store::Channel lobby{.ID = *lobbyID,
                           .Name = seed.DefaultChannelName.empty() ? std::string(kDefaultChannelName)
                                                                   : seed.DefaultChannelName,
                           .IsDefault = true,
                           .CreatedAt = seed.Now};
      if (auto ins = insertChannelOn(c, lobby); !ins) return ins;

      store::ServerSettings s{.Name = seed.Name,
                              .Welcome = seed.Welcome,
                              .MaxUsers = seed.MaxUsers,
                              .DefaultChannel = lobby.ID};
      // Without a name no AFK channel is made, and seed.AFKAfterSec is ignored.
      if (!seed.AFKChannelName.empty()) {
        auto afkID = nextChannelIDOn(c);
        if (!afkID) return errorOf(std::move(afkID));
        store::Channel afk{
            .ID = *afkID, .Name = seed.AFKChannelName, .Sort = kAFKSort, .NoVoice = true, .CreatedAt = seed.Now};
        if (auto ins = insertChannelOn(c, afk); !ins) return ins;
        s.AFKChannel = afk.ID;
        s.AFKAfterSec = seed.AFKAfterSec;
      }
      if (auto saved = saveSettingsOn(c, s); !saved) return saved;
      seeded = true;
      return {};
    });
    // A failed commit ends here too, so seeded is reported only for rows that were really stored.
    if (!r) return errorOf(std::move(r));
    return seeded;
  });
}

Result<ServerSettings> Store::ServerSettings(const Ctx& ctx) {
  using Settings = store::ServerSettings;
  return withConn<Settings>(*db_, ctx, "store: settings", [&](sql::Conn& c) -> Result<Settings> {
    Settings s;
    // Tracks the row, not its text: an empty server name still counts as present.
    bool named = false;
    // Rows may come in any order; a missing key leaves its field at the default, and an unknown
    // key is skipped.
    auto r = c.each("SELECT key, value FROM settings", [&](const sql::Row& row) {
      const std::string key = row.text(0);
      const std::string value = row.text(1);
      if (key == "server_name") {
        s.Name = value;
        named = true;
      } else if (key == "welcome") {
        s.Welcome = value;
      } else if (key == "max_users") {
        s.MaxUsers = parseOrZero<int64_t>(value);
      } else if (key == "default_channel") {
        s.DefaultChannel = parseOrZero<uint64_t>(value);
      } else if (key == "afk_channel") {
        s.AFKChannel = parseOrZero<uint64_t>(value);
      } else if (key == "afk_after_sec") {
        s.AFKAfterSec = parseOrZero<int64_t>(value);
      }
    });
    if (!r) return errorOf(std::move(r));
    // Not an error of the SQL layer: the caller sees this text as it stands.
    if (!named) return std::unexpected(Error(ErrSettingsMissing));
    return s;
  });
}

Result<> Store::SaveServerSettings(const Ctx& ctx, const store::ServerSettings& s) {
  return withConn<void>(*db_, ctx, "store: save settings",
                        [&](sql::Conn& c) { return c.tx([&] { return saveSettingsOn(c, s); }); });
}

}  // namespace vorlane::store
