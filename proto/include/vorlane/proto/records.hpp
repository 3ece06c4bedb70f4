// Every payload record of the signalling protocol, member by member in wire order.
// Each record's wire() table gives the JSON member names and the omitempty rules;
// std::optional members are references that may be absent. Encode and decode them
// with proto::Encode/Decode (proto.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vorlane/proto/proto.hpp"
#include "vorlane/proto/wire.hpp"

namespace vorlane::proto {

// ---- Login ---------------------------------------------------------------------

// Payload of "hello".
struct Hello {
  // Members stand in the order of the wire table below. Positional initialisation follows the same
  // order, so swapping two neighbours of one type would still compile there and silently exchange
  // their values.
  std::int64_t Version = 0;
  std::string Client{};
  std::string Platform{};
  std::string Nick{};
  // 32 bytes make 44 base64 characters. The record has no user id of its own, because VerifyHello
  // gives the id that is derived from this key.
  std::string PubKey{};  // standard base64 of the 32-byte Ed25519 public key
  // Signs the text that AuthMessage builds from the server's nonce and the certificate
  // fingerprint, so it can be made only once ServerHello has arrived. 64 bytes make 88 base64
  // characters.
  std::string Sig{};     // standard base64 of the 64-byte login signature
  std::string CertFP{};  // certificate fingerprint as the client saw it
  std::string Password{};
  // 0 is left out of the JSON and an absent member decodes to 0, so the two cannot be told apart.
  // The same holds for DMSince.
  std::uint64_t Channel = 0;
  std::string ChannelPassword{};
  bool Muted = false;
  bool Deaf = false;
  std::uint64_t DMSince = 0;
  // Names such as FeatureScreen. HasFeature compares them exactly, so "Screen1" does not count as
  // "screen1". Welcome::Features answers with the ones granted.
  std::vector<std::string> Features{};

  // The codec goes by this table. A member declared above but not listed here would be neither
  // sent nor read, and a decode, encode, decode check would still pass, because the member keeps
  // its default on both sides.
  static constexpr auto wire() {
    using R = Hello;
    // A field member is written even when empty or 0. An omitempty member is left out in that
    // state and comes back as its default. A hello with everything optional unset therefore holds
    // just the first seven members.
    return fields(field("version", &R::Version), field("client", &R::Client),
                  field("platform", &R::Platform), field("nick", &R::Nick),
                  field("pubKey", &R::PubKey), field("sig", &R::Sig),
                  field("certFp", &R::CertFP), omitempty("password", &R::Password),
                  omitempty("channel", &R::Channel),
                  omitempty("channelPassword", &R::ChannelPassword),
                  omitempty("muted", &R::Muted), omitempty("deaf", &R::Deaf),
                  omitempty("dmSince", &R::DMSince), omitempty("features", &R::Features));
  }
  // The fuzz driver uses this to check that a decoded record, encoded and decoded again, is the
  // same value. A nested record type needs its own operator==, or the defaulted one here becomes
  // deleted.
  friend bool operator==(const Hello&, const Hello&) = default;
};

// Payload of "server.hello".
struct ServerHello {
  // Has to reach the client before it sends its hello, since the client needs the nonce to sign.
  std::int64_t Version = 0;
  std::string Software{};
  std::string Name{};
  // The client signs this base64 text as it stands and not the decoded bytes. It has 44
  // characters, as NewNonce makes it.
  std::string Nonce{};  // standard base64 of 32 random bytes
  bool PasswordRequired = false;

  static constexpr auto wire() {
    using R = ServerHello;
    return fields(field("version", &R::Version), field("software", &R::Software),
                  field("name", &R::Name), field("nonce", &R::Nonce),
                  field("passwordRequired", &R::PasswordRequired));
  }
  friend bool operator==(const ServerHello&, const ServerHello&) = default;
};

// Server settings; also the payload of "server.update".
struct ServerInfo {
  // Carries the settings as a whole, also inside Welcome, so a receiver can replace its copy.
  // ServerEdit is the partial form for changing them.
  std::string Name{};
  std::string Welcome{};  // markdown
  std::string Software{};
  std::int64_t MaxUsers = 0;
  std::uint64_t DefaultChannel = 0;
  // Left out at 0, as is AFKAfterSec. After an update a missing member therefore means 0 and not
  // unchanged.
  std::uint64_t AFKChannel = 0;
  std::int64_t AFKAfterSec = 0;

  static constexpr auto wire() {
    using R = ServerInfo;
    return fields(field("name", &R::Name), field("welcome", &R::Welcome),
                  field("software", &R::Software), field("maxUsers", &R::MaxUsers),
                  field("defaultChannel", &R::DefaultChannel),
                  omitempty("afkChannel", &R::AFKChannel),
                  omitempty("afkAfterSec", &R::AFKAfterSec));
  }
  friend bool operator==(const ServerInfo&, const ServerInfo&) = default;
};

// Limits on screen sharing for one session. Both numbers are written even at 0, so the 0 that
// means no limit is stated outright. Declared ahead of ServerLimits because std::optional needs
// the complete type.
struct ScreenLimits {
  std::int64_t MaxSources = 0;
  std::int64_t MaxKbps = 0;  // 0 = no limit

  static constexpr auto wire() {
    using R = ScreenLimits;
    return fields(field("maxSources", &R::MaxSources), field("maxKbps", &R::MaxKbps));
  }
  friend bool operator==(const ScreenLimits&, const ScreenLimits&) = default;
};

// The limits a client learns at login as part of Welcome.
struct ServerLimits {
  std::int64_t MaxChatLen = 0;
  std::int64_t MaxUploadBytes = 0;  // 0 when uploads are disabled
  std::int64_t HistoryDays = 0;
  // An empty optional drops the member, which is not the same as a present ScreenLimits full of
  // zeros, where MaxKbps 0 means no limit. Test for presence before reading the numbers.
  std::optional<ScreenLimits> Screen{};  // only for sessions granted screen sharing

