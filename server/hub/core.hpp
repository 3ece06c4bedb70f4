// The hub's state and the operations of its parts, for the hub's own sources and
// tests. One lock, `mu`, guards everything marked so; operations whose names end
// in Locked run with it held. Nothing that waits (I/O, a timer, Argon2, a store
// call made outside the lock) runs while it is held.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "hub/chat.hpp"
#include "hub/conn.hpp"
#include "hub/errors.hpp"
#include "hub/hub.hpp"
#include "hub/hub_metrics.hpp"
#include "hub/limiter.hpp"
#include "hub/password.hpp"
#include "hub/screens.hpp"
#include "hub/timers.hpp"
#include "hub/validate.hpp"
#include "loglimit/loglimit.hpp"
#include "sfu/api.hpp"
#include "store/store.hpp"
#include "vorlane/proto/proto.hpp"
#include "vorlane/proto/records.hpp"

namespace vorlane::hub {

namespace asio = boost::asio;

// A handler's answer: "ok" with an optional payload, or "err".
using Reply = std::expected<std::optional<proto::RawJSON>, proto::Error>;

inline constexpr std::uint64_t LoginReadLimit = 16384;
inline constexpr std::uint64_t ReadLimit = 1048576;
inline constexpr int MaxHandshakes = 256;
inline constexpr int MaxHandshakesPerAddr = 8;
inline constexpr int MaxOthersOnline = 2048;
inline constexpr int FloodStrikes = 200;
inline constexpr std::size_t MaxChannels = 1000;
inline constexpr std::size_t MaxChannelsForUsers = 900;
inline constexpr std::size_t MaxTempChannelsPerOwner = 5;
inline constexpr std::size_t MaxTempChannels = 100;
inline constexpr int MaxDepth = 8;
inline constexpr std::int64_t DefaultBitrate = 48000;
inline constexpr std::int64_t MusicBitrate = 128000;
inline constexpr std::size_t MaxWhisperTargets = 64;
inline constexpr std::int64_t MaxAvatarBytes = 1048576;
// Bytes one connection may have queued for sending (besides the count limit).
inline constexpr std::size_t MaxQueuedBytes = 16 * 1048576;

// "ok" with a record as payload.
template <typename T>
Reply okWith(const T& record) {
  auto json = proto::Marshal(record);
  if (!json) return std::unexpected(proto::ErrInternal());
  return std::optional<proto::RawJSON>(proto::RawJSON{std::move(*json)});
}
inline Reply okEmpty() { return std::optional<proto::RawJSON>{}; }

// A channel of the tree. `rec` is exactly what clients are sent.
struct Channel {
  proto::Channel rec;
  std::string pwHash;        // "" = no password
  std::int64_t createdAt = 0;
  std::shared_ptr<Timer> emptyTimer;  // pending expiry of an empty temporary channel
  std::uint64_t emptyGen = 0;         // raised on every start or stop of that timer
};

// One accepted WebSocket connection, logged in or not.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // A graceful close gets `drainTimeout` in all to write what is queued and the
  // close frame (on `timers`); after that the connection is closed at once.
  Session(std::shared_ptr<Conn> conn, std::string ip, std::string ipKey, std::size_t queueCap,
          log::Logger log, std::shared_ptr<Timers> timers = nullptr,
          std::chrono::nanoseconds drainTimeout = std::chrono::seconds(5));

  // Queues an encoded message without waiting; skipped when empty or closing. A
  // full queue terminates the session ("timeout", at once). Any thread.
  void send(std::shared_ptr<const std::string> msg);
  void send(std::string msg) { send(std::make_shared<const std::string>(std::move(msg))); }
  // Encodes and queues an envelope (an encoding failure is logged, nothing sent).
  template <typename T>
  void sendEnv(std::string_view type, std::uint32_t id, const T& payload) {
    auto enc = proto::Encode(type, id, payload);
    if (!enc) return encodeFailed(type, enc.error());
    send(std::move(*enc));
  }
  void sendEnv(std::string_view type, std::uint32_t id);

