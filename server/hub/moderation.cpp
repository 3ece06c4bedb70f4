// Users acting on each other and on the server: pokes, user details, kicks, bans,
// moves, server mutes, role changes, server settings and privilege keys.
//
// Every decision is taken under the hub lock. Bans are stored before anybody is
// disconnected, so a failed write leaves everybody connected. Role changes and key
// redemptions hold the lock across their store calls, which serialises them with
// everything else the hub does; unban, the ban list and key creation check the
// requester under the lock and call the store after releasing it.
#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "hub/core.hpp"
#include "netlimit/netlimit.hpp"

namespace vorlane::hub {

namespace {

constexpr std::size_t kMaxReasonChars = 256;
constexpr std::size_t kMaxServerNameChars = 64;
constexpr std::size_t kMaxWelcomeChars = 8192;
constexpr std::int64_t kMaxBanSeconds = 3153600000;  // 100 years
constexpr std::int64_t kMaxServerUsers = 1024;
constexpr std::int64_t kMaxAFKSeconds = 86400;
constexpr std::size_t kMaxTokenBytes = 128;

// A reason text (kick, ban): one line of at most 256 characters.
std::expected<std::string, proto::Error> cleanReason(std::string_view text) {
  // An empty reason can pass, so callers that build a text from it have to check for that, as
  // handleKick does.
  auto r = cleanLine(text, kMaxReasonChars);
  if (!r) {
    return std::unexpected(
        errInvalid(fmt::format("reason must be at most {} characters", kMaxReasonChars)));
  }
  return *r;
}

bool validRole(std::string_view role) {
  return role == proto::RoleUser || role == proto::RoleMod || role == proto::RoleAdmin;
}

std::int64_t unixMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// --- shared checks ---

std::optional<proto::Error> Core::requireLocked(const Session& s,
                                                bool proto::Permissions::*right) const {
  // A session can be taken off the hub while its request is still waiting for the lock, so this
  // comes before the permission check. The role is read at the time of the call, which means that
  // a change made by applyRoleLocked counts from the next check on.
  if (!s.registered) return proto::ErrSessionEnded();
  if (!(permsOf(s.user.Role).*right)) return proto::ErrInsufficientPermissions();
  return std::nullopt;
}

// The map owns the session, so the pointer may be used only while the lock is held. An unknown id
// gives null.
Session* Core::sessionLocked(std::uint32_t sid) const {
  auto it = sessions_.find(sid);
  return it == sessions_.end() ? nullptr : it->second.get();
}

void Core::kickLocked(Session& target, std::string_view reason, const Session& by,
                      std::string_view msg, std::int64_t expires) {
  // The user must be told before the session is detached and its connection closed. An expires of
  // 0 means that no end is given, as handleKick passes it.
  target.sendEnv("kicked", 0,
                 proto::Kicked{std::string(reason), by.user.Nick, std::string(msg), expires});
  detachLocked(target, target.id, reason, by.id, msg);
  target.terminate(reason, true, 1008, reason);
  log_.info("user removed", {{"sid", target.id},
                             {"nick", target.user.Nick},
                             {"reason", reason},
                             {"by", by.user.Nick},
                             {"msg", msg}});
}

// Brings a role that is already stored to the sessions of that identity and to the nickname
// reservations. An identity may have no session at all; then nothing is broadcast and the
// reservation is made with fallbackNick.
void Core::applyRoleLocked(const std::string& uid, const std::string& role,
                           std::string_view fallbackNick) {
  std::string nick(fallbackNick);
  bool first = true;
  for (const auto& [sid, o] : sessions_) {  // ascending session ids
    if (o->uid != uid) continue;
    // Taken before the role comparison below, so the nickname of the session with the lowest id
    // counts even if that session already has the role.
    if (first) nick = o->user.Nick;
    first = false;
    if (o->user.Role == role) continue;
    o->user.Role = role;
    broadcastLocked("user.update", o->user);
  }
  updateReservationLocked(reserved_, uid, role, nick);
}

// Withdraws the bootstrap key once an admin exists, and then the file it was written to. A failure
// is logged and not passed on: the caller's own work is already done by then.
void Core::revokeBootstrapTokens() {
  auto n = st_->RevokeBootstrapTokens(dbctx());
  if (!n) {
    log_.warn("revoke bootstrap admin key", {{"err", n.error()}});
    return;
  }
  // Nothing was revoked, so the file is left alone as well.
  if (*n == 0) return;
  log_.info("revoked the unused bootstrap admin key (an admin exists)");
  if (opts_.AdminTokenFile.empty()) return;
  std::error_code ec;
  // The overload with an error code does not throw on a file system error. A file that is already
  // gone gives false without an error and is passed over quietly.
  if (std::filesystem::remove(opts_.AdminTokenFile, ec) && !ec) {
    log_.info("bootstrap admin token file removed", {{"file", opts_.AdminTokenFile}});
  }
}

// --- requests ---

asio::awaitable<Reply> Core::handlePoke(Session& s, const proto::Envelope& env) {
  proto::PokeReq req;
  if (auto d = proto::Decode(env, req); !d) co_return std::unexpected(badRequest(d.error().text()));
  auto msg = cleanLine(req.Message, kMaxReasonChars);
  if (!msg) {
    co_return std::unexpected(
        errInvalid(fmt::format("poke message must be at most {} characters", kMaxReasonChars)));
  }
  // Taken after the message was checked, so a text that is too long costs no token, but before the
  // target is looked up, so a poke at a session that is gone does.
  if (const Allowance a = allow(s, poke_); !a.allowed) co_return std::unexpected(rateLimited(a.wait));
  std::lock_guard lock(mu_);
  if (!s.registered) co_return std::unexpected(proto::ErrSessionEnded());
  Session* target = sessionLocked(req.Session);
  if (target == nullptr) co_return std::unexpected(errNotFound("user"));
  target->sendEnv("poke", 0, proto::Poke{s.id, s.user.Nick, *msg});
  co_return okEmpty();
}

// Gathers the answer in two steps: what the hub knows is copied under the lock, then the
// connection figures are read from the media engine after the lock is released. How much is filled
// in depends on who asks.
asio::awaitable<Reply> Core::handleUserInfo(Session& s, const proto::Envelope& env) {
  proto::SessionRef req;
  if (auto d = proto::Decode(env, req); !d) co_return std::unexpected(badRequest(d.error().text()));
  proto::UserDetails out;
  WallTime lastActive{};
  {
    std::lock_guard lock(mu_);
    Session* target = sessionLocked(req.Session);
    if (target == nullptr) co_return std::unexpected(errNotFound("user"));
    // Assigns just the base part of the answer, the user record that everybody may see. The fields
    // added below stay empty unless a condition fills them.
    static_cast<proto::User&>(out) = target->user;
    const proto::Permissions p = permsOf(s.user.Role);
    const bool moderator = p.Kick || p.Ban;
    if (moderator) out.IP = target->ip;
    // Compares identities rather than sessions, so users also see these details for another
    // session of their own. The address above stays with moderators.
    if (moderator || s.uid == target->uid) {
      out.Client = target->client;
      out.Platform = target->platform;
    }
    lastActive = target->lastActive;
  }
  // Without a media peer the figures keep their defaults and the idle time rests on the hub's own
  // record alone.
  if (auto peer = eng_->Peer(req.Session)) {
    const sfu::Stats st = peer->Stats();
    out.RTTMs = std::chrono::duration<double, std::milli>(st.RTT).count();
    out.JitterMs = st.JitterMs;
    out.LossUpPct = st.LossUpPct;
    out.LossDownPct = st.LossDownPct;
    out.BytesUp = st.BytesUp;
    out.BytesDown = st.BytesDown;
    // Talking counts as activity, so somebody who speaks without touching the client is not shown
    // as idle.
    if (st.LastAudio && *st.LastAudio > lastActive) lastActive = *st.LastAudio;
  }
  // The wall clock can be set back, which would put the last activity in the future; the idle time
  // is then 0 and not negative.
  out.IdleMs = std::max<std::int64_t>(0, nowMs() - unixMs(lastActive));
  co_return okWith(out);
}

// Removes the target from the server, or with FromServer unset sends it back to the default
// channel with its connection intact.
asio::awaitable<Reply> Core::handleKick(Session& s, const proto::Envelope& env) {
  proto::KickReq req;
  if (auto d = proto::Decode(env, req); !d) co_return std::unexpected(badRequest(d.error().text()));
  auto reason = cleanReason(req.Reason);
  if (!reason) co_return std::unexpected(reason.error());

  std::lock_guard lock(mu_);
  if (auto e = requireLocked(s, &proto::Permissions::Kick)) co_return std::unexpected(*e);
  Session* target = sessionLocked(req.Session);
  if (target == nullptr) co_return std::unexpected(errNotFound("user"));
  if (target == &s) co_return std::unexpected(errInvalid("you cannot kick yourself"));
  // Equal ranks pass: a moderator may kick another moderator, but not an admin.
  if (proto::Rank(s.user.Role) < proto::Rank(target->user.Role)) {
    co_return std::unexpected(proto::ErrInsufficientPermissions());
  }
  if (req.FromServer) {
    kickLocked(*target, "kick", s, *reason, 0);
    co_return okEmpty();
  }
  if (target->user.Channel == settings_.DefaultChannel) {
    co_return std::unexpected(errInvalid("user is already in the default channel"));
  }
  // With a reason the text reads like "You were kicked from the channel by Bob: spam"; without one
  // it ends after the name.
  std::string text = "You were kicked from the channel by " + s.user.Nick;
  if (!reason->empty()) text += ": " + *reason;
  target->sendEnv("notice", 0, proto::Notice{"warn", text});
  moveLocked(*target, settings_.DefaultChannel, s.id);
  co_return okEmpty();
}

// Bans an identity and, if asked, its address. The target is given by session when online or by
// uid when not; both ways fill the same ban record and then share the same checks. The ban is
// stored, and after that the matching sessions are removed.
asio::awaitable<Reply> Core::handleBan(Session& s, const proto::Envelope& env) {
  proto::BanReq req;
  if (auto d = proto::Decode(env, req); !d) co_return std::unexpected(badRequest(d.error().text()));
  auto reason = cleanReason(req.Reason);
  if (!reason) co_return std::unexpected(reason.error());
  // The upper bound also keeps the sum below in range: at most 3153600000 * 1000 ms are added to
  // the current time, far less than 64 bits can hold.
  if (req.DurationSec < 0 || req.DurationSec > kMaxBanSeconds) {
    co_return std::unexpected(errInvalid("invalid duration"));
  }

  // An offline target is known only to the store: load it before locking.
  store::Identity ident;
  std::string storedRole;
  if (req.Session == 0) {
    if (!validUID(req.UID)) co_return std::unexpected(errInvalid("ban needs a session or a uid"));
    const store::Ctx ctx = dbctx();
    // One blocking step for both loads (and no co_await inside an expression:
    // g++ 12 miscompiles a co_await in a conditional operand).
    struct Loaded {
      Result<store::Identity> ident;
      Result<std::string> role;
    };
    auto loaded = co_await blocking([&] {
      Loaded l{st_->Identity(ctx, req.UID), std::string()};
      // The role is asked for only if the identity was found; otherwise the empty string stays in
      // place and the error of the identity decides the answer.
      if (l.ident) l.role = st_->Role(ctx, req.UID);
      return l;
    });
    if (!loaded.ident && loaded.ident.error().is(store::ErrNotFound)) {
      co_return std::unexpected(errNotFound("user"));
    }
    if (!loaded.ident || !loaded.role) {
      log_.error("load identity",
                 {{"err", !loaded.ident ? loaded.ident.error() : loaded.role.error()}});
      co_return std::unexpected(proto::ErrInternal());
    }
    ident = std::move(*loaded.ident);
    storedRole = std::move(*loaded.role);
  }

  // Taken after the co_await above, because a mutex must not be held while the coroutine is
  // suspended. The requester may have lost the session or the right in the meantime, so the
  // permission is checked here and not earlier.
  std::lock_guard lock(mu_);
  if (auto e = requireLocked(s, &proto::Permissions::Ban)) co_return std::unexpected(*e);
  store::Ban ban;
  ban.Reason = *reason;
  ban.By = s.user.Nick;
  ban.Created = nowMs();
  // A duration of 0 stores 0 as the end, a ban without one. A duration of 60 gives the creation
  // time plus 60000 ms.
  ban.Expires = req.DurationSec > 0 ? ban.Created + req.DurationSec * 1000 : 0;
  std::string targetRole;
  if (req.Session != 0) {
    Session* target = sessionLocked(req.Session);
    // If both a session and a uid are sent they must belong together, so that a mismatched pair
    // does not ban somebody other than the person meant.
    if (target == nullptr || (!req.UID.empty() && req.UID != target->uid)) {
      co_return std::unexpected(errNotFound("user"));
    }
    ban.UID = target->uid;
    ban.Nick = target->user.Nick;
    targetRole = target->user.Role;
    if (req.IP) ban.IP = target->ipKey;
  } else {
    ban.UID = ident.UID;
    ban.Nick = ident.LastNick;
    targetRole = storedRole;
    // The identity holds an address, while sessions are compared by address key, so it is
    // converted to the same form first. Without a known last address the ban covers the uid alone.
    if (req.IP && !ident.LastIP.empty()) ban.IP = netlimit::KeyString(ident.LastIP);
  }
  if (ban.UID == s.uid) co_return std::unexpected(errInvalid("you cannot ban yourself"));
  if (proto::Rank(s.user.Role) < proto::Rank(targetRole)) {
    co_return std::unexpected(proto::ErrInsufficientPermissions());
  }
  // The address key may be shared by target and requester, for example behind one router. The
  // whole ban is then refused, not just its address part; the requester can repeat it without the
  // address.
  if (!ban.IP.empty() && ban.IP == s.ipKey) {
    co_return std::unexpected(errInvalid("you cannot ban your own IP address"));
  }

  auto id = st_->AddBan(dbctx(), ban);
  if (!id) {
    log_.error("add ban", {{"err", id.error()}});
    co_return std::unexpected(proto::ErrInternal());
  }
  ban.ID = *id;
  ++accessGen_;
  // Walks the list returned by sortedSessionsLocked and not sessions_ itself, because kickLocked
  // detaches sessions along the way.
  for (const auto& o : sortedSessionsLocked()) {
    if (o.get() == &s) continue;
    const bool byUID = o->uid == ban.UID;
    // Moderators and admins at the banned address stay connected, in line with the login, which
    // lets them in despite such a ban. A match by uid knows no such exception.
    const bool byAddress = !ban.IP.empty() && o->ipKey == ban.IP && proto::Rank(o->user.Role) < 2;
    if (byUID || byAddress) kickLocked(*o, "ban", s, ban.Reason, ban.Expires);
  }
  if (opts_.Files) opts_.Files->RevokeUID(ban.UID);
  log_.info("ban added", {{"id", ban.ID},
                          {"uid", ban.UID},
                          {"ip", ban.IP},
                          {"nick", ban.Nick},
                          {"by", ban.By},
                          {"expires", ban.Expires}});
  co_return okEmpty();
}

// Permission and nickname are read under the lock, which is gone again before the coroutine waits
// for the store. The nickname is copied for the log line, since reading it later would need the
// lock again.
asio::awaitable<Reply> Core::handleUnban(Session& s, const proto::Envelope& env) {
  proto::IDRef req;
  if (auto d = proto::Decode(env, req); !d) co_return std::unexpected(badRequest(d.error().text()));
  std::string by;
  {
    std::lock_guard lock(mu_);
    if (auto e = requireLocked(s, &proto::Permissions::Ban)) co_return std::unexpected(*e);
    by = s.user.Nick;
  }
  auto removed = co_await blocking([&] { return st_->DeleteBan(dbctx(), req.ID); });
  if (!removed) {
    log_.error("delete ban", {{"err", removed.error()}});
    co_return std::unexpected(proto::ErrInternal());
  }
  // Two different outcomes: an error above means that the store failed, while false here means
  // that there was no ban with this id.
  if (!*removed) co_return std::unexpected(errNotFound("ban"));
  log_.info("ban removed", {{"id", req.ID}, {"by", by}});
  co_return okEmpty();
}

asio::awaitable<Reply> Core::handleBanList(Session& s, const proto::Envelope&) {
  {
    std::lock_guard lock(mu_);
    if (auto e = requireLocked(s, &proto::Permissions::Ban)) co_return std::unexpected(*e);
  }
  // Taken once before the store call, so all bans are measured against the same moment.
  const std::int64_t now = nowMs();
  auto bans = co_await blocking([&] { return st_->ActiveBans(dbctx(), now); });
  if (!bans) {
    log_.error("list bans", {{"err", bans.error()}});
    co_return std::unexpected(proto::ErrInternal());
  }
  proto::BanList out;
  out.Bans.reserve(bans->size());
  for (const auto& b : *bans) {
    out.Bans.push_back(proto::Ban{b.ID, b.UID, b.IP, b.Nick, b.Reason, b.By, b.Created, b.Expires});
  }
  co_return okWith(out);
}

// Moves a user, or the requester, to an existing channel. This handler asks for no channel
// password and checks no user limit; the right to move people is what counts.
asio::awaitable<Reply> Core::handleMoveUser(Session& s, const proto::Envelope& env) {
  proto::MoveUserReq req;
  if (auto d = proto::Decode(env, req); !d) co_return std::unexpected(badRequest(d.error().text()));
  std::lock_guard lock(mu_);
  if (auto e = requireLocked(s, &proto::Permissions::Move)) co_return std::unexpected(*e);
  Session* target = sessionLocked(req.Session);
  if (target == nullptr) co_return std::unexpected(errNotFound("user"));
  if (!channels_.contains(req.Channel)) co_return std::unexpected(errNotFound("channel"));
  // Only a higher rank is protected, so moderators may move each other.
  if (target != &s && proto::Rank(target->user.Role) > proto::Rank(s.user.Role)) {
    co_return std::unexpected(proto::ErrInsufficientPermissions());
  }
  moveLocked(*target, req.Channel, s.id);
  co_return okEmpty();
}

asio::awaitable<Reply> Core::handleServerMute(Session& s, const proto::Envelope& env) {
  proto::ServerMuteReq req;
  if (auto d = proto::Decode(env, req); !d) co_return std::unexpected(badRequest(d.error().text()));
  std::lock_guard lock(mu_);
  if (auto e = requireLocked(s, &proto::Permissions::ServerMute)) co_return std::unexpected(*e);
  Session* target = sessionLocked(req.Session);
  if (target == nullptr) co_return std::unexpected(errNotFound("user"));
  if (proto::Rank(s.user.Role) < proto::Rank(target->user.Role)) {
    co_return std::unexpected(proto::ErrInsufficientPermissions());
  }
  // A repeated request changes nothing and is answered without a broadcast. On a change the flag
  // must be set first, so that the update sent to the others and the routes computed after it see
  // the new state.
  if (target->user.ServerMuted != req.Muted) {
    target->user.ServerMuted = req.Muted;
    broadcastLocked("user.update", target->user);
    recomputeRoutesLocked();
  }
  co_return okEmpty();
}

// Changes the stored role first and the live sessions after it, so a failed write leaves both as
// they were. The target may be offline, but its identity must be known to the store.
asio::awaitable<Reply> Core::handleSetRole(Session& s, const proto::Envelope& env) {
  proto::SetRoleReq req;
  if (auto d = proto::Decode(env, req); !d) co_return std::unexpected(badRequest(d.error().text()));
  if (!validRole(req.Role) || !validUID(req.UID)) {
    co_return std::unexpected(errInvalid("invalid uid or role"));
  }
  std::lock_guard lock(mu_);
  if (auto e = requireLocked(s, &proto::Permissions::ManageRoles)) co_return std::unexpected(*e);
  if (req.UID == s.uid) co_return std::unexpected(errForbidden("you cannot change your own role"));
  const store::Ctx ctx = dbctx();
  auto ident = st_->Identity(ctx, req.UID);
  if (!ident) {
    if (ident.error().is(store::ErrNotFound)) co_return std::unexpected(errNotFound("user"));
    log_.error("load identity", {{"err", ident.error()}});
    co_return std::unexpected(proto::ErrInternal());
  }
  auto current = st_->Role(ctx, req.UID);
  if (!current) {
    log_.error("load role", {{"err", current.error()}});
    co_return std::unexpected(proto::ErrInternal());
  }
  // Setting the role a user already has counts as success and skips the write, the broadcast and
  // the log line.
  if (*current == req.Role) co_return okEmpty();
  if (*current == proto::RoleAdmin) {
    auto admins = st_->CountRole(ctx, proto::RoleAdmin);
    if (!admins) {
      log_.error("count admins", {{"err", admins.error()}});
      co_return std::unexpected(proto::ErrInternal());
    }
    // The count includes the target, so 1 means that this is the last admin and 2 leaves one
    // behind. As the lock is held from the count to the write, two admins demoting each other at
    // once cannot both see 2.
    if (*admins < 2) co_return std::unexpected(errForbidden("at least one admin must remain"));
  }
  if (auto r = st_->SetRole(ctx, req.UID, req.Role); !r) {
    log_.error("set role", {{"err", r.error()}});
    co_return std::unexpected(proto::ErrInternal());
  }
  ++accessGen_;
  // The last known nickname is used for the reservation if the target has no session.
  applyRoleLocked(req.UID, req.Role, ident->LastNick);
  log_.info("role changed", {{"uid", req.UID}, {"role", req.Role}, {"by", s.user.Nick}});
  co_return okEmpty();
}

asio::awaitable<Reply> Core::handleServerEdit(Session& s, const proto::Envelope& env) {
  proto::ServerEdit req;
  if (auto d = proto::Decode(env, req); !d) co_return std::unexpected(badRequest(d.error().text()));
  std::lock_guard lock(mu_);
  if (auto e = requireLocked(s, &proto::Permissions::EditServer)) co_return std::unexpected(*e);
  // The changes are collected in a copy. An invalid field returns early with settings_ untouched,
  // so a request is applied as a whole or not at all; fields that are absent keep their current
  // value.
  store::ServerSettings next = settings_;
  if (req.Name) {
    auto v = cleanLine(*req.Name, kMaxServerNameChars);
    if (!v || v->empty()) co_return std::unexpected(errInvalid("server name must be 1..64 characters"));
    next.Name = *v;
  }
  if (req.Welcome) {
    auto v = cleanMultiline(*req.Welcome, kMaxWelcomeChars);
    if (!v) {
      co_return std::unexpected(errInvalid(
          fmt::format("welcome message must be at most {} characters", kMaxWelcomeChars)));
    }
    next.Welcome = *v;
  }
  if (req.MaxUsers) {
    if (*req.MaxUsers < 1 || *req.MaxUsers > kMaxServerUsers) {
      co_return std::unexpected(errInvalid("max users must be 1..1024"));
    }
    next.MaxUsers = *req.MaxUsers;
  }
  if (req.DefaultChannel) {
    auto it = channels_.find(*req.DefaultChannel);
    if (it == channels_.end()) co_return std::unexpected(errNotFound("default channel"));
    // A temporary channel can disappear, and the server would then be left without its default
    // channel.
    if (!it->second.rec.Permanent) {
      co_return std::unexpected(errInvalid("the default channel must be permanent"));
    }
    next.DefaultChannel = *req.DefaultChannel;
  }
  if (req.AFKChannel) {
    // Zero means no AFK channel, so it is not looked up.
    if (*req.AFKChannel != 0) {
      auto it = channels_.find(*req.AFKChannel);
      if (it == channels_.end()) co_return std::unexpected(errNotFound("AFK channel"));
      if (!it->second.rec.Permanent) {
        co_return std::unexpected(errInvalid("the AFK channel must be permanent"));
      }
    }
    next.AFKChannel = *req.AFKChannel;
  }
  if (req.AFKAfterSec) {
    if (*req.AFKAfterSec < 0 || *req.AFKAfterSec > kMaxAFKSeconds) {
      co_return std::unexpected(errInvalid("AFK timeout must be 0..86400 seconds"));
    }
    next.AFKAfterSec = *req.AFKAfterSec;
  }
  if (next == settings_) co_return okEmpty();

  if (auto r = st_->SaveServerSettings(dbctx(), next); !r) {
    log_.error("save settings", {{"err", r.error()}});
    co_return std::unexpected(proto::ErrInternal());
  }
  // Must be read before the next line overwrites the settings, as the flag of the old default
  // channel is cleared below.
  const std::uint64_t formerDefault = settings_.DefaultChannel;
  settings_ = next;
  if (next.DefaultChannel != formerDefault) {
    // The former default is looked up with care in case it is not in the table. The new one was
    // found above under the same lock, or the id would not have changed, so at() cannot fail.
    if (auto it = channels_.find(formerDefault); it != channels_.end()) {
      it->second.rec.Default = false;
      broadcastLocked("ch.update", it->second.rec);
    }
    Channel& now = channels_.at(next.DefaultChannel);
    now.rec.Default = true;
    broadcastLocked("ch.update", now.rec);
  }
  broadcastLocked("server.update", serverInfoLocked());
  log_.info("server settings changed", {{"by", s.user.Nick}});
  co_return okEmpty();
}

asio::awaitable<Reply> Core::handleTokenCreate(Session& s, const proto::Envelope& env) {
  proto::TokenCreate req;
  if (auto d = proto::Decode(env, req); !d) co_return std::unexpected(badRequest(d.error().text()));
  // A key for the plain user role is refused, since it would grant nothing.
  if (req.Role != proto::RoleMod && req.Role != proto::RoleAdmin) {
    co_return std::unexpected(errInvalid("tokens can grant mod or admin"));
  }
  std::string uid, by;
  {
    std::lock_guard lock(mu_);
    if (auto e = requireLocked(s, &proto::Permissions::ManageRoles)) co_return std::unexpected(*e);
    uid = s.uid;
    by = s.user.Nick;
  }
  const std::int64_t now = nowMs();
  auto key = co_await blocking([&] { return st_->CreateToken(dbctx(), req.Role, uid, now); });
  if (!key) {
    log_.error("create token", {{"err", key.error()}});
    co_return std::unexpected(proto::ErrInternal());
  }
  // The key itself stays out of the log. It goes to the requester in the reply below.
  log_.info("privilege token created", {{"role", req.Role}, {"by", by}});
  co_return okWith(proto::Token{std::move(*key), req.Role});
}

asio::awaitable<Reply> Core::handleTokenUse(Session& s, const proto::Envelope& env) {
  proto::TokenUse req;
  if (auto d = proto::Decode(env, req); !d) co_return std::unexpected(badRequest(d.error().text()));
  // Decoded strings are valid UTF-8 already (the envelope parser repairs them).
  if (req.Token.empty() || req.Token.size() > kMaxTokenBytes) {
    // An empty or oversized key is answered as not found without asking the store. The limit
    // counts bytes, unlike the limits on texts, which count characters.
    co_return std::unexpected(errNotFound("token"));
  }
  std::lock_guard lock(mu_);
  if (!s.registered) co_return std::unexpected(proto::ErrSessionEnded());
  // The key is consumed and the role set in one transaction; a key never demotes.
  auto used = st_->RedeemToken(dbctx(), req.Token, s.uid);
  if (!used) {
    log_.error("use token", {{"err", used.error()}});
    co_return std::unexpected(proto::ErrInternal());
  }
  // The store call worked but no usable key matched. The message does not tell an unknown key from
  // one that was used before.
  if (!used->Found) {
    co_return std::unexpected(
        proto::Error{std::string(proto::CodeNotFound), "invalid or already used token", 0});
  }
  const std::string role = used->Role;
  ++accessGen_;
  // Brings the new role to every session of this identity, not just to the one that sent the key.
  applyRoleLocked(s.uid, role, s.user.Nick);
  log_.info("privilege token redeemed", {{"uid", s.uid}, {"nick", s.user.Nick}, {"role", role}});
  // Now that an admin exists, the bootstrap key has done its work: its file is dealt with first,
  // then bootstrap keys that are still unused are revoked.
  if (role == proto::RoleAdmin) {
    removeAdminTokenFile(req.Token);
    revokeBootstrapTokens();
  }
  co_return okWith(role);
}

}  // namespace vorlane::hub