  static constexpr auto wire() {
    using R = ServerLimits;
    // maxUploadBytes stays in the JSON at 0, so a client is told outright that uploads are
    // disabled.
    return fields(field("maxChatLen", &R::MaxChatLen),
                  field("maxUploadBytes", &R::MaxUploadBytes),
                  field("historyDays", &R::HistoryDays), omitempty("screen", &R::Screen));
  }
  friend bool operator==(const ServerLimits&, const ServerLimits&) = default;
};

// One entry of the ICE server list for a WebRTC connection, with the member names of the browser's
// RTCIceServer. STUN servers need no login, so username and credential are left out when empty.
struct ICEServer {
  std::vector<std::string> URLs{};
  std::string Username{};
  std::string Credential{};

  static constexpr auto wire() {
    using R = ICEServer;
    return fields(field("urls", &R::URLs), omitempty("username", &R::Username),
                  omitempty("credential", &R::Credential));
  }
  friend bool operator==(const ICEServer&, const ICEServer&) = default;
};

// One conversation of the direct-message inbox.
struct DMSummary {
  // Identifies the conversation, as UID does in a ChatTarget of kind "dm".
  std::string UID{};  // the other party
  std::string Nick{};
  std::int64_t Unread = 0;
  std::uint64_t LastID = 0;
  std::int64_t LastTS = 0;
  std::string Preview{};

  static constexpr auto wire() {
    using R = DMSummary;
    // No member is omitted, so a conversation that has been read to the end still says "unread":0.
    return fields(field("uid", &R::UID), field("nick", &R::Nick), field("unread", &R::Unread),
                  field("lastId", &R::LastID), field("lastTs", &R::LastTS),
                  field("preview", &R::Preview));
  }
  friend bool operator==(const DMSummary&, const DMSummary&) = default;
};

// ---- Users ---------------------------------------------------------------------

// Payload of "user.join" and "user.update".
struct User {
  // SessionRef, KickReq and MoveUserReq name a user by this number. UID is derived from the public
  // key instead, so it is the same at each login with that key.
  std::uint32_t Session = 0;
  std::string UID{};
  std::string Nick{};
  std::uint64_t Channel = 0;
  // Spelled std::string, the type behind the proto::Role alias, because the member takes over that
  // name inside the struct. Rank gives 0 to a text it does not know.
  std::string Role{};
  bool Muted = false;
  bool Deaf = false;
  bool ServerMuted = false;
  bool Away = false;
  std::string AwayMessage{};
  std::string Status{};
  std::string Client{};    // filled only in UserDetails answers
  std::string Platform{};  // filled only in UserDetails answers
  std::int64_t ConnectedAt = 0;
  std::string AvatarID{};

  static constexpr auto wire() {
    using R = User;
    // The record is a whole state and not a difference: false flags are written, and a missing
    // awayMsg, status or avatar means empty. A receiver that merged only the members it finds
    // would keep an away message that has been cleared.
    return fields(field("sid", &R::Session), field("uid", &R::UID), field("nick", &R::Nick),
                  field("ch", &R::Channel), field("role", &R::Role), field("muted", &R::Muted),
                  field("deaf", &R::Deaf), field("serverMuted", &R::ServerMuted),
                  field("away", &R::Away), omitempty("awayMsg", &R::AwayMessage),
                  omitempty("status", &R::Status), omitempty("client", &R::Client),
                  omitempty("platform", &R::Platform), field("connectedAt", &R::ConnectedAt),
                  omitempty("avatar", &R::AvatarID));
  }
  friend bool operator==(const User&, const User&) = default;
};

// Reply to "user.info": the user, then connection figures.
struct UserDetails : User {
  // The doubles here are the only floating-point members in these records. Marshal fails for NaN
  // and infinity, so a loss figure computed as 0.0 / 0.0 would keep the whole reply from being
  // encoded.
  double RTTMs = 0;
  double JitterMs = 0;
  double LossUpPct = 0;
  double LossDownPct = 0;
  std::uint64_t BytesUp = 0;
  std::uint64_t BytesDown = 0;
  std::int64_t IdleMs = 0;
  std::string IP{};

  static constexpr auto wire() {
    using R = UserDetails;
    // embed<User>() brings in the user's members ahead of the figures, so they are not listed a
    // second time. New names here must not collide with those in User's table.
    return fields(embed<User>(), field("rttMs", &R::RTTMs), field("jitterMs", &R::JitterMs),
                  field("lossUpPct", &R::LossUpPct), field("lossDownPct", &R::LossDownPct),
                  field("bytesUp", &R::BytesUp), field("bytesDown", &R::BytesDown),
                  field("idleMs", &R::IdleMs), omitempty("ip", &R::IP));
  }
  // Compares the User base first, then the members declared here.
  friend bool operator==(const UserDetails&, const UserDetails&) = default;
};

// Payload of "user.leave". Reason: "disconnect", "timeout", "replaced", "kick", "ban".
struct UserLeave {
  std::uint32_t Session = 0;
  std::string Reason{};
  // Left out at 0, so a departure without a moderator has no "by". Kicked::By is a nickname under
  // the same JSON name, so the two are not interchangeable.
  std::uint32_t By = 0;  // the moderator's session
  std::string Message{};   // the moderator's reason

  static constexpr auto wire() {
    using R = UserLeave;
    return fields(field("sid", &R::Session), field("reason", &R::Reason),
                  omitempty("by", &R::By), omitempty("msg", &R::Message));
  }
  friend bool operator==(const UserLeave&, const UserLeave&) = default;
};

// Payload of "user.move".
struct UserMove {
  std::uint32_t Session = 0;
  std::uint64_t From = 0;
  std::uint64_t To = 0;
  std::uint32_t By = 0;  // the moving moderator's session