  // Starts termination once: records how to close and wakes the writer. Not
  // graceful closes the connection at once. Any thread; later calls do nothing.
  void terminate(std::string_view leaveReason, bool graceful, std::uint16_t code = 0,
                 std::string_view closeReason = {});
  bool closing() const { return closing_.load(); }
  std::string leaveReason() const;

  // Starts the writer and pinger tasks; call on the connection's executor.
  void startTasks(std::chrono::nanoseconds pingInterval, std::chrono::nanoseconds pongTimeout);
  // Waits (on the connection's executor) until both tasks have ended.
  asio::awaitable<void> waitTasks();

  const std::shared_ptr<Conn> conn;
  const std::string ip;
  const std::string ipKey;

  // Guarded by the hub lock.
  std::uint32_t id = 0;  // 0 until logged in
  std::string uid;
  std::string pubKey;
  std::string client;
  std::string platform;
  bool screen = false;
  std::uint64_t seq = 0;
  bool registered = false;
  proto::User user;
  std::array<proto::WhisperSet, sfu::WhisperLists> whisper{};
  bool echo = false;
  std::shared_ptr<sfu::PeerAPI> peer;
  WallTime lastActive{};
  std::vector<TimePoint> restarts;
  // The stored avatar that could not be loaded at login (a store error, not a
  // missing file): it is written back at the end instead of being erased.
  std::optional<std::string> avatarNotLoaded;
  std::vector<std::uint32_t> watching;

  // Counts this connection when it is dropped for not reading (set once, before
  // anything is sent).
  metrics::Counter* slowDrops = nullptr;

  // The connection's own task only.
  int strikes = 0;
  // The session id for log lines written without the hub lock.
  std::atomic<std::uint32_t> logID{0};

 private:
  asio::awaitable<void> writeLoop();
  asio::awaitable<void> pingLoop(std::chrono::nanoseconds interval,
                                 std::chrono::nanoseconds pongTimeout);
  void taskEnded();
  std::shared_ptr<const std::string> pop();
  void encodeFailed(std::string_view type, const Error& e);

  log::Logger log_;
  const std::size_t cap_;
  const std::shared_ptr<Timers> timers_;
  const std::chrono::nanoseconds drainTimeout_;
  std::mutex outMu_;
  std::deque<std::shared_ptr<const std::string>> out_;
  std::size_t queuedBytes_ = 0;  // total size of out_
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;

  mutable std::mutex closeMu_;
  std::shared_ptr<Timer> drainDeadline_;
  std::atomic<bool> closing_{false};
  bool graceful_ = false;
  std::uint16_t closeCode_ = 0;
  std::string closeReason_;
  std::string leaveReason_;

  // On the connection's executor only.
  asio::steady_timer pingTimer_;
  asio::steady_timer tasksDone_;
  int tasksRunning_ = 0;
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  static Result<std::shared_ptr<Core>> New(Options opts);
  ~Core();

  // --- connections (hub.cpp, session.cpp) ---
  asio::awaitable<httpd::Response> serveHTTP(httpd::Request& request);
  asio::awaitable<int> serve(std::shared_ptr<Conn> conn, ConnInfo info);
  asio::awaitable<Result<void>> shutdown(std::chrono::milliseconds timeout);
  HubInfo info() const;

  // Admission of a connection by address key: 0, or the refusal status.
  int admit(const std::string& key);
  void release(const std::string& key);
  asio::awaitable<void> serveConn(std::shared_ptr<Conn> conn, std::string ip, std::string key,
                                  std::string fingerprint);
  asio::awaitable<void> runSession(std::shared_ptr<Session> s, std::string fingerprint);
  asio::awaitable<void> readLoop(std::shared_ptr<Session> s);
  asio::awaitable<void> cleanup(std::shared_ptr<Session> s);
  void handshakeDone(const std::string& key);
  void refused(std::string_view ip, std::string_view key, std::string_view reason,
               log::Attrs extra = {});

