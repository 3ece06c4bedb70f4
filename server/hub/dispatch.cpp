// Request dispatch: the per-user request rate, the flood rule, the table of
// request types and the "ok"/"err" replies.
#include <unordered_map>

#include <fmt/format.h>

#include "hub/core.hpp"

namespace vorlane::hub {

// Takes one decoded envelope from a logged-in session and ends in at most one reply. dispatch
// counts the request, charges the general limiter, then answers typing notices itself, turns away
// a second "hello" and finds the other types in the handler table. The handler's Reply goes out
// through replyOK or replyErr, which both stay silent when the envelope id is 0. The error
// builders fill the records that replyErr sends, and one table of limiter names lets refusals be
// counted by limiter.
proto::Error badRequest(std::string_view text) {
  return proto::Error{std::string(proto::CodeBadRequest), std::string(text), 0};
}

proto::Error errInvalid(std::string_view text) {
  return proto::Error{std::string(proto::CodeInvalid), std::string(text), 0};
}

proto::Error errForbidden(std::string_view text) {
  return proto::Error{std::string(proto::CodeForbidden), std::string(text), 0};
}

proto::Error errNotFound(std::string_view what) {
  return proto::Error{std::string(proto::CodeNotFound), fmt::format("{} not found", what), 0};
}

proto::Error rateLimited(Duration wait) {
  return proto::Error{std::string(proto::CodeRateLimited), "slow down", retryAfterMs(wait)};
}

namespace {

using HandlerFn = asio::awaitable<Reply> (Core::*)(Session&, const proto::Envelope&);

// "hello" and "chat.typing" are absent because dispatch settles them before the lookup. The keys
// view string literals, so they stay valid as long as the table does.
const std::unordered_map<std::string_view, HandlerFn>& handlers() {
  static const std::unordered_map<std::string_view, HandlerFn> table = {
      {"ping", &Core::handlePing},
      {"rtc.answer", &Core::handleRTCAnswer},
      {"rtc.candidate", &Core::handleRTCCandidate},
      {"rtc.restart", &Core::handleRTCRestart},
      {"self.update", &Core::handleSelfUpdate},
      {"whisper.set", &Core::handleWhisperSet},
      {"echo.test", &Core::handleEchoTest},
      {"ch.join", &Core::handleJoin},
      {"ch.create", &Core::handleChannelCreate},
      {"ch.edit", &Core::handleChannelEdit},
      {"ch.delete", &Core::handleChannelDelete},
      {"file.token", &Core::handleFileToken},
      {"poke", &Core::handlePoke},
      {"user.info", &Core::handleUserInfo},
      {"mod.kick", &Core::handleKick},
      {"mod.ban", &Core::handleBan},
      {"mod.unban", &Core::handleUnban},
      {"mod.bans", &Core::handleBanList},
      {"mod.move", &Core::handleMoveUser},
      {"mod.mute", &Core::handleServerMute},
      {"mod.role", &Core::handleSetRole},
      {"server.edit", &Core::handleServerEdit},
      {"token.create", &Core::handleTokenCreate},
      {"token.use", &Core::handleTokenUse},
      {"screen.publish", &Core::handleScreenPublish},
      {"screen.resize", &Core::handleScreenResize},
      {"screen.unpublish", &Core::handleScreenUnpublish},
      {"screen.watch", &Core::handleScreenWatch},
      {"video.up.offer", &Core::handleVideoUpOffer},
      {"video.down.answer", &Core::handleVideoDownAnswer},
      {"chat.send", &Core::handleChatSend},
      {"chat.edit", &Core::handleChatEdit},
      {"chat.delete", &Core::handleChatDelete},
      {"chat.react", &Core::handleChatReact},
      {"chat.history", &Core::handleChatHistory},
  };
  return table;
}

}  // namespace

// Buckets are keyed by user id, so reconnecting does not bring a fresh budget. The monotonic clock
// keeps a wall clock that is set back from freezing the refill.
Allowance Core::allow(const Session& s, KeyedLimiter& limiter) {
  const auto now = mono_();
  const Allowance a = allowAt(*limiter.Get(s.uid, now), now);
  if (!a.allowed) noteLimited(limiter);
  return a;
}

std::span<const std::pair<KeyedLimiter Core::*, std::string_view>> Core::limiters() {
  static const std::pair<KeyedLimiter Core::*, std::string_view> table[] = {
      {&Core::authFails_, "auth_failures"}, {&Core::joins_, "joins"},
      {&Core::relogins_, "relogins"},       {&Core::passGuess_, "channel_password_guesses"},
      {&Core::chanFails_, "channel_password_failures"}, {&Core::passHash_, "channel_password_hashing"},
      {&Core::general_, "requests"},        {&Core::chat_, "chat"},
      {&Core::chatAddr_, "chat_per_address"}, {&Core::poke_, "poke"},
      {&Core::typing_, "typing"},           {&Core::restart_, "rtc_restart"},
      {&Core::selfUpd_, "self_update"},     {&Core::screenPub_, "screen_publish"},
      {&Core::screenNeg_, "screen_negotiation"},
  };
  return table;
}

std::vector<std::string_view> Core::limiterNames() {
  std::vector<std::string_view> names;
  for (const auto& [member, name] : limiters()) names.push_back(name);
  return names;
}

void Core::noteLimited(const KeyedLimiter& limiter) {
  for (const auto& [member, name] : limiters()) {
    // Limiters are told apart by address, so callers must pass the Core member itself, not a copy.
    // One missing from the table counts as "other", as reloginIP_ would.
    if (&(this->*member) == &limiter) return metrics_.limited(name);
  }
  metrics_.limited("other");
}

void Core::replyOK(Session& s, std::uint32_t id, const std::optional<proto::RawJSON>& result) {
  if (id == 0) return;
  if (!result) return s.sendEnv("ok", id);
  // The result is already JSON, so it goes into the envelope as it is.
  auto enc = proto::Marshal(proto::Envelope{"ok", id, *result});
  if (!enc) {
    log_.error("encode envelope", {{"type", "ok"}, {"err", enc.error()}});
    return;
  }
  s.send(std::move(*enc));
}

std::vector<std::string_view> Core::requestTypes() {
  // Added by hand, since typing notices have no table entry.
  std::vector<std::string_view> types{"chat.typing"};
  for (const auto& [type, fn] : handlers()) types.push_back(type);
  return types;
}

void Core::replyErr(Session& s, std::uint32_t id, const proto::Error& err) {
  // Returning here also skips the error counter, so refusals of requests without an id do not show
  // up there.
  if (id == 0) return;
  metrics_.error(err.Code);
  s.sendEnv("err", id, err);
}

asio::awaitable<void> Core::dispatch(Session& s, const proto::Envelope& env) {
  metrics_.request(env.T);
  // Charged before the type is looked at, so unknown types and a repeated "hello" cost a token
  // too.
  const Allowance a = allow(s, general_);
  if (a.allowed) {
    // Strikes count refusals in a row. In the flood test 40 pings pass and the 201st refusal
    // disconnects, while one allowed ping after 200 refusals starts the count again.
    s.strikes = 0;
  } else if (++s.strikes > FloodStrikes) {
    log_.warn("disconnecting flooding client", {{"sid", s.logID.load()}, {"ip", s.ip}});
    s.terminate("disconnect", true, 1008, "rate limit exceeded");
    co_return;
  }
  if (env.T == "chat.typing") {
    if (!a.allowed) {
      replyErr(s, env.ID, rateLimited(a.wait));
      co_return;
    }
    // handleTyping is called without co_await and gives no Reply, so it does not fit HandlerFn.
    handleTyping(s, env);
    replyOK(s, env.ID, std::nullopt);
    co_return;
  }
  if (!a.allowed) {
    replyErr(s, env.ID, rateLimited(a.wait));
    co_return;
  }
  if (env.T == "hello") {
    replyErr(s, env.ID, badRequest("already authenticated"));
    co_return;
  }
  const auto& table = handlers();
  auto it = table.find(env.T);
  if (it == table.end()) {
    // The match is exact, so "CHAT.SEND" ends here. Cutting to 32 characters keeps a long type
    // from being echoed in full.
    replyErr(s, env.ID, badRequest("unknown message type " + truncate(env.T, 32)));
    co_return;
  }
  // s and env are held by reference, so the caller must keep both alive until the handler has
  // finished.
  Reply r = co_await (this->*(it->second))(s, env);
  if (r) {
    replyOK(s, env.ID, *r);
  } else {
    replyErr(s, env.ID, r.error());
  }
}

}  // namespace vorlane::hub