  static constexpr auto wire() {
    using R = UserMove;
    // from and to are written even at 0. A missing "by" means that no moderator's session is
    // given.
    return fields(field("sid", &R::Session), field("from", &R::From), field("to", &R::To),
                  omitempty("by", &R::By));
  }
  friend bool operator==(const UserMove&, const UserMove&) = default;
};

// Payload of "self.update": only the members present are applied.
struct SelfUpdate {
  // An empty optional leaves the setting alone, while a present empty text is a new value. JSON
  // null decodes like an absent member.
  std::optional<std::string> Nick{};
  // Testing the optional itself asks whether the member was sent, not whether it is true.
  // {"muted":false} gives a present optional that holds false, so the value has to be read by
  // dereferencing it.
  std::optional<bool> Muted{};
  std::optional<bool> Deaf{};
  std::optional<bool> Away{};
  std::optional<std::string> AwayMessage{};
  std::optional<std::string> Status{};
  std::optional<std::string> AvatarID{};

  static constexpr auto wire() {
    using R = SelfUpdate;
    // omitempty may drop only an empty optional. If a present false were dropped as well, the
    // round trip would turn it into an absent member and the comparison would fail.
    return fields(omitempty("nick", &R::Nick), omitempty("muted", &R::Muted),
                  omitempty("deaf", &R::Deaf), omitempty("away", &R::Away),
                  omitempty("awayMsg", &R::AwayMessage), omitempty("status", &R::Status),
                  omitempty("avatar", &R::AvatarID));
  }
  friend bool operator==(const SelfUpdate&, const SelfUpdate&) = default;
};

// A session by its number alone, for messages that need to say nothing more.
struct SessionRef {
  std::uint32_t Session = 0;

  static constexpr auto wire() { return fields(field("sid", &SessionRef::Session)); }
  friend bool operator==(const SessionRef&, const SessionRef&) = default;
};

// Payload of the request "poke".
struct PokeReq {
  // The session to poke. The event of the same type "poke" uses the record Poke, which names the
  // sender instead, so the direction of the message decides which of the two to decode into.
  std::uint32_t Session = 0;
  std::string Message{};

  static constexpr auto wire() {
    return fields(field("sid", &PokeReq::Session), field("msg", &PokeReq::Message));
  }
  friend bool operator==(const PokeReq&, const PokeReq&) = default;
};

// Payload of the event "poke".
struct Poke {
  std::uint32_t From = 0;
  std::string FromNick{};
  std::string Message{};

  static constexpr auto wire() {
    return fields(field("from", &Poke::From), field("fromNick", &Poke::FromNick),
                  field("msg", &Poke::Message));
  }
  friend bool operator==(const Poke&, const Poke&) = default;
};

// Payload of "notice". Level: "warn" or "error".
struct Notice {
  // Plain text and not an enum, so other words decode as well and a reader has to cope with a
  // level it does not know.
  std::string Level{};
  std::string Text{};

  static constexpr auto wire() {
    return fields(field("level", &Notice::Level), field("text", &Notice::Text));
  }
  friend bool operator==(const Notice&, const Notice&) = default;
};

// Payload of "kicked". Reason: "kick", "ban" or "replaced".
struct Kicked {
  std::string Reason{};
  std::string By{};  // the moderator's nickname
  std::string Message{};
  // Left out at 0, so a permanent ban and a plain kick look alike in this member. Reason tells
  // them apart.
  std::int64_t Expires = 0;  // end of a ban; 0 = permanent or not a ban

  static constexpr auto wire() {
    using R = Kicked;
    return fields(field("reason", &R::Reason), omitempty("by", &R::By),
                  omitempty("msg", &R::Message), omitempty("expires", &R::Expires));
  }
  friend bool operator==(const Kicked&, const Kicked&) = default;
};

// ---- Channels ------------------------------------------------------------------

struct Codec {
  // A channel's audio settings, nested in Channel, ChannelSpec and ChannelEdit. Both members are
  // plain values, so neither can say "unchanged".
  std::int64_t Bitrate = 0;
  bool Music = false;

  static constexpr auto wire() {
    return fields(field("bitrate", &Codec::Bitrate), field("music", &Codec::Music));
  }
  friend bool operator==(const Codec&, const Codec&) = default;
};

// Payload of "ch.add" and "ch.update".
struct Channel {
  std::uint64_t ID = 0;
  // Written even at 0, so a channel at the top level says so explicitly.
  std::uint64_t Parent = 0;  // 0 = top level
  std::string Name{};
  std::string Topic{};
  std::string Description{};
  // Signed, so negative positions decode too. A number outside the 32-bit range makes decoding
  // fail.
  std::int32_t Sort = 0;
  // Only the flag goes out with a channel. The password itself travels in the requests:
  // ChannelSpec, ChannelEdit, JoinChannel and Hello.
  bool HasPassword = false;
  std::int64_t MaxUsers = 0;  // 0 = no limit
  bool Permanent = false;     // false = temporary channel
  bool Default = false;
  bool NoVoice = false;
  // The type needs its proto:: prefix because the member has the same name. A bare Codec would
  // change its meaning within the struct, which C++ does not allow.
  proto::Codec Codec{};
  std::string Owner{};  // user id of a temporary channel's creator

