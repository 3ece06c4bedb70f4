// "self.update": a client changes its own nickname, mute and deaf state, away
// state, status text and avatar.
#include <fmt/format.h>

#include "hub/core.hpp"

namespace vorlane::hub {

namespace {
constexpr std::size_t kMaxAwayChars = 128;
constexpr std::size_t kMaxStatusChars = 128;
}  // namespace

// Checks every field and does the store lookup before taking mu_, then applies all changes to a
// copy and commits it in one step, so a refused request changes none of the user's fields. Absent
// fields keep their values. The lock is never held across a co_await.
asio::awaitable<Reply> Core::handleSelfUpdate(Session& s, const proto::Envelope& env) {
  proto::SelfUpdate req;
  if (auto d = proto::Decode(env, req); !d) co_return std::unexpected(badRequest(d.error().text()));
  std::optional<std::string> nick, awayMsg, status;
  if (req.Nick) {
    nick = cleanNick(*req.Nick);
    if (!nick) co_return std::unexpected(errInvalid(NickRuleMessage));
  }
  if (req.AwayMessage) {
    awayMsg = cleanLine(*req.AwayMessage, kMaxAwayChars);
    if (!awayMsg) {
      co_return std::unexpected(
          errInvalid(fmt::format("away message must be at most {} characters", kMaxAwayChars)));
    }
  }
  if (req.Status) {
    status = cleanLine(*req.Status, kMaxStatusChars);
    if (!status) {
      co_return std::unexpected(
          errInvalid(fmt::format("status must be at most {} characters", kMaxStatusChars)));
    }
  }
  // Placed after the text checks, so malformed text is refused without touching the allowance, and
  // before the avatar lookup, so that store access is rate limited.
  if (const Allowance a = allow(s, selfUpd_); !a.allowed) co_return std::unexpected(rateLimited(a.wait));
  // An empty id skips the lookup and is stored as it is, which leaves the user without an avatar.
  if (req.AvatarID && !req.AvatarID->empty()) {
    if (!isFileID(*req.AvatarID)) co_return std::unexpected(errNotFound("avatar file"));
    auto f = co_await blocking([&] { return st_->File(dbctx(), *req.AvatarID); });
    if (!f) {
      if (f.error().is(store::ErrNotFound)) co_return std::unexpected(errNotFound("avatar file"));
      log_.error("load file", {{"err", f.error()}});
      co_return std::unexpected(proto::ErrInternal());
    }
    if (!validAvatar(*f, s.uid)) {
      co_return std::unexpected(errInvalid("avatar must be an own uploaded image of at most 1 MiB"));
    }
  }

  proto::User next;
  bool nickChanged = false, avatarChanged = false, voiceChanged = false;
  std::string recordedAvatar;
  {
    std::lock_guard lock(mu_);
    // The session may have ended while the lookup was suspended. The copy is taken only now, under
    // the lock, so changes made in the meantime are not overwritten.
    if (!s.registered) co_return std::unexpected(proto::ErrSessionEnded());
    next = s.user;
    if (nick && *nick != s.user.Nick) {
      // Must share one lock with the assignment to s.user below, or two sessions could both find
      // the same nickname free and take it.
      if (nickTakenLocked(*nick, &s)) {
        co_return std::unexpected(
            proto::Error{std::string(proto::CodeNickInUse), "nickname already in use", 0});
      }
      next.Nick = *nick;
    }
    if (req.Muted) next.Muted = *req.Muted;
    if (req.Deaf) next.Deaf = *req.Deaf;
    if (req.Away) {
      next.Away = *req.Away;
      if (!*req.Away) next.AwayMessage.clear();
    }
    if (awayMsg) next.AwayMessage = *awayMsg;
    if (status) next.Status = *status;
    if (req.AvatarID) {
      next.AvatarID = *req.AvatarID;
      s.avatarNotLoaded.reset();  // an explicit choice replaces the stored avatar
    }
    // A request that changes nothing still succeeds, but causes no broadcast and no store write.
    if (next == s.user) co_return okEmpty();

    nickChanged = next.Nick != s.user.Nick;
    avatarChanged = next.AvatarID != s.user.AvatarID;
    voiceChanged = next.Muted != s.user.Muted || next.Deaf != s.user.Deaf;
    if (nickChanged) updateReservationLocked(reserved_, s.uid, next.Role, next.Nick);
    s.user = next;
    // While avatarNotLoaded is set, its id is what gets recorded. A change of nickname alone thus
    // keeps the stored avatar instead of replacing it with the one this session shows.
    recordedAvatar = s.avatarNotLoaded.value_or(next.AvatarID);
    broadcastLocked("user.update", next);
    if (voiceChanged) recomputeRoutesLocked();
  }
  // The identity's nickname and avatar are remembered for the next login; a
  // failure here leaves the change in effect for this session.
  if (nickChanged || avatarChanged) {
    const std::int64_t now = nowMs();
    auto r = co_await blocking(
        [&] { return st_->UpdateIdentity(dbctx(), s.uid, next.Nick, recordedAvatar, now); });
    if (!r) log_.warn("update identity", {{"err", r.error()}});
  }
  co_return okEmpty();
}

}  // namespace vorlane::hub