  void detachLocked(Session& s, std::uint32_t sid, std::string_view reason, std::uint32_t by,
                    std::string_view msg);
  // An event encoded once for many receivers; null (and logged) when it cannot be.
  template <typename T>
  std::shared_ptr<const std::string> encodeEvent(std::string_view type, const T& payload) {
    auto enc = proto::Encode(type, 0, payload);
    if (!enc) {
      log_.error("encode envelope", {{"type", type}, {"err", enc.error()}});
      return nullptr;
    }
    return std::make_shared<const std::string>(std::move(*enc));
  }
  template <typename T>
  void broadcastLocked(std::string_view type, const T& payload) {
    if (closed_) return;
    auto msg = encodeEvent(type, payload);
    if (!msg) return;
    for (auto& [sid, s] : sessions_) s->send(msg);
  }
  std::vector<std::shared_ptr<Session>> sortedSessionsLocked() const;
  proto::ServerInfo serverInfoLocked() const;
  proto::Permissions permsOf(std::string_view role) const;

  // --- login (handshake.cpp) ---
  struct Inbox {
    std::uint64_t lastID = 0;
    bool ok = false;
    bool asked = false;
    std::vector<store::DMSummary> summaries;
  };
  asio::awaitable<bool> handshake(std::shared_ptr<Session> s, std::string fingerprint);
  asio::awaitable<std::optional<proto::Error>> authenticate(std::shared_ptr<Session> s,
                                                           const proto::Hello& hello,
                                                           std::string nonce,
                                                           std::string fingerprint,
                                                           std::uint32_t helloID);
  struct Admitted {
    std::string role;
    std::optional<proto::Error> err;
  };
  Admitted admission(const store::Ctx& ctx, const std::string& uid, const std::string& ip,
                     const std::string& key, WallTime now);
  // The part of the login that runs under the hub lock (steps from the shutdown
  // check to the "user.join" broadcast).
  struct LoginData {
    std::string uid;
    std::string nick;  // cleaned
    std::string role;
    std::string avatar;
    std::optional<std::string> avatarNotLoaded;
    std::optional<std::string> verifiedHash;  // channel password hash that matched
    Inbox inbox;
  };
  std::optional<proto::Error> finishLoginLocked(Session& s, const proto::Hello& hello,
                                                std::uint32_t helloID, LoginData d,
                                                std::uint64_t gen, const store::Ctx& ctx,
                                                WallTime now);
  std::optional<proto::Error> capacityLocked(const Session& s, std::string_view uid,
                                             std::string_view role) const;
  bool supersededLocked(const Session& s, std::string_view uid) const;
  void replaceSessionsLocked(Session& s, std::string_view uid);
  Inbox dmInbox(const store::Ctx& ctx, const std::string& uid, std::uint64_t dmSince,
                std::int64_t lastSeen);
  std::pair<std::uint64_t, std::vector<proto::DMSummary>> dmInboxLocked(
      const store::Ctx& ctx, const std::string& uid, Inbox inbox);
  struct ChannelCheck {
    bool matched = false;
    Duration retryAfter{0};
  };
  asio::awaitable<ChannelCheck> checkChannelPassword(std::string key, std::uint64_t channel,
                                                     std::string hash, std::string password);
  Result<void> ensureDefaultChannel();
  void removeAdminTokenFile(std::string_view key);
  std::vector<OnlineNick> onlineNicksLocked() const;
  std::string uniqueNickLocked(std::string_view nick, const Session& s) const;
  bool nickTakenLocked(std::string_view nick, const Session* s) const;

  // --- peers (peer.cpp) ---
  asio::awaitable<void> startPeer(std::shared_ptr<Session> s);
  void onPeerState(std::uint32_t sid, sfu::PeerState state);
  void spawnRestart(std::uint32_t sid, sfu::PeerState state);
  asio::awaitable<void> autoRestart(std::uint32_t sid, sfu::PeerState state);

  // --- dispatch (dispatch.cpp) ---
  // Every request type the hub answers.
  static std::vector<std::string_view> requestTypes();
  asio::awaitable<void> dispatch(Session& s, const proto::Envelope& env);
  Allowance allow(const Session& s, KeyedLimiter& limiter);
  // Counts one refusal by `limiter` for operators.
  void noteLimited(const KeyedLimiter& limiter);
  // Every limiter with the name its refusals are counted under.
  static std::span<const std::pair<KeyedLimiter Core::*, std::string_view>> limiters();
  static std::vector<std::string_view> limiterNames();
  void replyOK(Session& s, std::uint32_t id, const std::optional<proto::RawJSON>& result);
  void replyErr(Session& s, std::uint32_t id, const proto::Error& err);