  static constexpr auto wire() {
    using R = Channel;
    // topic, desc and owner disappear when empty. Since "ch.update" uses this record too, a
    // missing topic means an empty one here, while in ChannelEdit it means unchanged.
    return fields(field("id", &R::ID), field("parent", &R::Parent), field("name", &R::Name),
                  omitempty("topic", &R::Topic), omitempty("desc", &R::Description),
                  field("sort", &R::Sort), field("hasPassword", &R::HasPassword),
                  field("maxUsers", &R::MaxUsers), field("permanent", &R::Permanent),
                  field("default", &R::Default), field("noVoice", &R::NoVoice),
                  field("codec", &R::Codec), omitempty("owner", &R::Owner));
  }
  friend bool operator==(const Channel&, const Channel&) = default;
};

// Payload of "ch.create".
struct ChannelSpec {
  // There is no id, as the channel does not exist yet. Channel's Default and Owner have no
  // counterpart in the request either.
  std::uint64_t Parent = 0;
  std::string Name{};
  std::string Topic{};
  std::string Description{};
  std::int32_t Sort = 0;
  std::string Password{};
  std::int64_t MaxUsers = 0;
  bool Permanent = false;
  bool NoVoice = false;
  proto::Codec Codec{};
  bool Join = false;

  static constexpr auto wire() {
    using R = ChannelSpec;
    // An empty password is left out, so asking for no password and asking for an empty one are the
    // same request.
    return fields(field("parent", &R::Parent), field("name", &R::Name),
                  omitempty("topic", &R::Topic), omitempty("desc", &R::Description),
                  field("sort", &R::Sort), omitempty("password", &R::Password),
                  field("maxUsers", &R::MaxUsers), field("permanent", &R::Permanent),
                  field("noVoice", &R::NoVoice), field("codec", &R::Codec),
                  field("join", &R::Join));
  }
  friend bool operator==(const ChannelSpec&, const ChannelSpec&) = default;
};

// Payload of "ch.edit": the channel, then only the members to change.
struct ChannelEdit {
  // The only member that is always written. With all the others empty, the request names a channel
  // and changes nothing.
  std::uint64_t ID = 0;
  // Optional because 0 is a real value, the top level: an absent parent keeps the channel where it
  // is, a present 0 asks for the top.
  std::optional<std::uint64_t> Parent{};
  std::optional<std::string> Name{};
  std::optional<std::string> Topic{};
  std::optional<std::string> Description{};
  std::optional<std::int32_t> Sort{};
  // An absent password means no change. A present empty text is a different request, and a handler
  // can see the difference only by testing the optional before the text.
  std::optional<std::string> Password{};
  std::optional<std::int64_t> MaxUsers{};
  std::optional<bool> Permanent{};
  std::optional<bool> Default{};
  std::optional<bool> NoVoice{};
  // Present or absent as a unit. {"codec":{"music":true}} also carries Bitrate 0, so a sender that
  // changes one of the two values has to send both.
  std::optional<proto::Codec> Codec{};

  static constexpr auto wire() {
    using R = ChannelEdit;
    return fields(field("id", &R::ID), omitempty("parent", &R::Parent),
                  omitempty("name", &R::Name), omitempty("topic", &R::Topic),
                  omitempty("desc", &R::Description), omitempty("sort", &R::Sort),
                  omitempty("password", &R::Password), omitempty("maxUsers", &R::MaxUsers),
                  omitempty("permanent", &R::Permanent), omitempty("default", &R::Default),
                  omitempty("noVoice", &R::NoVoice), omitempty("codec", &R::Codec));
  }
  friend bool operator==(const ChannelEdit&, const ChannelEdit&) = default;
};

// Payload of "ch.join".
struct JoinChannel {
  std::uint64_t Channel = 0;
  // Left out when empty. For the channel entered at login, Hello has its own ChannelPassword.
  std::string Password{};

  static constexpr auto wire() {
    return fields(field("channel", &JoinChannel::Channel),
                  omitempty("password", &JoinChannel::Password));
  }
  friend bool operator==(const JoinChannel&, const JoinChannel&) = default;
};

// Payload of "ch.delete", "mod.unban" and "ch.remove".
struct IDRef {
  // What the number refers to depends on the message type: a channel for "ch.delete" and
  // "ch.remove", a Ban::ID for "mod.unban".
  std::uint64_t ID = 0;

  static constexpr auto wire() { return fields(field("id", &IDRef::ID)); }
  friend bool operator==(const IDRef&, const IDRef&) = default;
};

// ---- Chat ----------------------------------------------------------------------

// A conversation. Kind: "server", "channel" (ID set) or "dm" (UID set).
struct ChatTarget {
  // Decides which of the other two members counts. The codec does not check the pairing:
  // {"kind":"dm"} decodes with an empty UID, so a reader must test the member that the kind calls
  // for.
  std::string Kind{};
  std::uint64_t ID = 0;
  std::string UID{};

  static constexpr auto wire() {
    // The server conversation is just {"kind":"server"}, because the unset id and uid are dropped.
    return fields(field("kind", &ChatTarget::Kind), omitempty("id", &ChatTarget::ID),
                  omitempty("uid", &ChatTarget::UID));
  }
  friend bool operator==(const ChatTarget&, const ChatTarget&) = default;
};

// Payload of "chat.send".
struct ChatSend {
  ChatTarget Target{};
  std::string Text{};
  std::uint64_t ReplyTo = 0;
  // Ids only. ChatMessage has full Attachment records in their place.
  std::vector<std::string> Attachments{};  // file ids
  // Left out when empty. ValidChatNonce asks for 1 to 32 characters, so the empty text can stand
  // for "no nonce" without clashing with a real one.
  std::string Nonce{};

  static constexpr auto wire() {
    using R = ChatSend;
    return fields(field("target", &R::Target), field("text", &R::Text),
                  omitempty("replyTo", &R::ReplyTo), omitempty("attachments", &R::Attachments),
                  omitempty("nonce", &R::Nonce));
  }
  friend bool operator==(const ChatSend&, const ChatSend&) = default;
};

// A file as a chat message lists it. Size is written even at 0, while W and H are left out at 0.
struct Attachment {
  std::string ID{};  // file id
  std::string Name{};
  std::int64_t Size = 0;
  std::string MIME{};
  std::int64_t W = 0;
  std::int64_t H = 0;

