// Chat rules that stand on their own: conversations and who may see them, the
// text, emoji and reaction rules, mentions, the index of recent message nonces
// that makes a resend return the stored message, and the plan of one delivery
// (which session gets which encoded view). The handlers in chat.cpp apply them to
// the hub's state under the hub lock; here they take plain data, so they need
// neither the hub nor Asio.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hub/limiter.hpp"
#include "store/records.hpp"
#include "vorlane/proto/proto.hpp"
#include "vorlane/proto/records.hpp"

namespace vorlane::hub {

inline constexpr std::size_t MaxChatChars = 4000;
inline constexpr std::size_t MaxAttachments = 10;
inline constexpr std::size_t MaxEmojiBytes = 32;
inline constexpr std::size_t MaxReactionKinds = 20;  // different emoji per message
inline constexpr std::int64_t DefaultHistoryPage = 50;
inline constexpr std::int64_t MaxHistoryPage = 200;
inline constexpr std::size_t MaxQuotedMentionBytes = 256;

// --- conversations ---

// 22 characters of A-Z, a-z, 0-9, "_" and "-".
bool validUID(std::string_view uid);

// The conversation a client names with a target; self is the sender's uid.
std::expected<store::Conversation, proto::Error> convFor(std::string_view self,
                                                        const proto::ChatTarget& target);

// The target in the shape clients name it, for a conversation seen by viewer.
proto::ChatTarget targetFor(const store::Conversation& conv, std::string_view viewer);

// The wire record of a stored message as viewer sees it (no session, no nonce). It
// shares no storage with the message.
proto::ChatMessage chatProto(const store::Message& m, std::string_view viewer);

// What the audience rule sees of one logged-in session.
struct ChatMember {
  std::uint32_t sid = 0;
  std::string_view uid;
  std::uint64_t channel = 0;
};

// Whether a session is reached by a conversation: everybody for the server, the
// sessions in the channel, both parties' sessions of a direct conversation.
bool reaches(const store::Conversation& conv, const ChatMember& m);

// One fan-out: the distinct views of the message and which session gets which.
// Server and channel events share one view; a direct conversation has one view per
// receiving uid, since each sees the other party as the target.
struct ChatDelivery {
  std::vector<std::string_view> viewers;  // the uid each view is made for
  struct Receiver {
    std::uint32_t sid = 0;
    std::size_t view = 0;  // index into viewers
  };
  std::vector<Receiver> receivers;
};

// The audience of conv among members (in their order): those it reaches, plus the
// session `also` even when the rule leaves it out, minus the session `except`.
ChatDelivery planDelivery(const store::Conversation& conv, std::span<const ChatMember> members,
                          std::optional<std::uint32_t> also, std::optional<std::uint32_t> except);

// --- texts ---

// A message text: at most 4000 characters, tab, line feed and carriage return the
// only control characters, and not blank unless attachments come with it. Kept as
// sent (not trimmed).
std::optional<proto::Error> checkChatText(std::string_view text, bool hasAttachments);

// 1..32 bytes of valid UTF-8 without white space or control characters.
bool validEmoji(std::string_view emoji);

// --- changes of a stored message ---

enum class Reacted { Unchanged, Changed, TooManyKinds };

// Adds (on) or removes uid's reaction with emoji. Adding twice or removing what is
// not there changes nothing; a 21st different emoji is refused.
Reacted react(store::Message& m, std::string_view uid, std::string_view emoji, bool on);

// Makes a deleted message of m: text, attachments, reactions and mentions go; id,
// conversation, author, times, reply link and nonce stay.
void tombstone(store::Message& m);

// --- mentions ---

// A Unicode letter, a decimal digit or "_".
bool isWordRune(char32_t c);

// How many bytes at the start of rest spell nick, character by character equal as
// is, lower-cased or upper-cased; 0 when nick is empty or not spelled in full.
std::size_t prefixFold(std::string_view rest, std::string_view nick);

struct MentionUser {
  std::string_view nick;
  std::string_view uid;
};

// The uids mentioned in text, each once, in order of first mention: "@nick" (the
// longest nick that the text spells, not followed by a word character) or
// "@\"nick with spaces\"" (case-folded equality); an at sign right after a word
// character mentions nobody.
std::vector<std::string> resolveMentions(std::string_view text,
                                         std::span<const MentionUser> candidates);

// --- recently used nonces ---

// The nonces each sender used in the last 10 minutes, bounded: 128 per sender in
// a ring, 4096 senders (the one idle longest goes first). Whenever an entry that
// could still match is dropped, the index remembers it is no longer complete, and
// a miss then has to be confirmed by the store.
class ChatNonces {
 public:
  static constexpr std::chrono::minutes Window{10};
  static constexpr std::chrono::seconds SweepEvery{60};
  static constexpr std::size_t PerSender = 128;
  static constexpr std::size_t Senders = 4096;

  // Messages of an earlier run may carry nonces still inside the window, and the
  // index starts empty: until a window has passed since start, a miss is
  // confirmed by the store.
  explicit ChatNonces(TimePoint start) : swept_(start), gap_(start) {}

  // The message stored with this nonce in the window, if remembered.
  std::optional<std::uint64_t> lookup(std::string_view uid, std::string_view nonce,
                                      TimePoint now) const;
  void add(std::string_view uid, std::string_view nonce, std::uint64_t id, TimePoint now);
  // True when nothing that could still match was ever dropped: a miss is final.
  bool complete(TimePoint now) const { return now - gap_ >= Window; }
  std::size_t senders() const { return m_.size(); }

 private:
  struct Entry {
    std::string nonce;
    std::uint64_t id = 0;
    TimePoint at{};
  };
  struct Ring {
    std::vector<Entry> e;
    std::size_t next = 0;
    TimePoint last{};
  };
  void sweep(TimePoint now);
  void evictOldest(TimePoint now);
  void forgot(TimePoint at) { gap_ = std::max(gap_, at); }

  std::unordered_map<std::string, Ring> m_;
  TimePoint swept_;
  TimePoint gap_;  // the newest time of an entry that may have been dropped in its window
};

// The chat family's own state in the hub (guarded by the hub lock).
struct ChatState {
  explicit ChatState(TimePoint start) : nonces(start) {}
  ChatNonces nonces;
};

}  // namespace vorlane::hub