  // --- channels (channels.cpp) ---
  int heightLocked(std::uint64_t id) const;
  int depthLocked(std::uint64_t id) const;
  std::vector<std::uint64_t> descendantsLocked(std::uint64_t id) const;
  bool occupiedLocked(std::uint64_t id) const;
  bool siblingNameTakenLocked(std::uint64_t parent, std::string_view name,
                              std::uint64_t except) const;
  void channelEnteredLocked(std::uint64_t id);
  void channelLeftLocked(std::uint64_t id);
  void scheduleTempCleanupLocked(Channel& ch);
  void expireTempChannel(std::uint64_t id, std::uint64_t gen);
  // False when the store refused the deletion; the tree is then unchanged.
  bool deleteChannelLocked(std::uint64_t id, std::uint32_t by);
  void moveLocked(Session& s, std::uint64_t to, std::uint32_t by);
  std::size_t usersInLocked(std::uint64_t id) const;
  store::Channel storeChannel(const Channel& ch) const;

  // --- routes (routes.cpp) ---
  void recomputeRoutesLocked();
  // What one recomputation looks up besides listeners_, built once for all
  // sessions: each channel's children.
  struct RouteIndex {
    std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> children;
    mutable std::size_t visited = 0;  // channels walked for whisper subtrees
  };
  void updateListenersLocked();
  sfu::Routes routesForLocked(const Session& s, const RouteIndex& index) const;
  std::size_t routeVisits_ = 0;  // of the last recomputation, for tests
  // The non-deaf sessions of each channel that has any. A channel's list is
  // replaced only when they change, so every speaker of an unchanged channel keeps
  // the very same list and its routes compare equal at once: a join, a leave or a
  // mute costs the sessions of the channels it touches, not all sessions times
  // their channel's size.
  std::map<std::uint64_t, sfu::ListenerList> listeners_;

  // --- chat (chat.cpp; the rules are in chat.hpp) ---
  asio::awaitable<Reply> handleChatSend(Session& s, const proto::Envelope& env);
  asio::awaitable<Reply> handleChatEdit(Session& s, const proto::Envelope& env);
  asio::awaitable<Reply> handleChatDelete(Session& s, const proto::Envelope& env);
  asio::awaitable<Reply> handleChatReact(Session& s, const proto::Envelope& env);
  asio::awaitable<Reply> handleChatHistory(Session& s, const proto::Envelope& env);
  void handleTyping(Session& s, const proto::Envelope& env);  // no answer of its own
  std::optional<proto::Error> canAccessLocked(const Session& s,
                                              const store::Conversation& conv) const;
  std::vector<ChatMember> chatMembersLocked() const;
  std::vector<MentionUser> mentionUsersLocked() const;
  // Sends the event to the conversation's audience and the sender, each distinct
  // view encoded once; gives the sender's copy (with fromSid and nonce).
  proto::ChatMessage deliverLocked(std::string_view event, const store::Message& m,
                                   std::uint32_t fromSid, Session& sender, std::string_view nonce);
  std::expected<store::Message, proto::Error> loadMessage(std::uint64_t id);
  Reply saveAndDeliverLocked(Session& s, const store::Message& m);
  // Whether the sender already stored a message with this nonce in the window, and
  // then the answer to give (the message as it is now, or an error).
  struct Resent {
    bool used = false;
    Reply answer;
  };
  Resent resentChatLocked(const Session& s, std::string_view nonce);
  // The store reads of a send, made without the lock: the direct peer exists, the
  // attachments are the sender's uploads (sorted, once each), the reply target is
  // in the conversation.
  std::expected<std::vector<store::Attachment>, proto::Error> chatSendLookups(
      const store::Conversation& conv, const proto::ChatSend& req, const std::string& uid);