  static constexpr auto wire() {
    using R = Attachment;
    return fields(field("id", &R::ID), field("name", &R::Name), field("size", &R::Size),
                  field("mime", &R::MIME), omitempty("w", &R::W), omitempty("h", &R::H));
  }
  friend bool operator==(const Attachment&, const Attachment&) = default;
};

// Payload of "chat.msg" and "chat.updated"; reply to "chat.send".
struct ChatMessage {
  std::uint64_t ID = 0;
  // In a direct message each side has a different other party, so the UID in here has to be set
  // for each receiver before the record is encoded.
  ChatTarget Target{};  // the conversation as the receiver sees it
  std::string FromUID{};
  std::string FromNick{};
  std::uint32_t FromSession = 0;
  std::string Text{};
  std::int64_t TS = 0;
  // Left out at 0, so a message that was not edited has no "editedTs".
  std::int64_t EditedTS = 0;
  bool Deleted = false;
  std::uint64_t ReplyTo = 0;
  std::vector<Attachment> Attachments{};
  // std::map keeps the keys sorted, so equal reactions give equal JSON. The id lists are compared
  // in order: the same users in another order make two messages unequal.
  std::map<std::string, std::vector<std::string>> Reactions{};  // emoji -> user ids
  std::string Nonce{};
  std::vector<std::string> Mentions{};  // user ids

  static constexpr auto wire() {
    using R = ChatMessage;
    return fields(field("id", &R::ID), field("target", &R::Target),
                  field("fromUid", &R::FromUID), field("fromNick", &R::FromNick),
                  omitempty("fromSid", &R::FromSession), field("text", &R::Text),
                  field("ts", &R::TS), omitempty("editedTs", &R::EditedTS),
                  omitempty("deleted", &R::Deleted), omitempty("replyTo", &R::ReplyTo),
                  omitempty("attachments", &R::Attachments),
                  omitempty("reactions", &R::Reactions), omitempty("nonce", &R::Nonce),
                  omitempty("mentions", &R::Mentions));
  }
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

// Payload of "chat.edit".
struct ChatEdit {
  std::uint64_t ID = 0;
  std::string Text{};

  static constexpr auto wire() {
    return fields(field("id", &ChatEdit::ID), field("text", &ChatEdit::Text));
  }
  friend bool operator==(const ChatEdit&, const ChatEdit&) = default;
};

// Payload of "chat.delete".
struct MsgRef {
  // The JSON looks the same as that of IDRef, but the C++ type is separate, so the compiler keeps
  // message ids apart from channel and ban references.
  std::uint64_t ID = 0;

  static constexpr auto wire() { return fields(field("id", &MsgRef::ID)); }
  friend bool operator==(const MsgRef&, const MsgRef&) = default;
};

// Payload of "chat.react".
struct ChatReact {
  std::uint64_t ID = 0;
  std::string Emoji{};
  bool On = false;

  static constexpr auto wire() {
    // "on" is written even when false, so taking a reaction back is explicit. A request without it
    // decodes to false as well.
    return fields(field("id", &ChatReact::ID), field("emoji", &ChatReact::Emoji),
                  field("on", &ChatReact::On));
  }
  friend bool operator==(const ChatReact&, const ChatReact&) = default;
};

// Payload of "chat.history".
struct ChatHistoryReq {
  ChatTarget Target{};
  // Left out at 0, as is Limit. The handler sees 0 for a missing member and has to give that 0 a
  // meaning itself.
  std::uint64_t Before = 0;
  std::int64_t Limit = 0;

  static constexpr auto wire() {
    using R = ChatHistoryReq;
    return fields(field("target", &R::Target), omitempty("before", &R::Before),
                  omitempty("limit", &R::Limit));
  }
  friend bool operator==(const ChatHistoryReq&, const ChatHistoryReq&) = default;
};

// Reply to "chat.history".
struct ChatHistory {
  ChatTarget Target{};
  std::vector<ChatMessage> Messages{};
  bool More = false;

  static constexpr auto wire() {
    using R = ChatHistory;
    // messages and more are written even when empty and false, so a conversation without further
    // messages is an ordinary reply and not a special case.
    return fields(field("target", &R::Target), field("messages", &R::Messages),
                  field("more", &R::More));
  }
  friend bool operator==(const ChatHistory&, const ChatHistory&) = default;
};

// Payload of the request and the event "chat.typing".
struct ChatTyping {
  ChatTarget Target{};
  std::uint32_t Session = 0;  // set by the server to the typist's session

  static constexpr auto wire() {
    // A client leaves Session at 0 and so sends no "sid", which lets one record serve both the
    // request and the event.
    return fields(field("target", &ChatTyping::Target), omitempty("sid", &ChatTyping::Session));
  }
  friend bool operator==(const ChatTyping&, const ChatTyping&) = default;
};

// ---- Moderation ----------------------------------------------------------------

// Payload of "mod.kick".
struct KickReq {
  std::uint32_t Session = 0;
  // The default matters: a request without this member is the milder kick, out of the channel
  // only.
  bool FromServer = false;  // else from the channel
  std::string Reason{};

  static constexpr auto wire() {
    return fields(field("sid", &KickReq::Session), field("fromServer", &KickReq::FromServer),
                  omitempty("reason", &KickReq::Reason));
  }
  friend bool operator==(const KickReq&, const KickReq&) = default;
};

// Payload of "mod.ban".
struct BanReq {
  // The user can be named by session or by UID, and whichever is unset is dropped. Both or neither
  // also decode, so settling that is left to the handler.
  std::uint32_t Session = 0;
  std::string UID{};
  // A flag here, while Ban::IP is text under the same JSON name "ip". A request therefore cannot
  // be decoded into a Ban, nor the other way round.
  bool IP = false;  // also ban the address
  // A length of time in seconds, whereas Ban::Expires and Kicked::Expires give the end of the ban.
  std::int64_t DurationSec = 0;
  std::string Reason{};

