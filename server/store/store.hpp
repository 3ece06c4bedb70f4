// The persistent state of the server: one SQLite database ("vorlane.db") holding
// channels, identities, roles, privilege keys, bans, settings, chat messages and the
// rows of uploaded files. Store is the only code that issues SQL. It is safe for use
// from any number of threads; calls block, so callers on network threads hand them
// to a worker pool.
//
// Every operation takes a Ctx first: calls made for a client request pass
// Ctx::WithTimeout(RequestTimeout). Failures come back as "store: <operation>: <cause>";
// lookups that find nothing return ErrNotFound itself.
#pragma once

#include <cstdint>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/ctx.hpp"
#include "store/records.hpp"
#include "vorlane/core/error.hpp"

namespace vorlane::store {

inline const Sentinel ErrNotFound{"store: not found"};
// ServerSettings on a database that Bootstrap never seeded.
inline const Sentinel ErrSettingsMissing{"store: settings missing (Bootstrap not run)"};

// The schema version this server writes; a database with a higher one is refused.
inline constexpr int SchemaVersion = 3;

namespace sql {
class Pool;
}

// How many rows an operation removed, even when it then failed or was cancelled.
struct Counted {
  int64_t Count = 0;
  Result<> Status;
};

class Store {
 public:
  // Opens the database at path, creating the file (mode 0600) and its missing
  // parent directories (mode 0700) when needed, and brings the schema up to date.
  static Result<std::unique_ptr<Store>> Open(const std::filesystem::path& path);
  // Opens a database that must already exist, for the command line, which works
  // beside a running server: never creates a file or directory and never changes the
  // schema. A database of an older schema is refused ("start the server to upgrade").
  static Result<std::unique_ptr<Store>> OpenExisting(const std::filesystem::path& path);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Told how long each operation took (waiting for a free connection
  // included). Set before the store is shared between threads.
  void SetCallObserver(std::function<void(std::chrono::steady_clock::duration)> observer);

  // Closes every connection. Acts once; later calls return the first result.
  Result<> Close();

  // Writes a consistent copy of the live database to a new private file at dest,
  // safe while other connections (or another process) write. The copy appears at
  // dest only when complete; an existing dest is never replaced.
  Result<> Backup(const Ctx& ctx, const std::filesystem::path& dest);

  // --- channels ---
  Result<uint64_t> NextChannelID(const Ctx& ctx);
  Result<std::vector<store::Channel>> Channels(const Ctx& ctx);
  Result<> InsertChannel(const Ctx& ctx, const store::Channel& ch);
  Result<> UpdateChannel(const Ctx& ctx, const store::Channel& ch);  // ErrNotFound
  // A channel edit that also moves the default channel: the channel row (updated, or
  // inserted when it becomes permanent) and all settings change together or not at all.
  Result<> UpdateChannelAndSettings(const Ctx& ctx, const store::Channel& ch,
                                    const store::ServerSettings& s);  // ErrNotFound
  Result<> InsertChannelAndSettings(const Ctx& ctx, const store::Channel& ch,
                                    const store::ServerSettings& s);
  // Deletes the channels and their channel messages, all or nothing.
  Result<> DeleteChannels(const Ctx& ctx, std::span<const uint64_t> ids);
  Result<> DeleteChannelRow(const Ctx& ctx, uint64_t id);

  // --- identities ---
  Result<store::Identity> TouchIdentity(const Ctx& ctx, std::string_view uid,
                                        std::string_view pubkey, std::string_view nick,
                                        std::string_view ip, int64_t nowMs);
  Result<store::Identity> Identity(const Ctx& ctx, std::string_view uid);  // ErrNotFound
  Result<> UpdateIdentity(const Ctx& ctx, std::string_view uid, std::string_view nick,
                          std::string_view avatarID, int64_t nowMs);
  Result<int64_t> PruneIdentities(const Ctx& ctx, int64_t beforeMs);

  // --- roles ---
  Result<std::string> Role(const Ctx& ctx, std::string_view uid);  // "user" without a row
  Result<> SetRole(const Ctx& ctx, std::string_view uid, std::string_view role);
  Result<std::map<std::string, std::string>> PrivilegedNicks(const Ctx& ctx);
  Result<int64_t> CountRole(const Ctx& ctx, std::string_view role);

  // --- privilege keys ---
  // Keys are stored only as hashes; the key text exists in the caller's hands only.
  static Result<std::string> NewToken();
  // Creates a key granting role and returns its text (shown once, never stored).
  Result<std::string> CreateToken(const Ctx& ctx, std::string_view role,
                                  std::string_view creator, int64_t nowMs);
  // Consumes a key; Found is false for a key that does not exist or was used.
  Result<TokenUse> UseToken(const Ctx& ctx, std::string_view token);
  // Consumes a key and gives uid its role in one transaction. The role given is the
  // key's when it ranks at least as high as uid's current one (a "mod" key never
  // demotes an admin); Role holds the resulting role.
  Result<TokenUse> RedeemToken(const Ctx& ctx, std::string_view token, std::string_view uid);
  // The bootstrap admin key while no admin exists. `remembered` is the key shown at an
  // earlier start (read back from the private key file, "" if none): when it is still
  // an unused admin key it is returned again with Created false. Otherwise unused
  // bootstrap keys are revoked and a new one is minted (Created true).
  Result<AdminToken> EnsureAdminToken(const Ctx& ctx, int64_t nowMs,
                                      std::string_view remembered = {});
  Result<int64_t> RevokeBootstrapTokens(const Ctx& ctx);

  // --- bans ---
  Result<uint64_t> AddBan(const Ctx& ctx, const store::Ban& ban);  // ban.ID is ignored
  Result<bool> DeleteBan(const Ctx& ctx, uint64_t id);
  Result<std::vector<store::Ban>> ActiveBans(const Ctx& ctx, int64_t nowMs);
  // The ban in force on uid or any of the address keys; permanent bans win, then the
  // one that ends last. ErrNotFound when none.
  Result<store::Ban> FindBan(const Ctx& ctx, std::string_view uid,
                             std::span<const std::string> addressKeys, int64_t nowMs);
  Result<int64_t> PruneBans(const Ctx& ctx, int64_t nowMs);

  // --- server settings ---
  // Seeds settings, the default channel and the optional AFK channel on the very
  // first start; true when it did.
  Result<bool> Bootstrap(const Ctx& ctx, const BootstrapSeed& seed);
  Result<store::ServerSettings> ServerSettings(const Ctx& ctx);
  Result<> SaveServerSettings(const Ctx& ctx, const store::ServerSettings& s);

  // --- uploaded files ---
  Result<> InsertFile(const Ctx& ctx, const store::File& f);
  Result<store::File> File(const Ctx& ctx, std::string_view id);  // ErrNotFound
  Result<int64_t> UploadedSince(const Ctx& ctx, std::string_view uid, int64_t sinceMs);
  // Files created before the cut-off that no message and no avatar references,
  // oldest first.
  Result<std::vector<std::string>> OrphanFiles(const Ctx& ctx, int64_t beforeMs, int64_t limit);
  Result<> DeleteFile(const Ctx& ctx, std::string_view id);
  // Deletes the row only while no message and no avatar refers to it, in one
  // statement; false when a reference (or no row) kept it.
  Result<bool> DeleteUnreferencedFile(const Ctx& ctx, std::string_view id);

  // --- chat messages ---
  // Stores a new message and its attachment links; sets msg.ID.
  Result<> InsertMessage(const Ctx& ctx, store::Message& msg);
  Result<store::Message> Message(const Ctx& ctx, uint64_t id);  // ErrNotFound
  // The newest message of uid carrying nonce sent after sinceMs. ErrNotFound when none.
  Result<store::Message> MessageByNonce(const Ctx& ctx, std::string_view uid,
                                        std::string_view nonce, int64_t sinceMs);
  // Rewrites text, edit time, deletion, attachments, reactions and mentions.
  Result<> UpdateMessage(const Ctx& ctx, const store::Message& msg);  // ErrNotFound
  // Up to limit messages older than message id `before` (0 = from the newest).
  Result<HistoryPage> History(const Ctx& ctx, const Conversation& conv, uint64_t before,
                              int64_t limit);
  // The highest message id ever assigned (0 when none); never goes down.
  Result<uint64_t> LastMessageID(const Ctx& ctx);
  // Per peer, the undeleted direct messages that peer sent to uid after sinceID (or,
  // when sinceID is 0, after sinceMs) and up to upToID; newest conversation first.
  Result<std::vector<DMSummary>> DMSummaries(const Ctx& ctx, std::string_view uid,
                                             uint64_t sinceID, int64_t sinceMs,
                                             uint64_t upToID, int64_t limit);
  // Deletes messages sent before beforeMs in short passes, so that other writers get
  // the database in between.
  Counted PruneMessages(const Ctx& ctx, int64_t beforeMs);

 private:
  explicit Store(std::unique_ptr<sql::Pool> pool);
  static Result<std::unique_ptr<Store>> open(const std::filesystem::path& path, bool serving);
  Result<> migrate(bool upgrade);
  Result<> hashClearTokens();

  std::unique_ptr<sql::Pool> db_;
  std::once_flag closeOnce_;
  Result<> closeResult_;
};

}  // namespace vorlane::store
