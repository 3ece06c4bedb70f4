// The login: "server.hello" with a fresh nonce, one "hello" back, then
// authentication, admission, the identity record and registration with the
// welcome snapshot. Store work and password hashing happen outside the hub lock;
// everything other users can see happens under it, with admission and capacity
// checked again there.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "hub/core.hpp"
#include "vorlane/proto/identity.hpp"

namespace vorlane::hub {

namespace {

// Carries a connection from its first frame to a registered session, or refuses it. handshake
// sends the nonce and waits for one frame, authenticate runs the checks that may suspend, and
// finishLoginLocked then changes the shared state in one stretch under mu_. Findings made without
// the lock travel in LoginData, next to the accessGen_ value read before them, so that the last
// step can tell whether they still hold. The remaining functions serve these steps: bans,
// capacity, unread messages, channel passwords, nicknames and the default channel.
constexpr std::size_t kInboxLimit = 50;

proto::Error errCode(std::string_view code, std::string_view msg, std::int64_t retry = 0) {
  return proto::Error{std::string(code), std::string(msg), retry};
}

// Constant-time comparison; texts of different lengths never match.
bool sameSecret(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so unequal lengths must be
  // settled first.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string rfc3339(std::int64_t unixMs) {
  // Whole seconds in UTC: 1999 ms becomes 1970-01-01T00:00:01Z.
  const std::time_t secs = static_cast<std::time_t>(unixMs / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

// Upper-case hex digits are refused, so an id has a single spelling.
bool isFileID(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The uploader must be the user in question, so nobody can wear a file that someone else uploaded.
// A size of exactly MaxAvatarBytes still passes.
bool validAvatar(const store::File& f, std::string_view uid) {
  const bool image = f.Mime == "image/gif" || f.Mime == "image/png" || f.Mime == "image/jpeg" ||
                     f.Mime == "image/webp";
  return image && f.UploaderUID == uid && f.Size <= MaxAvatarBytes && isFileID(f.ID);
}

// Shortens a message to one line of at most 140 code points, plus an ellipsis if something was
// left out. Runs of white space become one space, so "  a \n b " gives "a b".
std::string previewText(std::string_view text) {
  std::string out;
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  std::size_t chars = 0;
  bool blank = false;
  bool cut = false;
  while (i < n) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT_OR_FFFD(p, i, n, c);
    if (u_isUWhiteSpace(c)) {
      // A blank is only remembered here and written once a visible character follows, which drops
      // leading and trailing white space.
      blank = true;
      continue;
    }
    if (blank && !out.empty()) {
      // The pending space would be number 141. Stopping here avoids a space at the limit, and 140
      // characters followed by nothing but blanks never reach this test.
      if (chars == 140) {
        cut = true;
        break;
      }
      out.push_back(' ');
      ++chars;
    }
    blank = false;
    // Checked before the character is added, so a text of exactly 140 characters gets no ellipsis.
    if (chars == 140) {
      cut = true;
      break;
    }
    // The decoder reports ill-formed bytes as U+FFFD. Writing that character instead of copying
    // the source keeps the preview valid UTF-8.
    if (c == 0xFFFD) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    ++chars;
  }
  if (cut) out.append("\xE2\x80\xA6");
  return out;
}

// Joins two lists of unread messages by peer. Counts are added up, so the two lists must cover
// separate message ranges. A peer with count 3 and last id 10, joined with count 2 and last id 14,
// ends with count 5 and the newer entry's text.
std::vector<store::DMSummary> mergeDMSummaries(std::vector<store::DMSummary> base,
                                               const std::vector<store::DMSummary>& added,
                                               std::size_t limit) {
  for (const auto& a : added) {
    auto it = std::find_if(base.begin(), base.end(),
                           [&](const store::DMSummary& b) { return b.PeerUID == a.PeerUID; });
    if (it == base.end()) {
      base.push_back(a);
      continue;
    }
    // Summed first, because taking over the newer entry also overwrites Count.
    const std::int64_t unread = it->Count + a.Count;
    if (a.LastID > it->LastID) *it = a;
    it->Count = unread;
  }
  // Sorting by newest message before the cut means that the peers with the oldest messages are the
  // ones dropped.
  std::stable_sort(base.begin(), base.end(),
                   [](const auto& x, const auto& y) { return x.LastID > y.LastID; });
  if (base.size() > limit) base.resize(limit);
  return base;
}

// Yields true only once the session is registered. The session and the fingerprint are taken by
// value, so they outlive the suspensions.
asio::awaitable<bool> Core::handshake(std::shared_ptr<Session> s, std::string fingerprint) {
  auto nonce = proto::NewNonce();
  if (!nonce) {
    log_.error("login nonce", {{"err", nonce.error()}});
    co_return false;
  }
  std::string name;
  {
    // The name is copied so that mu_ is not held while sending.
    std::lock_guard lock(mu_);
    name = settings_.Name;
  }
  s->sendEnv("server.hello", 0,
             proto::ServerHello{1, opts_.Software, name, *nonce, !opts_.ServerPassword.empty()});

  // Shared with the timer callback, which may still run after this coroutine has gone.
  auto timedOut = std::make_shared<std::atomic<bool>>(false);
  auto timer = timers_->After(opts_.HelloTimeout, [conn = s->conn, timedOut] {
    // Set before the abort, so the read that the abort ends can be told from a peer that hung up.
    timedOut->store(true);
    conn->abort();
  });
  auto m = co_await s->conn->read();
  timer->Stop();
  // A hello that arrives just as the timer fires is refused as well, since its connection has been
  // aborted.
  if (!m || timedOut->load()) {
    const std::string err = timedOut->load() ? "timeout waiting for hello"
                                             : (m ? std::string() : m.error().text());
    refused(s->ip, s->ipKey, "no hello received", {{"err", err}});
    co_return false;
  }
  auto env = m->kind == FrameKind::text ? proto::DecodeEnvelope(m->data)
                                        : Result<proto::Envelope>(fail("binary frame"));
  // Without a decoded envelope there is no id to answer, so the connection is closed with a reason
  // and no "err" reply.
  if (!env) {
    refused(s->ip, s->ipKey, "malformed hello");
    s->terminate("disconnect", true, 1003, "malformed hello");
    co_return false;
  }
  proto::Hello hello;
  std::optional<proto::Error> err;
  if (env->T != "hello") {
    err = badRequest("expected hello");
  } else if (auto d = proto::Decode(*env, hello); !d) {
    err = badRequest("malformed hello");
  } else {
    // The request id goes along because a successful login is answered inside finishLoginLocked,
    // under the lock.
    err = co_await authenticate(s, hello, *nonce, std::move(fingerprint), env->ID);
  }
  // Counts the outcome of any envelope that decoded. Timeouts and malformed frames have returned
  // before this.
  metrics_.login(err ? std::string_view(err->Code) : "ok");
  if (!err) co_return true;
  refused(s->ip, s->ipKey, "login refused",
          {{"code", err->Code},
           {"message", err->Message},
           {"nick", truncate(hello.Nick, 64)},
           {"client", truncate(hello.Client, 64)}});
  // Sent ahead of the close, so the client can match the refusal to its request.
  s->sendEnv("err", env->ID, *err);
  s->terminate("disconnect", true, 1008, err->Code);
  co_return false;
}

// Checks the protocol version, address, identity and server password before the first store
// access, so that cheap refusals stay cheap. The result is empty on success, and by then the
// session is registered and welcomed. hello is a reference into handshake's frame, which waits for
// this coroutine.
asio::awaitable<std::optional<proto::Error>> Core::authenticate(std::shared_ptr<Session> s,
                                                                const proto::Hello& hello,
                                                                std::string nonce,
                                                                std::string fingerprint,
                                                                std::uint32_t helloID) {
  if (hello.Version != 1) {
    co_return errCode(proto::CodeUnsupportedVersion, "server speaks protocol version 1");
  }
  const WallTime now = now_();
  const TimePoint mono = mono_();
  auto authBucket = authFails_.Get(s->ipKey, mono);
  // Only looks at the bucket. A token is taken below for a failed identity check or a wrong server
  // password, so good logins cost nothing, but an address that has used up its tokens must wait
  // even with the right credentials.
  if (authBucket->TokensAt(mono) < 1) {
    noteLimited(authFails_);
    co_return errCode(proto::CodeRateLimited, "slow down", 2000);
  }

  // With BindAuthToCert the hello is verified against the fingerprint passed to handshake,
  // otherwise against the one it carries itself.
  const std::string& fp = opts_.BindAuthToCert ? fingerprint : hello.CertFP;
  auto uid = proto::VerifyHello(hello, nonce, fp);
  if (!uid) {
    authBucket->TakeIfAvailable(mono);
    co_return errCode(proto::CodeAuthFailed, uid.error().text());
  }
  if (!opts_.ServerPassword.empty() && !sameSecret(hello.Password, opts_.ServerPassword)) {
    authBucket->TakeIfAvailable(mono);
    co_return errCode(proto::CodeBadPassword, "wrong server password");
  }
  auto nick = cleanNick(hello.Nick);
  if (!nick) co_return errInvalid(NickRuleMessage);

  std::uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    // Must be read before admission. If it were read afterwards, an access change during the
    // lookup would go unnoticed in finishLoginLocked.
    gen = accessGen_;
  }
  const store::Ctx ctx = dbctx();
  Admitted ad = co_await blocking([&] { return admission(ctx, *uid, s->ip, s->ipKey, now); });
  if (ad.err) co_return ad.err;

  bool online = false;
  {
    std::lock_guard lock(mu_);
    // An early check that spares store and password work when the server is full. It is repeated
    // at the end, since places can fill while this coroutine is suspended.
    if (auto e = capacityLocked(*s, *uid, ad.role)) co_return e;
    for (const auto& [sid, o] : sessions_) online = online || o->uid == *uid;
  }

  auto ident = co_await blocking([&] { return st_->Identity(ctx, *uid); });
  // Not found simply means a first login; other store errors end the attempt.
  if (!ident && !ident.error().is(store::ErrNotFound)) {
    log_.error("load identity", {{"err", ident.error()}});
    co_return proto::ErrInternal();
  }
  const bool known = ident.has_value();

  Allowance a;
  // Identities already known or online draw on the relogin limits, both per user and per address.
  // A new one is charged to its address alone, because a fresh user id would always start with a
  // full bucket.
  if (known || online) {
    TokenBucket* both[] = {relogins_.Get(*uid, mono).get(), reloginIP_.Get(s->ipKey, mono).get()};
    a = allowAll(mono, both);
    if (!a.allowed) noteLimited(relogins_);  // by the user or by the address: counted as one
  } else {
    a = allowAt(*joins_.Get(s->ipKey, mono), mono);
    if (!a.allowed) noteLimited(joins_);
  }
  if (!a.allowed) co_return rateLimited(a.wait);

  LoginData d;
  d.uid = *uid;
  d.nick = *nick;
  d.role = ad.role;
  // Verified here because password hashing is too slow for the lock. A wrong password does not
  // fail the login; the user lands in the default channel instead.
  if (hello.Channel != 0 && !hello.ChannelPassword.empty()) {
    std::string hash;
    {
      std::lock_guard lock(mu_);
      if (auto it = channels_.find(hello.Channel); it != channels_.end()) hash = it->second.pwHash;
    }
    if (!hash.empty()) {
      auto check = co_await checkChannelPassword(s->ipKey, hello.Channel, hash,
                                                 hello.ChannelPassword);
      // Keeps the hash that matched rather than a yes or no, so a channel password changed in the
      // meantime no longer opens the channel.
      if (check.matched) d.verifiedHash = hash;
    }
  }

  // Low disk space turns away only identities without a record; known users still get in.
  if (!known && opts_.DiskLow && opts_.DiskLow()) co_return proto::ErrOutOfStorage();
  const std::int64_t lastSeen = known ? ident->LastSeen : 0;
  // Works from the LastSeen loaded earlier, before TouchIdentity is handed the time of this login.
  d.inbox = co_await blocking([&] { return dmInbox(ctx, *uid, hello.DMSince, lastSeen); });

  const std::int64_t nowUnixMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  auto stored = co_await blocking(
      [&] { return st_->TouchIdentity(ctx, *uid, hello.PubKey, *nick, s->ip, nowUnixMs); });
  if (!stored) {
    log_.error("store identity", {{"err", stored.error()}});
    co_return proto::ErrInternal();
  }
  if (!stored->AvatarID.empty()) {
    auto f = co_await blocking([&] { return st_->File(ctx, stored->AvatarID); });
    // A file that is missing or fails validAvatar leaves the avatar empty and the login goes on.
    if (f && validAvatar(*f, *uid)) {
      d.avatar = f->ID;
    } else if (!f && !f.error().is(store::ErrNotFound)) {
      // A passing store failure says nothing about the file: keep the record.
      log_.warn("load avatar", {{"uid", *uid}, {"err", f.error()}});
      d.avatarNotLoaded = stored->AvatarID;
    }
  }

  // Nothing below suspends, which matters because a mutex must be released by the thread that
  // locked it.
  std::lock_guard lock(mu_);
  co_return finishLoginLocked(*s, hello, helloID, std::move(d), gen, ctx, now);
}

// Needs mu_ held. The refusals come before the first change to shared state, so a refused login
// leaves the older sessions of the same identity alone.
std::optional<proto::Error> Core::finishLoginLocked(Session& s, const proto::Hello& hello,
                                                    std::uint32_t helloID, LoginData d,
                                                    std::uint64_t gen, const store::Ctx& ctx,
                                                    WallTime now) {
  if (closed_) return errCode(proto::CodeInternal, "server is shutting down");
  // The store is queried under the lock only if access changed since gen was read. The role is
  // then taken over again, as it may be the thing that changed.
  if (accessGen_ != gen) {
    Admitted again = admission(ctx, d.uid, s.ip, s.ipKey, now);
    if (again.err) return again.err;
    d.role = again.role;
  }
  if (auto e = capacityLocked(s, d.uid, d.role)) return e;
  if (s.closing()) return badRequest("connection closed during login");
  // Logins of one identity can finish out of order. If the one with seq 8 is registered first, seq
  // 7 gives up here instead of kicking it.
  if (supersededLocked(s, d.uid)) {
    return errCode(proto::CodeReplaced, "a newer login of this identity is connected");
  }
  replaceSessionsLocked(s, d.uid);

  // Session ids wrap from 4294967295 to 1; an id still in use is skipped.
  do {
    if (++nextSID_ == 0) nextSID_ = 1;
  } while (sessions_.contains(nextSID_));
  const std::int64_t nowUnixMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  s.id = nextSID_;
  // An atomic copy of the id, which dispatch logs without taking mu_.
  s.logID.store(s.id);
  s.uid = d.uid;
  s.pubKey = hello.PubKey;
  s.client = truncate(hello.Client, 64);
  s.platform = truncate(hello.Platform, 32);
  // Screen sharing needs both sides: the server has it on and the client announced it.
  s.screen = screenOn() && proto::HasFeature(hello.Features, proto::FeatureScreen);
  // Comes after s.id and s.uid are set, because the lookup describes the session itself by them.
  const std::string nick = uniqueNickLocked(d.nick, s);

  proto::User& u = s.user;
  u = proto::User{};
  u.Session = s.id;
  u.UID = d.uid;
  u.Nick = nick;
  u.Role = d.role;
  u.Muted = hello.Muted;
  u.Deaf = hello.Deaf;
  u.ConnectedAt = nowUnixMs;
  u.AvatarID = d.avatar;
  s.avatarNotLoaded = std::move(d.avatarNotLoaded);
  s.lastActive = now;

  // The fallback for a requested channel that is 0, gone, locked or full; the client gets no error
  // for it.
  u.Channel = settings_.DefaultChannel;
  if (auto it = channels_.find(hello.Channel); hello.Channel != 0 && it != channels_.end()) {
    const Channel& c = it->second;
    // Rank 2 and above, and the owner of a channel that is not permanent, pass both the password
    // and the user limit.
    const bool bypass = proto::Rank(d.role) >= 2 || (!c.rec.Permanent && c.rec.Owner == d.uid);
    const bool gateOpen = c.pwHash.empty() || bypass || d.verifiedHash == c.pwHash;
    // A MaxUsers of 0 means no limit. With a limit of 5 and five users inside, a sixth without
    // bypass stays in the default channel.
    const bool full = c.rec.MaxUsers > 0 &&
                      usersInLocked(c.rec.ID) >= static_cast<std::size_t>(c.rec.MaxUsers) &&
                      !bypass;
    if (gateOpen && !full) u.Channel = c.rec.ID;
  }
  // A nickname altered to make it unique is not reserved, only one granted as asked.
  if (nick == d.nick) updateReservationLocked(reserved_, d.uid, d.role, nick);
  auto [chatSeq, dms] = dmInboxLocked(ctx, d.uid, std::move(d.inbox));

  s.registered = true;
  // Entered before the welcome is built, so the user list sent below includes the newcomer.
  sessions_[s.id] = s.shared_from_this();
  channelEnteredLocked(u.Channel);
  recomputeRoutesLocked();

  proto::Welcome w;
  w.Session = s.id;
  w.UID = d.uid;
  w.Role = d.role;
  w.Server = serverInfoLocked();
  for (const auto& [id, ch] : channels_) w.Channels.push_back(ch.rec);
  for (const auto& [sid, o] : sessions_) w.Users.push_back(o->user);
  w.Perms = permsOf(d.role);
  w.ICEServers = opts_.ICEServers;
  w.Limits.MaxChatLen = 4000;
  w.Limits.MaxUploadBytes = opts_.Files ? opts_.Files->MaxUploadBytes() : 0;
  w.Limits.HistoryDays = opts_.HistoryDays;
  if (s.screen) {
    w.Limits.Screen = proto::ScreenLimits{maxScreenSources(opts_.Screen.MaxSourcesPerUser),
                                          std::max<std::int64_t>(opts_.Screen.MaxKbps, 0)};
    w.Features.emplace_back(proto::FeatureScreen);
    w.Screens = screens_.live();
  }
  if (proto::HasFeature(hello.Features, proto::FeatureChatNonce)) {
    w.Features.emplace_back(proto::FeatureChatNonce);
  }
  w.ChatSeq = chatSeq;
  w.DMs = std::move(dms);
  // Queued while mu_ is still held, so changes that others make under the lock reach the client
  // after this snapshot.
  s.sendEnv("ok", helloID, w);

  if (auto join = proto::Encode("user.join", 0, u)) {
    // Encoded once and shared by the recipients. The newcomer is left out, having just been sent
    // the full user list.
    auto msg = std::make_shared<const std::string>(std::move(*join));
    for (const auto& [sid, o] : sessions_) {
      if (o.get() != &s) o->send(msg);
    }
  }
  log_.info("user joined", {{"sid", s.id},
                            {"uid", d.uid},
                            {"nick", nick},
                            {"ip", s.ip},
                            {"client", s.client},
                            {"role", d.role}});
  return std::nullopt;
}

// Loads the role and looks for a ban; the role is filled in only when the user may enter. It is
// called both with and without mu_ held, so it must not lock mu_ itself.
Core::Admitted Core::admission(const store::Ctx& ctx, const std::string& uid,
                               const std::string& ip, const std::string& key, WallTime now) {
  auto role = st_->Role(ctx, uid);
  if (!role) {
    log_.error("load role", {{"err", role.error()}});
    return {"", proto::Error{std::string(proto::CodeInternal), "", 0}};
  }
  std::vector<std::string> keys;
  // Address bans do not touch rank 2 and above, but a ban on the user id still does, as that is
  // passed separately.
  if (proto::Rank(*role) < 2) {
    keys.push_back(ip);
    if (key != ip) keys.push_back(key);
  }
  const std::int64_t nowUnixMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  auto ban = st_->FindBan(ctx, uid, keys, nowUnixMs);
  if (!ban) {
    // Finding no ban is the way in. A failed lookup refuses the login rather than letting a banned
    // user through.
    if (ban.error().is(store::ErrNotFound)) return {*role, std::nullopt};
    log_.error("ban lookup", {{"err", ban.error()}});
    return {"", proto::Error{std::string(proto::CodeInternal), "", 0}};
  }
  std::string msg = "you are banned";
  if (!ban->Reason.empty()) msg += ": " + ban->Reason;
  if (ban->Expires != 0) msg += " (until " + rfc3339(ban->Expires) + ")";
  return {"", errCode(proto::CodeBanned, msg)};
}

// Sessions of the same identity are not counted, because this login replaces them and needs no
// extra place.
std::optional<proto::Error> Core::capacityLocked(const Session& s, std::string_view uid,
                                                 std::string_view role) const {
  int others = 0;
  int sameKey = 0;
  for (const auto& [sid, o] : sessions_) {
    if (o->uid == uid) continue;
    ++others;
    if (o->ipKey == s.ipKey) ++sameKey;
  }
  // This limit holds for any role, while MaxUsers below exempts rank 2 and above. With MaxUsers at
  // 10, nine others leave room and ten do not.
  if (others >= MaxOthersOnline) return errCode(proto::CodeServerFull, "server is full");
  if (others >= settings_.MaxUsers && proto::Rank(role) < 2) {
    return errCode(proto::CodeServerFull, "server is full");
  }
  if (sameKey >= opts_.MaxConnsPerIP) {
    return errCode(proto::CodeServerFull, "too many connections from your address");
  }
  return std::nullopt;
}

bool Core::supersededLocked(const Session& s, std::string_view uid) const {
  for (const auto& [sid, o] : sessions_) {
    if (o.get() != &s && o->uid == uid && o->seq > s.seq) return true;
  }
  return false;
}

void Core::replaceSessionsLocked(Session& s, std::string_view uid) {
  // Walks the sorted list instead of sessions_, so detaching a session does not disturb the loop.
  for (const auto& o : sortedSessionsLocked()) {
    if (o.get() == &s || o->uid != uid) continue;
    // The notice has to precede terminate, so the old client learns why it was dropped.
    o->sendEnv("kicked", 0, proto::Kicked{"replaced", "", "this identity logged in again", 0});
    detachLocked(*o, o->id, "replaced", 0, "");
    o->terminate("replaced", true, 1008, "replaced");
    log_.info("session replaced by a new login of the same identity",
              {{"sid", o->id}, {"nick", o->user.Nick}, {"ip", o->ip}, {"new_ip", s.ip}});
  }
}

// The part of the unread list gathered without the lock, up to the last message id seen here. A
// store failure costs the user this list, not the login.
Core::Inbox Core::dmInbox(const store::Ctx& ctx, const std::string& uid, std::uint64_t dmSince,
                          std::int64_t lastSeen) {
  Inbox in;
  auto last = st_->LastMessageID(ctx);
  if (!last) {
    log_.warn("load chat sequence", {{"err", last.error()}});
    return in;
  }
  in.lastID = *last;
  // An id beyond the newest message cannot belong to this history. With the last id at 100, a
  // dmSince of 250 becomes 0 and lastSeen decides.
  if (dmSince > in.lastID) dmSince = 0;
  in.ok = true;
  // With neither value there is no starting point, so asked stays false and dmInboxLocked returns
  // no summaries.
  if (dmSince != 0 || lastSeen != 0) {
    in.asked = true;
    auto sums = st_->DMSummaries(ctx, uid, dmSince, lastSeen, in.lastID,
                                 static_cast<std::int64_t>(kInboxLimit));
    if (!sums) {
      log_.warn("load unread direct messages", {{"uid", uid}, {"err", sums.error()}});
      in.ok = false;
      return in;
    }
    in.summaries = std::move(*sums);
  }
  return in;
}

// Completes the list under mu_ with what was stored since dmInbox ran. If that ended at id 100 and
// the last id is now 103, only that gap is queried, which keeps the work under the lock short and
// counts no message twice.
std::pair<std::uint64_t, std::vector<proto::DMSummary>> Core::dmInboxLocked(
    const store::Ctx& ctx, const std::string& uid, Inbox in) {
  auto last = st_->LastMessageID(ctx);
  if (!last) {
    log_.warn("load chat sequence", {{"err", last.error()}});
    return {in.lastID, {}};
  }
  if (!in.ok || !in.asked) return {*last, {}};
  if (in.lastID < *last) {
    auto more = st_->DMSummaries(ctx, uid, in.lastID, 0, *last,
                                 static_cast<std::int64_t>(kInboxLimit));
    if (!more) {
      log_.warn("load unread direct messages", {{"uid", uid}, {"err", more.error()}});
    } else {
      in.summaries = mergeDMSummaries(std::move(in.summaries), *more, kInboxLimit);
    }
  }
  std::vector<proto::DMSummary> out;
  out.reserve(in.summaries.size());
  for (const auto& sum : in.summaries) {
    out.push_back(proto::DMSummary{sum.PeerUID, sum.PeerNick, sum.Count, sum.LastID, sum.LastTS,
                                   previewText(sum.LastText)});
  }
  return {*last, std::move(out)};
}

// A result without a match carries a wait if a limit refused the attempt, and zero if the password
// was wrong. The arguments are copies because verify suspends.
asio::awaitable<Core::ChannelCheck> Core::checkChannelPassword(std::string key,
                                                               std::uint64_t channel,
                                                               std::string hash,
                                                               std::string password) {
  // A password already verified against this hash costs no token and no hashing.
  if (pw_->cached(hash, password)) co_return ChannelCheck{true, Duration{0}};
  const TimePoint now = mono_();
  auto fails = chanFails_.Get(std::to_string(channel), now);
  // Keyed by channel, so guesses from many addresses share one budget. It is only looked at here
  // and charged after a wrong password.
  if (fails->TokensAt(now) < 1) {
    noteLimited(chanFails_);
    co_return ChannelCheck{false, std::chrono::seconds(1)};
  }
  // Charged per address for each attempt that gets this far, right or wrong, as each one leads to
  // a hash.
  const Allowance a = allowAt(*passGuess_.Get(key, now), now);
  if (!a.allowed) {
    noteLimited(passGuess_);
    co_return ChannelCheck{false, a.wait};
  }
  if (!co_await pw_->verify(std::move(hash), std::move(password))) {
    // Reads the clock again, since hashing may have taken noticeable time.
    fails->TakeIfAvailable(mono_());
    co_return ChannelCheck{false, Duration{0}};
  }
  co_return ChannelCheck{true, Duration{0}};
}

// Makes sure the configured default channel exists: it picks a channel without a parent, or
// creates "Lobby" if there is none, and saves the choice.
Result<void> Core::ensureDefaultChannel() {
  if (!channels_.contains(settings_.DefaultChannel)) {
    const auto ctx = store::Ctx::Background();
    std::uint64_t chosen = 0;
    for (const auto& [id, ch] : channels_) {
      if (ch.rec.Parent == 0) {
        chosen = id;
        break;
      }
    }
    if (chosen == 0) {
      auto id = st_->NextChannelID(ctx);
      if (!id) return fail(id.error().wrap("hub"));
      Channel lobby;
      lobby.rec.ID = *id;
      lobby.rec.Name = "Lobby";
      lobby.rec.Permanent = true;
      lobby.rec.Codec = {DefaultBitrate, false};
      lobby.createdAt = nowMs();
      // Stored before it joins channels_, so a failed insert leaves no channel that exists in
      // memory alone.
      if (auto r = st_->InsertChannel(ctx, storeChannel(lobby)); !r) {
        return fail(r.error().wrap("hub"));
      }
      channels_.emplace(*id, std::move(lobby));
      chosen = *id;
    }
    settings_.DefaultChannel = chosen;
    if (auto r = st_->SaveServerSettings(ctx, settings_); !r) return fail(r.error().wrap("hub"));
    log_.warn("default channel repaired",
              {{"channel", chosen}, {"name", channels_.at(chosen).rec.Name}});
  }
  // Runs even when nothing was repaired, because the flag follows from the setting and must be set
  // on one channel only.
  for (auto& [id, ch] : channels_) ch.rec.Default = id == settings_.DefaultChannel;
  return {};
}

void Core::removeAdminTokenFile(std::string_view key) {
  // An empty key must stop here: it would be found in any text, and the file would be deleted.
  if (opts_.AdminTokenFile.empty() || key.empty()) return;
  std::ifstream in(opts_.AdminTokenFile);
  if (!in) return;
  std::stringstream buf;
  buf << in.rdbuf();
  // The file goes only if it holds the redeemed key, so using some other token leaves it in place.
  if (buf.str().find(key) == std::string::npos) return;
  std::error_code ec;
  if (!std::filesystem::remove(opts_.AdminTokenFile, ec) || ec) return;
  log_.info("bootstrap admin token redeemed; token file removed",
            {{"file", opts_.AdminTokenFile}});
}

std::vector<OnlineNick> Core::onlineNicksLocked() const {
  std::vector<OnlineNick> out;
  out.reserve(sessions_.size());
  for (const auto& [sid, o] : sessions_) out.push_back(OnlineNick{sid, o->uid, o->user.Nick});
  return out;
}

std::string Core::uniqueNickLocked(std::string_view nick, const Session& s) const {
  const auto online = onlineNicksLocked();
  const OnlineNick self{s.id, s.uid, s.user.Nick};
  // The hub:: prefix is needed, as the member of the same name hides the free function.
  return hub::uniqueNickLocked(nick, self, online, reserved_);
}

bool Core::nickTakenLocked(std::string_view nick, const Session* s) const {
  const auto online = onlineNicksLocked();
  // Without a session there is no own entry to pass along, so the nickname is checked for nobody
  // in particular.
  if (s == nullptr) return hub::nickTakenLocked(nick, nullptr, online, reserved_);
  const OnlineNick self{s->id, s->uid, s->user.Nick};
  return hub::nickTakenLocked(nick, &self, online, reserved_);
}

}  // namespace vorlane::hub