  static constexpr auto wire() {
    using R = BanReq;
    return fields(omitempty("sid", &R::Session), omitempty("uid", &R::UID), field("ip", &R::IP),
                  field("durationSec", &R::DurationSec), omitempty("reason", &R::Reason));
  }
  friend bool operator==(const BanReq&, const BanReq&) = default;
};

// One entry of BanList. Its ID is what "mod.unban" sends back in an IDRef. UID and IP are each
// dropped when empty, so an entry can name the user, the address or both.
struct Ban {
  std::uint64_t ID = 0;
  std::string UID{};
  std::string IP{};
  std::string Nick{};
  std::string Reason{};
  std::string By{};
  std::int64_t Created = 0;
  std::int64_t Expires = 0;  // 0 = permanent

  static constexpr auto wire() {
    using R = Ban;
    // expires is written even at 0, so a permanent ban is stated here, while Kicked leaves the 0
    // out.
    return fields(field("id", &R::ID), omitempty("uid", &R::UID), omitempty("ip", &R::IP),
                  omitempty("nick", &R::Nick), omitempty("reason", &R::Reason),
                  omitempty("by", &R::By), field("created", &R::Created),
                  field("expires", &R::Expires));
  }
  friend bool operator==(const Ban&, const Ban&) = default;
};

// Reply to "mod.bans".
struct BanList {
  std::vector<Ban> Bans{};

  static constexpr auto wire() { return fields(field("bans", &BanList::Bans)); }
  friend bool operator==(const BanList&, const BanList&) = default;
};

// Payload of "mod.move".
struct MoveUserReq {
  std::uint32_t Session = 0;
  std::uint64_t Channel = 0;

  static constexpr auto wire() {
    // The channel goes by "channel" in this request but by "ch" in User.
    return fields(field("sid", &MoveUserReq::Session), field("channel", &MoveUserReq::Channel));
  }
  friend bool operator==(const MoveUserReq&, const MoveUserReq&) = default;
};

// Payload of "mod.mute".
struct ServerMuteReq {
  std::uint32_t Session = 0;
  // The wanted state and not a toggle: false is written too and stands for unmuting.
  bool Muted = false;

  static constexpr auto wire() {
    return fields(field("sid", &ServerMuteReq::Session), field("muted", &ServerMuteReq::Muted));
  }
  friend bool operator==(const ServerMuteReq&, const ServerMuteReq&) = default;
};

// Payload of "mod.role".
struct SetRoleReq {
  // Names the user by id and not by session, unlike KickReq, MoveUserReq and ServerMuteReq.
  std::string UID{};
  // Other words than the three role names decode as well. Rank gives them 0, below "user".
  std::string Role{};

  static constexpr auto wire() {
    return fields(field("uid", &SetRoleReq::UID), field("role", &SetRoleReq::Role));
  }
  friend bool operator==(const SetRoleReq&, const SetRoleReq&) = default;
};

// Payload of "server.edit": only the members present are applied.
struct ServerEdit {
  // The members of ServerInfo without Software, each made optional. A new setting that can be
  // edited has to be added to both records.
  std::optional<std::string> Name{};
  std::optional<std::string> Welcome{};
  std::optional<std::int64_t> MaxUsers{};
  std::optional<std::uint64_t> DefaultChannel{};
  // {"afkChannel":0} is a change to 0, while {} leaves the setting alone. Without the optional
  // both would decode to the same 0.
  std::optional<std::uint64_t> AFKChannel{};
  std::optional<std::int64_t> AFKAfterSec{};

  static constexpr auto wire() {
    using R = ServerEdit;
    return fields(omitempty("name", &R::Name), omitempty("welcome", &R::Welcome),
                  omitempty("maxUsers", &R::MaxUsers),
                  omitempty("defaultChannel", &R::DefaultChannel),
                  omitempty("afkChannel", &R::AFKChannel),
                  omitempty("afkAfterSec", &R::AFKAfterSec));
  }
  friend bool operator==(const ServerEdit&, const ServerEdit&) = default;
};

// Payload of "token.use".
struct TokenUse {
  std::string Token{};

  static constexpr auto wire() { return fields(field("token", &TokenUse::Token)); }
  friend bool operator==(const TokenUse&, const TokenUse&) = default;
};

// Payload of "token.create".
struct TokenCreate {
  std::string Role{};

  static constexpr auto wire() { return fields(field("role", &TokenCreate::Role)); }
  friend bool operator==(const TokenCreate&, const TokenCreate&) = default;
};

// Reply to "token.create": a new privilege key and the role it grants.
struct Token {
  // Goes out as "token", the same JSON name that TokenUse has for the key a client sends in.
  std::string Value{};
  std::string Role{};

  static constexpr auto wire() {
    return fields(field("token", &Token::Value), field("role", &Token::Role));
  }
  friend bool operator==(const Token&, const Token&) = default;
};

// Reply to "file.token".
struct FileToken {
  // 48 hexadecimal digits stand for 24 bytes. The JSON name "token" is shared with Token and
  // TokenUse, which carry privilege keys instead.
  std::string Token{};  // 48 lower-case hexadecimal characters
  std::int64_t ExpiresAt = 0;

  static constexpr auto wire() {
    return fields(field("token", &FileToken::Token), field("expiresAt", &FileToken::ExpiresAt));
  }
  friend bool operator==(const FileToken&, const FileToken&) = default;
};

// ---- Voice ---------------------------------------------------------------------

// Payload of "ping": the client's clock, echoed.
struct Ping {
  std::int64_t TS = 0;

