/*
 * Applies the chat rules to plain data: resolving targets, choosing receivers, checking text and
 * emoji, editing reactions, finding mentions and remembering nonces. UTF-8 is decoded through ICU,
 * so character rules work on code points while offsets and returned lengths stay in bytes. Targets
 * become conversations in convFor, and planDelivery uses reaches to pick sessions and group them
 * by view. ChatNonces is the one part with state of its own: add stores entries and drops old
 * ones, and gap_ records drops that could turn a later miss into a wrong answer.
 */
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include <fmt/format.h>

#include "hub/chat.hpp"
#include "hub/errors.hpp"
#include "hub/validate.hpp"

namespace vorlane::hub {
namespace {

const std::uint8_t* bytes(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// The character starting at byte i of s (U+FFFD for an invalid sequence); i moves
// past it.
UChar32 nextChar(std::string_view s, std::size_t& i) {
  // The index must be below s.size() on entry, because the macro reads a byte before it checks
  // anything; the callers test this first.
  auto at = static_cast<std::int32_t>(i);
  UChar32 c;
  U8_NEXT_OR_FFFD(bytes(s), at, static_cast<std::int32_t>(s.size()), c);
  i = static_cast<std::size_t>(at);
  return c;
}

// The character that ends right before byte i of s.
UChar32 prevChar(std::string_view s, std::size_t i) {
  // Needs i > 0. The macro moves its index backwards, so it works on a local copy and the caller's
  // position stays put.
  auto at = static_cast<std::int32_t>(i);
  UChar32 c;
  U8_PREV_OR_FFFD(bytes(s), 0, at, c);
  return c;
}

bool isControl(UChar32 c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Both directions are compared because some pairs agree in just one: final and normal sigma share
// an upper case but not a lower case, while the Kelvin sign and "k" share a lower case but not an
// upper case.
bool sameLetter(UChar32 a, UChar32 b) {
  return a == b || u_tolower(a) == u_tolower(b) || u_toupper(a) == u_toupper(b);
}

}  // namespace

// --- conversations ---

bool validUID(std::string_view uid) {
  return uid.size() == 22 && std::all_of(uid.begin(), uid.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
         });
}

std::expected<store::Conversation, proto::Error> convFor(std::string_view self,
                                                        const proto::ChatTarget& target) {
  // A server target's ID and UID are ignored, not rejected.
  if (target.Kind == "server") return store::ServerConv();
  if (target.Kind == "channel") {
    if (target.ID == 0) return std::unexpected(errInvalid("channel target needs an id"));
    return store::ChannelConv(target.ID);
  }
  if (target.Kind == "dm") {
    if (!validUID(target.UID)) return std::unexpected(errInvalid("dm target needs a valid uid"));
    if (target.UID == self) return std::unexpected(errInvalid("you cannot message yourself"));
    return store::DMConv(self, target.UID);
  }
  return std::unexpected(errInvalid("unknown target kind"));
}

proto::ChatTarget targetFor(const store::Conversation& conv, std::string_view viewer) {
  const store::ChatTarget t = conv.TargetFor(viewer);
  return proto::ChatTarget{t.Kind, t.ID, t.UID};
}

// The viewer affects Target alone; the other fields are the same for everybody, which is why
// server and channel receivers can share one view.
proto::ChatMessage chatProto(const store::Message& m, std::string_view viewer) {
  proto::ChatMessage p;
  p.ID = m.ID;
  p.Target = targetFor(m.Conv, viewer);
  p.FromUID = m.FromUID;
  p.FromNick = m.FromNick;
  p.Text = m.Text;
  p.TS = m.TS;
  p.EditedTS = m.EditedTS;
  p.Deleted = m.Deleted;
  p.ReplyTo = m.ReplyTo;
  p.Attachments.reserve(m.Attachments.size());
  for (const auto& a : m.Attachments) {
    // The values are matched by position, so their order has to follow the field order of
    // proto::Attachment.
    p.Attachments.push_back(proto::Attachment{a.ID, a.Name, a.Size, a.Mime, a.Width, a.Height});
  }
  p.Reactions = m.Reactions;
  p.Mentions = m.Mentions;
  return p;
}

bool reaches(const store::Conversation& conv, const ChatMember& m) {
  if (conv.Kind == "server") return true;
  if (conv.Kind == "channel") return m.channel == conv.ChannelID;
  if (conv.Kind == "dm") return m.uid == conv.A || m.uid == conv.B;
  return false;
}

// The viewers are string_views taken from members, so the uid storage behind members must outlive
// the plan.
ChatDelivery planDelivery(const store::Conversation& conv, std::span<const ChatMember> members,
                          std::optional<std::uint32_t> also, std::optional<std::uint32_t> except) {
  const bool perUser = conv.Kind == "dm";
  ChatDelivery d;
  for (const ChatMember& m : members) {
    // Tested before the audience rule, so a session given as both `also` and `except` is left out.
    if (except && m.sid == *except) continue;
    if (!reaches(conv, m) && !(also && m.sid == *also)) continue;
    std::size_t view = 0;
    if (perUser) {
      view = static_cast<std::size_t>(std::find(d.viewers.begin(), d.viewers.end(), m.uid) -
                                      d.viewers.begin());
    }
    // A uid not found yields an index equal to the size, so it is appended at exactly that index.
    // With shared views the index stays 0 and the first receiver supplies the sole viewer. For a
    // dm with sessions of a, a and b the views are 0, 0 and 1.
    if (view == d.viewers.size()) d.viewers.push_back(m.uid);
    d.receivers.push_back({m.sid, view});
  }
  return d;
}

// --- texts ---

std::optional<proto::Error> checkChatText(std::string_view text, bool hasAttachments) {
  if (!cleanMultiline(text, MaxChatChars)) {
    return errInvalid(fmt::format("message must be at most {} characters", MaxChatChars));
  }
  if (hasAttachments) return std::nullopt;
  for (std::size_t i = 0; i < text.size();) {
    // One character that is not white space is enough to accept the text; an empty text never
    // enters the loop and is refused below.
    if (u_isUWhiteSpace(nextChar(text, i)) == 0) return std::nullopt;
  }
  return errInvalid("message is empty");
}

bool validEmoji(std::string_view emoji) {
  if (emoji.empty() || emoji.size() > MaxEmojiBytes) return false;
  const auto n = static_cast<std::int32_t>(emoji.size());
  for (std::int32_t i = 0; i < n;) {
    UChar32 c;
    // Unlike the FFFD variant, this macro gives a negative value for an ill-formed sequence, so
    // bad bytes are told apart from a real U+FFFD. Nothing requires an actual emoji: "+1" passes.
    U8_NEXT(bytes(emoji), i, n, c);
    if (c < 0 || isControl(c) || u_isUWhiteSpace(c) != 0) return false;
  }
  return true;
}

// --- changes of a stored message ---

Reacted react(store::Message& m, std::string_view uid, std::string_view emoji, bool on) {
  auto it = m.Reactions.find(std::string(emoji));
  const bool present =
      it != m.Reactions.end() && std::find(it->second.begin(), it->second.end(), uid) != it->second.end();
  // Past this line a removal implies the uid is present, so the iterator is valid in the branch
  // below.
  if (on == present) return Reacted::Unchanged;
  if (!on) {
    std::erase(it->second, uid);
    // An emptied emoji must go, since it would still count towards MaxReactionKinds.
    if (it->second.empty()) m.Reactions.erase(it);
    return Reacted::Changed;
  }
  if (it == m.Reactions.end()) {
    // Checked before inserting, so a refusal leaves the message unchanged. Emoji already on the
    // message skip this limit.
    if (m.Reactions.size() >= MaxReactionKinds) return Reacted::TooManyKinds;
    it = m.Reactions.emplace(std::string(emoji), std::vector<std::string>{}).first;
  }
  it->second.emplace_back(uid);
  return Reacted::Changed;
}

void tombstone(store::Message& m) {
  m.Deleted = true;
  m.Text.clear();
  m.Attachments.clear();
  m.Reactions.clear();
  m.Mentions.clear();
}

// --- mentions ---

bool isWordRune(char32_t c) {
  const auto ch = static_cast<UChar32>(c);
  return c == U'_' || (U_GET_GC_MASK(ch) & U_GC_L_MASK) != 0 || u_charType(ch) == U_DECIMAL_DIGIT_NUMBER;
}

// The two offsets advance separately because equal letters can differ in byte length: the Kelvin
// sign takes three bytes, "k" one. The result counts bytes of rest, so the caller can add it to a
// text offset.
std::size_t prefixFold(std::string_view rest, std::string_view nick) {
  if (nick.empty()) return 0;
  std::size_t i = 0;
  std::size_t j = 0;
  while (j < nick.size()) {
    if (i >= rest.size()) return 0;
    if (!sameLetter(nextChar(rest, i), nextChar(nick, j))) return 0;
  }
  return i;
}

std::vector<std::string> resolveMentions(std::string_view text,
                                         std::span<const MentionUser> candidates) {
  std::vector<std::string> out;
  auto mention = [&](std::string_view uid) {
    if (std::find(out.begin(), out.end(), uid) == out.end()) out.emplace_back(uid);
  };
  std::size_t from = 0;
  while (from < text.size()) {
    const std::size_t at = text.find('@', from);
    if (at == std::string_view::npos) break;
    const std::size_t after = at + 1;
    // Moving on before any check guarantees progress on each `continue`. In "@@bob" the first at
    // sign matches nothing and the search resumes at the second.
    from = after;
    if (at > 0 && isWordRune(static_cast<char32_t>(prevChar(text, at)))) continue;

    if (after < text.size() && text[after] == '"') {
      const std::size_t close = text.find('"', after + 1);
      // An unclosed or overlong quote skips just the at sign, so later at signs are still
      // examined. The length excludes both quotes: 256 bytes pass, 257 do not.
      if (close == std::string_view::npos || close - after - 1 > MaxQuotedMentionBytes) continue;
      const std::string_view quoted = text.substr(after + 1, close - after - 1);
      for (const MentionUser& c : candidates) {
        // There is no early exit: candidates whose nicks fold to the same text are all mentioned,
        // whereas the bare form picks one winner.
        if (equalFold(c.nick, quoted)) mention(c.uid);
      }
      from = close + 1;
      continue;
    }

    const std::string_view rest = text.substr(after);
    std::size_t best = 0;
    const MentionUser* winner = nullptr;
    for (const MentionUser& c : candidates) {
      const std::size_t n = prefixFold(rest, c.nick);
      // Also drops candidates that did not match (n is 0); on equal lengths the earlier candidate
      // wins.
      if (n <= best) continue;
      std::size_t next = n;
      // Rejected before it can become the best match. In "@BOBBY!" Bob is followed by "B" and
      // drops out, while Bobby is followed by "!" and wins; in "@Bobbyx" both drop out.
      if (n < rest.size() && isWordRune(static_cast<char32_t>(nextChar(rest, next)))) continue;
      best = n;
      winner = &c;
    }
    if (winner == nullptr) continue;
    mention(winner->uid);
    from = after + best;
  }
  return out;
}

// --- recently used nonces ---

std::optional<std::uint64_t> ChatNonces::lookup(std::string_view uid, std::string_view nonce,
                                                TimePoint now) const {
  auto it = m_.find(std::string(uid));
  if (it == m_.end()) return std::nullopt;
  for (const Entry& e : it->second.e) {
    // The age test is needed because expired entries can linger until overwritten or swept. An
    // entry exactly 10 minutes old no longer matches, in line with complete().
    if (e.nonce == nonce && now - e.at < Window) return e.id;
  }
  return std::nullopt;
}

void ChatNonces::add(std::string_view uid, std::string_view nonce, std::uint64_t id, TimePoint now) {
  sweep(now);
  auto it = m_.find(std::string(uid));
  if (it == m_.end()) {
    // Eviction comes before the insertion: a new ring still has a default `last` and could itself
    // be picked as the longest idle.
    if (m_.size() >= Senders) evictOldest(now);
    it = m_.emplace(std::string(uid), Ring{}).first;
    it->second.e.reserve(8);
  }
  Ring& r = it->second;
  Entry fresh{std::string(nonce), id, now};
  if (r.e.size() < PerSender) {
    r.e.push_back(std::move(fresh));
  } else {
    // While the ring fills, next stays 0, the oldest slot. With n0 to n127 stored, n128 replaces
    // n0 and next becomes 1, pointing at n1.
    Entry& old = r.e[r.next];
    // The gap is set to the lost entry's own time, not to now, because that entry could have
    // matched only until its own window ended. Losing one from t0 at t0 + 200 s makes misses final
    // again at t0 + 10 min.
    if (now - old.at < Window) forgot(old.at);
    old = std::move(fresh);
    r.next = (r.next + 1) % PerSender;
  }
  r.last = now;
}

void ChatNonces::sweep(TimePoint now) {
  if (now - swept_ < SweepEvery) return;
  swept_ = now;
  // `last` is the time of the sender's latest add, so once it is a full window old the whole ring
  // has expired and no gap needs recording.
  std::erase_if(m_, [&](const auto& kv) { return now - kv.second.last >= Window; });
}

void ChatNonces::evictOldest(TimePoint now) {
  auto oldest = std::min_element(m_.begin(), m_.end(), [](const auto& a, const auto& b) {
    return a.second.last < b.second.last;
  });
  if (oldest == m_.end()) return;
  // The newest time in the ring is recorded, which covers its older entries too.
  if (now - oldest->second.last < Window) forgot(oldest->second.last);
  m_.erase(oldest);
}

}  // namespace vorlane::hub