  // --- handlers ---
  asio::awaitable<Reply> handlePing(Session& s, const proto::Envelope& env);
  asio::awaitable<Reply> handleRTCAnswer(Session& s, const proto::Envelope& env);
  asio::awaitable<Reply> handleRTCCandidate(Session& s, const proto::Envelope& env);
  asio::awaitable<Reply> handleRTCRestart(Session& s, const proto::Envelope& env);
  asio::awaitable<Reply> handleSelfUpdate(Session& s, const proto::Envelope& env);
  asio::awaitable<Reply> handleWhisperSet(Session& s, const proto::Envelope& env);
  asio::awaitable<Reply> handleEchoTest(Session& s, const proto::Envelope& env);
  asio::awaitable<Reply> handleJoin(Session& s, const proto::Envelope& env);
  asio::awaitable<Reply> handleChannelCreate(Session& s, const proto::Envelope& env);
  asio::awaitable<Reply> handleChannelEdit(Session& s, const proto::Envelope& env);
  asio::awaitable<Reply> handleChannelDelete(Session& s, const proto::Envelope& env);
  asio::awaitable<Reply> handleFileToken(Session& s, const proto::Envelope& env);

  // --- screen sharing (screens.cpp; the rules are in screens.hpp) ---
  asio::awaitable<Reply> handleScreenPublish(Session& s, const proto::Envelope& env);
  asio::awaitable<Reply> handleScreenResize(Session& s, const proto::Envelope& env);
  asio::awaitable<Reply> handleScreenUnpublish(Session& s, const proto::Envelope& env);
  asio::awaitable<Reply> handleScreenWatch(Session& s, const proto::Envelope& env);
  asio::awaitable<Reply> handleVideoUpOffer(Session& s, const proto::Envelope& env);
  asio::awaitable<Reply> handleVideoDownAnswer(Session& s, const proto::Envelope& env);
  // Makes this hub the receiver of the engine's screen reports.
  void installVideoEvents();
  // The engine forwarded a share's first video / lost a live share's upstream.
  void screenLive(std::uint32_t id);
  void screenGone(std::uint32_t id);
  // Screen sharing can be granted: the engine has video and it is enabled.
  bool screenOn() const;
  // Sends to every logged-in session that was granted screen sharing.
  template <typename T>
  void screenBroadcastLocked(std::string_view type, const T& payload);
  void setViewerLocked(Share& share, std::uint32_t sid, bool on);
  // Removes the share once: from the table and the engine, from its viewers'
  // watch lists, and tells who knew of it.
  void removeShareLocked(const std::shared_ptr<Share>& share, std::string_view reason);
  // A session ends: its shares go ("left") and it stops watching.
  void screenLeaveLocked(Session& s);
  // Sends the engine's signalling messages to the session while it lives.
  static sfu::Signal signalFor(const std::shared_ptr<Session>& s);

  // --- moderation (moderation.cpp) ---
  asio::awaitable<Reply> handlePoke(Session& s, const proto::Envelope& env);
  asio::awaitable<Reply> handleUserInfo(Session& s, const proto::Envelope& env);
  asio::awaitable<Reply> handleKick(Session& s, const proto::Envelope& env);
  asio::awaitable<Reply> handleBan(Session& s, const proto::Envelope& env);
  asio::awaitable<Reply> handleUnban(Session& s, const proto::Envelope& env);
  asio::awaitable<Reply> handleBanList(Session& s, const proto::Envelope& env);
  asio::awaitable<Reply> handleMoveUser(Session& s, const proto::Envelope& env);
  asio::awaitable<Reply> handleServerMute(Session& s, const proto::Envelope& env);
  asio::awaitable<Reply> handleSetRole(Session& s, const proto::Envelope& env);
  asio::awaitable<Reply> handleServerEdit(Session& s, const proto::Envelope& env);
  asio::awaitable<Reply> handleTokenCreate(Session& s, const proto::Envelope& env);
  asio::awaitable<Reply> handleTokenUse(Session& s, const proto::Envelope& env);
  // The requester is logged in and its role has the right; else the refusal.
  std::optional<proto::Error> requireLocked(const Session& s,
                                            bool proto::Permissions::*right) const;
  // The logged-in session with this id, or null.
  Session* sessionLocked(std::uint32_t sid) const;
  // Sends "kicked", detaches (everybody sees "user.leave") and closes the session.
  void kickLocked(Session& target, std::string_view reason, const Session& by,
                  std::string_view msg, std::int64_t expires);
  // Gives every logged-in session of uid the role and keeps its nickname reserved
  // as the role says (the first session's nickname, else `fallbackNick`).
  void applyRoleLocked(const std::string& uid, const std::string& role,
                       std::string_view fallbackNick);
  void revokeBootstrapTokens();