  static constexpr auto wire() { return fields(field("ts", &Ping::TS)); }
  friend bool operator==(const Ping&, const Ping&) = default;
};

// Reply to "ping".
struct Pong {
  // The number from Ping, given back so that the client can measure the round trip on its own
  // clock: sent at 1000 and back at 1045 gives 45, whatever ServerTS says.
  std::int64_t TS = 0;
  std::int64_t ServerTS = 0;

  static constexpr auto wire() {
    return fields(field("ts", &Pong::TS), field("serverTs", &Pong::ServerTS));
  }
  friend bool operator==(const Pong&, const Pong&) = default;
};

// Payload of "rtc.offer" and "rtc.answer". Type: "offer" or "answer".
struct SDP {
  std::string Type{};
  std::string Description{};  // the session description text

  static constexpr auto wire() {
    // Description goes out as "sdp", while in the channel records the member of that name is
    // "desc".
    return fields(field("type", &SDP::Type), field("sdp", &SDP::Description));
  }
  friend bool operator==(const SDP&, const SDP&) = default;
};

// Payload of "rtc.candidate".
struct ICECandidate {
  std::string Candidate{};
  std::optional<std::string> SDPMid{};
  // WebRTC counts media sections from 0, so 0 is the first one and cannot double as "not set". A
  // number above 65535 fails to decode.
  std::optional<std::uint16_t> SDPMLineIndex{};

  static constexpr auto wire() {
    using R = ICECandidate;
    return fields(field("candidate", &R::Candidate), omitempty("sdpMid", &R::SDPMid),
                  omitempty("sdpMLineIndex", &R::SDPMLineIndex));
  }
  friend bool operator==(const ICECandidate&, const ICECandidate&) = default;
};

// Payload of "whisper.set".
struct WhisperSet {
  // The number that a client puts in byte 1 of its upstream audio header extension to pick this
  // list. The 8-bit type alone admits up to 255, so decoding succeeds for 8 and the upper bound
  // needs its own check.
  std::uint8_t List = 0;  // whisper list number 0 to 7
  std::vector<std::uint32_t> Sessions{};
  std::vector<std::uint64_t> Channels{};
  bool Subchannels = false;

  static constexpr auto wire() {
    using R = WhisperSet;
    // Only "list" is written in all cases. A list without targets is sent as {"list":3}, and a
    // reader takes the missing members as empty.
    return fields(field("list", &R::List), omitempty("sessions", &R::Sessions),
                  omitempty("channels", &R::Channels), omitempty("subchannels", &R::Subchannels));
  }
  friend bool operator==(const WhisperSet&, const WhisperSet&) = default;
};

// Payload of "echo.test".
struct EchoTest {
  // The copies sent back for an echo test are marked with MetaEcho in the audio header extension.
  bool Enabled = false;

  static constexpr auto wire() { return fields(field("enabled", &EchoTest::Enabled)); }
  friend bool operator==(const EchoTest&, const EchoTest&) = default;
};

// ---- Screen sharing ------------------------------------------------------------

// Kinds of screen source.
inline constexpr std::string_view SourceMonitor = "monitor";
// The Kind members are plain text to be compared with these constants. Decoding accepts other
// words too.
inline constexpr std::string_view SourceWindow = "window";

// Payload of "screen.publish".
struct ScreenPublish {
  // Comes back in ScreenPublished, so a client with several requests under way can match each
  // share id to its source.
  std::uint32_t Local = 0;  // the client's own number for the source
  std::string Kind{};         // "monitor" or "window"
  std::string Name{};
  std::int64_t W = 0;
  std::int64_t H = 0;
  std::int64_t FPS = 0;
  std::int64_t Kbps = 0;

  static constexpr auto wire() {
    using R = ScreenPublish;
    return fields(field("local", &R::Local), field("kind", &R::Kind), field("name", &R::Name),
                  field("w", &R::W), field("h", &R::H), field("fps", &R::FPS),
                  field("kbps", &R::Kbps));
  }
  friend bool operator==(const ScreenPublish&, const ScreenPublish&) = default;
};

// Reply to "screen.publish".
struct ScreenPublished {
  std::uint32_t Local = 0;  // echoed
  // From here on the share goes by this number: ScreenResize, ScreenRef, ScreenWatch and
  // ScreenViewers take it, not Local.
  std::uint32_t ID = 0;     // the share id

  static constexpr auto wire() {
    return fields(field("local", &ScreenPublished::Local), field("id", &ScreenPublished::ID));
  }
  friend bool operator==(const ScreenPublished&, const ScreenPublished&) = default;
};

// Payload of "screen.resize".
struct ScreenResize {
  std::uint32_t ID = 0;
  // Plain values, so all three have to be sent each time: a missing one decodes to 0 and not to
  // "unchanged".
  std::int64_t W = 0;
  std::int64_t H = 0;
  std::int64_t FPS = 0;

  static constexpr auto wire() {
    using R = ScreenResize;
    return fields(field("id", &R::ID), field("w", &R::W), field("h", &R::H),
                  field("fps", &R::FPS));
  }
  friend bool operator==(const ScreenResize&, const ScreenResize&) = default;
};

// Payload of "screen.unpublish" and "screen.remove". Reason in "screen.remove":
// "stopped", "left", "upstream_lost" or "no_media".
struct ScreenRef {
  std::uint32_t ID = 0;
  std::string Reason{};

  static constexpr auto wire() {
    // The reason is dropped when empty, so an unpublish request is as short as {"id":5}.
    return fields(field("id", &ScreenRef::ID), omitempty("reason", &ScreenRef::Reason));
  }
  friend bool operator==(const ScreenRef&, const ScreenRef&) = default;
};

// Payload of "screen.watch": the shares the client wants to receive.
struct ScreenWatch {
  std::vector<std::uint32_t> IDs{};

