// The records the store reads and writes. Times are Unix milliseconds; ids are the
// server's own (channel and message ids from the database, user ids of 22 characters,
// file ids of 32 hexadecimal digits).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vorlane::store {

// One row of `channels`.
struct Channel {
  uint64_t ID = 0;
  uint64_t Parent = 0;  // 0 = top level
  std::string Name{};
  std::string Topic{};
  std::string Description{};
  int32_t Sort = 0;
  std::string PasswordHash{};  // "" = no password (see password.hpp for the format)
  int64_t MaxUsers = 0;      // 0 = no limit
  bool IsDefault = false;
  bool NoVoice = false;
  int64_t CodecBitrate = 48000;
  bool CodecMusic = false;
  int64_t CreatedAt = 0;

  friend bool operator==(const Channel&, const Channel&) = default;
};

// One row of `identities`: what the server remembers about a client key.
struct Identity {
  std::string UID{};
  std::string PubKey{};
  int64_t FirstSeen = 0;
  int64_t LastSeen = 0;
  std::string LastNick{};
  std::string LastIP{};
  std::string AvatarID{};  // "" = no avatar

  friend bool operator==(const Identity&, const Identity&) = default;
};

// An attached file as carried inside a chat message (same members as the wire record).
struct Attachment {
  std::string ID{};
  std::string Name{};
  int64_t Size = 0;
  std::string Mime{};
  int64_t Width = 0;  // 0 = not an image
  int64_t Height = 0;

  friend bool operator==(const Attachment&, const Attachment&) = default;
};

// One row of `files`: an uploaded attachment or avatar.
struct File {
  std::string ID{};
  std::string UploaderUID{};
  std::string Name{};
  std::string Mime{};
  int64_t Size = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t Created = 0;

  store::Attachment Attachment() const { return {ID, Name, Size, Mime, Width, Height}; }

  friend bool operator==(const File&, const File&) = default;
};

// A ban by user id, by address key, or both (same members as the wire record).
struct Ban {
  uint64_t ID = 0;
  std::string UID{};  // "" = not by user
  std::string IP{};   // address key, "" = not by address
  std::string Nick{};
  std::string Reason{};
  std::string By{};  // the moderator's nickname
  int64_t Created = 0;
  int64_t Expires = 0;  // 0 = permanent

  friend bool operator==(const Ban&, const Ban&) = default;
};

struct ServerSettings {
  std::string Name{};
  std::string Welcome{};
  int64_t MaxUsers = 0;
  uint64_t DefaultChannel = 0;
  uint64_t AFKChannel = 0;  // 0 = none
  int64_t AFKAfterSec = 0;  // 0 = off

  friend bool operator==(const ServerSettings&, const ServerSettings&) = default;
};

// The values the first start seeds the database with.
struct BootstrapSeed {
  std::string Name{};
  std::string Welcome{};
  int64_t MaxUsers = 0;
  std::string AFKChannelName{};  // "" = no AFK channel
  int64_t AFKAfterSec = 0;
  std::string DefaultChannelName{};  // "" = "Lobby"
  int64_t Now = 0;
};

// What a privilege key lookup found.
struct TokenUse {
  std::string Role{};  // "" when not found
  bool Found = false;
};

// The bootstrap admin key to show the operator, and whether it was minted just now.
struct AdminToken {
  std::string Key{};  // "" when an admin exists and no key is needed
  bool Created = false;
};

// A conversation as seen by one participant: the shape clients name it in.
struct ChatTarget {
  std::string Kind{};  // "server", "channel" or "dm"
  uint64_t ID = 0;   // the channel, for "channel"
  std::string UID{};   // the other party, for "dm"

  friend bool operator==(const ChatTarget&, const ChatTarget&) = default;
};

// The key of one conversation.
struct Conversation {
  std::string Kind{};  // "server", "channel" or "dm"
  uint64_t ChannelID = 0;
  std::string A{};  // "dm": the byte-wise smaller user id
  std::string B{};  // "dm": the byte-wise larger user id

  // The target as `viewer` sees it: for a direct conversation, the other party.
  ChatTarget TargetFor(std::string_view viewer) const;

  friend bool operator==(const Conversation&, const Conversation&) = default;
};

// The key of the direct conversation between x and y, the same whichever is first.
Conversation DMConv(std::string_view x, std::string_view y);
inline Conversation ServerConv() { return {"server", 0, "", ""}; }
inline Conversation ChannelConv(uint64_t id) { return {"channel", id, "", ""}; }

// One row of `messages`.
struct Message {
  uint64_t ID = 0;  // set by InsertMessage
  Conversation Conv;
  std::string FromUID{};
  std::string FromNick{};
  std::string Text{};
  int64_t TS = 0;
  int64_t EditedTS = 0;  // 0 = never edited
  bool Deleted = false;
  uint64_t ReplyTo = 0;  // 0 = not a reply
  std::vector<store::Attachment> Attachments{};
  // Reaction text to the user ids that reacted, in the order they reacted.
  std::map<std::string, std::vector<std::string>> Reactions{};
  std::vector<std::string> Mentions{};
  std::string Nonce{};  // written on insert only, never read back

  friend bool operator==(const Message&, const Message&) = default;
};

// One page of a conversation, oldest message first.
struct HistoryPage {
  std::vector<Message> Messages{};
  bool More = false;  // older messages remain
};

// Unread direct messages from one peer.
struct DMSummary {
  std::string PeerUID{};
  std::string PeerNick{};
  int64_t Count = 0;
  uint64_t LastID = 0;
  int64_t LastTS = 0;
  std::string LastText{};

  friend bool operator==(const DMSummary&, const DMSummary&) = default;
};

}  // namespace vorlane::store