  // Runs blocking work (store calls made outside the lock) on the worker pool and
  // resumes the caller afterwards.
  // Not a coroutine itself, so the work's closure lives only in the spawned task.
  // Callers pass closures that capture by reference: g++ 12 destroys a closure
  // with owning captures twice when it is a temporary of a co_await expression.
  template <typename F>
  asio::awaitable<std::invoke_result_t<F&>> blocking(F f) {
    using R = std::invoke_result_t<F&>;
    return asio::co_spawn(
        blocking_, [f = std::move(f)]() mutable -> asio::awaitable<R> { co_return f(); },
        asio::use_awaitable);
  }
  static store::Ctx dbctx() { return store::Ctx::WithTimeout(store::RequestTimeout); }
  std::int64_t nowMs() const;

  // --- state ---
  Options opts_;
  log::Logger log_;
  store::Store* st_ = nullptr;
  sfu::EngineAPI* eng_ = nullptr;
  sfu::VideoAPI* video_ = nullptr;
  std::shared_ptr<Timers> timers_;
  std::function<WallTime()> now_;
  std::function<TimePoint()> mono_;
  std::unique_ptr<PasswordVerifier> pw_;
  asio::thread_pool blocking_{4};
  loglimit::Limiter diag_;
  HubMetrics metrics_;
  std::atomic<int> wg_{0};

  KeyedLimiter authFails_, joins_, relogins_, reloginIP_, passGuess_, chanFails_, passHash_,
      general_, chat_, chatAddr_, poke_, typing_, restart_, selfUpd_, screenPub_, screenNeg_;

  mutable std::mutex mu_;
  bool closed_ = false;
  store::ServerSettings settings_;
  std::map<std::uint64_t, Channel> channels_;
  std::map<std::uint32_t, std::shared_ptr<Session>> sessions_;
  std::set<std::shared_ptr<Session>> live_;
  std::uint64_t connSeq_ = 0;
  std::uint32_t nextSID_ = 0;
  std::map<std::string, int, std::less<>> connsPerIP_;
  int pending_ = 0;
  std::map<std::string, int, std::less<>> pendingByAddr_;
  std::map<std::uint32_t, sfu::Routes> published_;
  std::map<std::uint32_t, bool> deafPublished_;
  Reservations reserved_;
  std::uint64_t accessGen_ = 0;
  ChatState chatState_{mono_()};  // chat (chat.cpp)
  ScreenState screens_;           // screen shares (screens.cpp)

 private:
  explicit Core(Options opts);
};

// 32 characters of 0-9 and a-f.
bool isFileID(std::string_view id);
// An avatar is an own uploaded GIF, PNG, JPEG or WebP image of at most 1 MiB.
bool validAvatar(const store::File& f, std::string_view uid);

// The inbox preview of a message: white space runs collapsed to one blank and
// trimmed, cut to 140 characters with "…" appended when longer.
std::string previewText(std::string_view text);
// Adds `added` into `base` (summing unread counts of the same peer, keeping the
// newer last message), newest conversation first, at most `limit`.
std::vector<store::DMSummary> mergeDMSummaries(std::vector<store::DMSummary> base,
                                               const std::vector<store::DMSummary>& added,
                                               std::size_t limit);

// The address part of a remote address: IPv4-mapped IPv6 written as IPv4; a text
// that is no address is cut at its last colon and stripped of square brackets.
std::string clientAddress(std::string_view remote);

}  // namespace vorlane::hub