  // Written even when empty, so that a client can also say it wants no share at all.
  static constexpr auto wire() { return fields(field("ids", &ScreenWatch::IDs)); }
  friend bool operator==(const ScreenWatch&, const ScreenWatch&) = default;
};

// Payload of "screen.add" and "screen.update".
struct ScreenSource {
  // The record holds a share's full state and serves "screen.add", "screen.update" and the list in
  // Welcome alike. An update is therefore not a difference, and a receiver can replace its entry
  // for this id.
  std::uint32_t ID = 0;
  std::uint32_t Session = 0;  // the owner
  std::string Kind{};
  std::string Name{};
  std::int64_t W = 0;
  std::int64_t H = 0;
  std::int64_t FPS = 0;
  std::int64_t Viewers = 0;
  std::int64_t Started = 0;

  static constexpr auto wire() {
    using R = ScreenSource;
    return fields(field("id", &R::ID), field("sid", &R::Session), field("kind", &R::Kind),
                  field("name", &R::Name), field("w", &R::W), field("h", &R::H),
                  field("fps", &R::FPS), field("viewers", &R::Viewers),
                  field("started", &R::Started));
  }
  friend bool operator==(const ScreenSource&, const ScreenSource&) = default;
};

// Payload of "screen.viewers".
struct ScreenViewers {
  std::uint32_t ID = 0;
  std::vector<std::uint32_t> Sessions{};

  static constexpr auto wire() {
    // The session list is called "sids" here but "sessions" in WhisperSet.
    return fields(field("id", &ScreenViewers::ID), field("sids", &ScreenViewers::Sessions));
  }
  friend bool operator==(const ScreenViewers&, const ScreenViewers&) = default;
};

// Payload of "video.up.offer", "video.down.offer" and "video.down.answer".
struct VideoSDP {
  // What sets this record apart from SDP. It ties a description to one connection, so an answer
  // that belongs to an earlier generation can be recognised. 0 is written too.
  std::uint32_t Gen = 0;  // generation number of the connection
  std::string Type{};
  std::string Description{};  // the session description text

  static constexpr auto wire() {
    return fields(field("gen", &VideoSDP::Gen), field("type", &VideoSDP::Type),
                  field("sdp", &VideoSDP::Description));
  }
  friend bool operator==(const VideoSDP&, const VideoSDP&) = default;
};

// Reply to "hello": the snapshot a session starts from.
struct Welcome {
  // Welcome comes last among the records because it holds ServerInfo, ServerLimits and others by
  // value, which needs their complete types.
  std::uint32_t Session = 0;
  std::string UID{};
  std::string Role{};
  ServerInfo Server{};
  std::vector<proto::Channel> Channels{};
  std::vector<proto::User> Users{};  // all logged-in users, this one included
  // The rights themselves, next to the role, so that a client need not know which role brings
  // which right. They depend on a server setting as well, as PermissionsFor shows.
  Permissions Perms{};
  std::vector<ICEServer> ICEServers{};
  ServerLimits Limits{};
  // Left out at 0, so a missing "chatSeq" reads as 0.
  std::uint64_t ChatSeq = 0;  // current highest message id
  std::vector<DMSummary> DMs{};
  std::vector<std::string> Features{};    // features granted to this session
  std::vector<ScreenSource> Screens{};  // live shares

  static constexpr auto wire() {
    using R = Welcome;
    // The session goes out as "session", not as "sid" as in User. channels and users are written
    // even when empty, but empty iceServers, dms, features and screens are dropped, so a client
    // must take a missing list as an empty one.
    return fields(field("session", &R::Session), field("uid", &R::UID), field("role", &R::Role),
                  field("server", &R::Server), field("channels", &R::Channels),
                  field("users", &R::Users), field("perms", &R::Perms),
                  omitempty("iceServers", &R::ICEServers), field("limits", &R::Limits),
                  omitempty("chatSeq", &R::ChatSeq), omitempty("dms", &R::DMs),
                  omitempty("features", &R::Features), omitempty("screens", &R::Screens));
  }
  // A record added to this header must also join the list below, since the fuzz driver takes its
  // record types from there and would otherwise pass it by.
  friend bool operator==(const Welcome&, const Welcome&) = default;
};

// Every record above, for code that must handle each of them (the codec's
// instantiations, tests).
#define VORLANE_PROTO_RECORDS(X)                                                         \
  X(Hello) X(ServerHello) X(Welcome) X(ServerInfo) X(ServerLimits) X(ScreenLimits)       \
  X(ICEServer) X(DMSummary) X(User) X(UserDetails) X(UserLeave) X(UserMove) X(SelfUpdate) \
  X(SessionRef) X(PokeReq) X(Poke) X(Notice) X(Kicked) X(Codec) X(Channel) X(ChannelSpec) \
  X(ChannelEdit) X(JoinChannel) X(IDRef) X(ChatTarget) X(ChatSend) X(Attachment)          \
  X(ChatMessage) X(ChatEdit) X(MsgRef) X(ChatReact) X(ChatHistoryReq) X(ChatHistory)      \
  X(ChatTyping) X(KickReq) X(BanReq) X(Ban) X(BanList) X(MoveUserReq) X(ServerMuteReq)    \
  X(SetRoleReq) X(ServerEdit) X(TokenUse) X(TokenCreate) X(Token) X(FileToken) X(Ping)    \
  X(Pong) X(SDP) X(ICECandidate) X(WhisperSet) X(EchoTest) X(ScreenPublish)               \
  X(ScreenPublished) X(ScreenResize) X(ScreenRef) X(ScreenWatch) X(ScreenSource)          \
  X(ScreenViewers) X(VideoSDP)

}  // namespace vorlane::proto
