// Every record: its member table is complete and in declaration order, its members
// carry the wire names and omitempty rules of the protocol, and it survives a round
// trip with every member set and with every member empty.
#include <gtest/gtest.h>

#include <boost/pfr.hpp>

#include <limits>
#include <map>
#include <set>

#include "json.hpp"
#include "vorlane/proto/records.hpp"

namespace vorlane::proto {
namespace {

// These traits let fill choose a branch by the shape of a type. They match the bare type only, so
// a reference or const has to be stripped first.
template <typename T> struct IsOptional : std::false_type {};
template <typename T> struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T> struct IsVector : std::false_type {};
template <typename T> struct IsVector<std::vector<T>> : std::true_type {};
template <typename T> struct IsMap : std::false_type {};
template <typename K, typename V> struct IsMap<std::map<K, V>> : std::true_type {};

// Declared ahead because fill and fillEntry call each other: a record leads to its entries, and an
// entry to the member's value, which may be a record again.
template <typename R, typename Entry>
void fillEntry(R& r, const Entry& e, int depth);

// Sets every member to a value that is not empty and that exercises the encoding:
// extreme integers, text that needs escaping, two list elements.
template <typename T>
void fill(T& v, int depth = 0) {
  // bool also satisfies std::unsigned_integral, so it has its branch before the integers.
  if constexpr (std::same_as<T, bool>) {
    v = true;
  } else if constexpr (std::unsigned_integral<T>) {
    // The largest value shows up a codec that goes through a double or a narrower type:
    // 18446744073709551615 would not survive either.
    v = std::numeric_limits<T>::max();
  } else if constexpr (std::signed_integral<T>) {
    v = std::numeric_limits<T>::min();
  } else if constexpr (std::floating_point<T>) {
    // This is 1.2345625e-6, just above the point where the writer changes to an exponent.
    v = 1234.5625e-9;
  } else if constexpr (std::same_as<T, std::string>) {
    // The depth at the end makes texts at different levels differ, so a value that lands one level
    // too high or too low breaks the comparison. Strings at the same level are equal.
    v = "<a&b> \"q\" \\ \xe2\x80\xa8 \xc3\xa9\n" + std::to_string(depth);
  } else if constexpr (IsOptional<T>::value) {
    // The optional must hold a value before it can be filled through the reference.
    v.emplace();
    fill(*v, depth + 1);
  } else if constexpr (IsVector<T>::value) {
    v.resize(2);
    for (auto& e : v) fill(e, depth + 1);
  } else if constexpr (IsMap<T>::value) {
    // One key gets a filled value and the other an empty one, so the round trip must also keep a
    // key that has nothing under it.
    typename T::mapped_type a, b;
    fill(a, depth + 1);
    v["\xf0\x9f\x91\x8d"] = a;
    v["+1"] = b;
  } else {
    // A record has no branch of its own kind above, so it ends up here. The fold visits the
    // entries of its wire() table from left to right.
    std::apply([&](const auto&... e) { (fillEntry(v, e, depth), ...); }, T::wire());
  }
}

template <typename R, typename Entry>
void fillEntry(R& r, const Entry& e, int depth) {
  // An entry either points to a member or stands for a whole base class; only the first kind has a
  // member field.
  if constexpr (requires { e.member; }) {
    fill(r.*e.member, depth + 1);
  } else {
    using Base = typename Entry::Base;
    // The depth stays the same, since inherited members are written at the same level as the
    // record's own: UserDetails starts with the names of User.
    fill(static_cast<Base&>(r), depth);
  }
}

// Sets every std::optional member present with an empty value: still written.
template <typename R>
void presentButEmpty(R& r) {
  // Goes one level deep: base entries are skipped, and a record inside an optional keeps its own
  // optionals absent.
  std::apply(
      [&](const auto&... e) {
        (
            [&] {
              if constexpr (requires { e.member; }) {
                auto& m = r.*e.member;
                // decltype gives a reference here, which IsOptional would not match, so it is
                // stripped first.
                if constexpr (IsOptional<std::remove_cvref_t<decltype(m)>>::value) m.emplace();
              }
            }(),
            ...);
      },
      R::wire());
}

// The member names of an encoded record, comma-separated in order.
std::string names(const std::string& encoded) {
  // Uses the parser and not the record decoder, because the tree keeps order and duplicates; a
  // member written twice would appear twice. Names inside nested records are not listed, and a
  // record without members gives an empty string.
  auto n = json::Parse(encoded);
  EXPECT_TRUE(n);
  std::string out;
  for (const auto& m : n->members) out += (out.empty() ? "" : ",") + m.key;
  return out;
}

// The protocol's member lists: all members, then those written when every member
// is empty (false, 0, "", empty list, absent reference).
struct Expected {
  std::string all;
  std::string whenEmpty;
};

// Keyed by the type's name as the test macro spells it, so renaming a record means changing its
// key here. The table is built on the first call and then shared.
const std::map<std::string, Expected>& expected() {
  static const std::map<std::string, Expected> table = {
      {"Hello", {"version,client,platform,nick,pubKey,sig,certFp,password,channel,channelPassword,"
                 "muted,deaf,dmSince,features",
                 "version,client,platform,nick,pubKey,sig,certFp"}},
      {"ServerHello", {"version,software,name,nonce,passwordRequired",
                       "version,software,name,nonce,passwordRequired"}},
      {"Welcome", {"session,uid,role,server,channels,users,perms,iceServers,limits,chatSeq,dms,"
                   "features,screens",
                   "session,uid,role,server,channels,users,perms,limits"}},
      {"ServerInfo", {"name,welcome,software,maxUsers,defaultChannel,afkChannel,afkAfterSec",
                      "name,welcome,software,maxUsers,defaultChannel"}},
      {"ServerLimits", {"maxChatLen,maxUploadBytes,historyDays,screen",
                        "maxChatLen,maxUploadBytes,historyDays"}},
      {"ScreenLimits", {"maxSources,maxKbps", "maxSources,maxKbps"}},
      {"ICEServer", {"urls,username,credential", "urls"}},
      {"DMSummary", {"uid,nick,unread,lastId,lastTs,preview", "uid,nick,unread,lastId,lastTs,preview"}},
      {"User", {"sid,uid,nick,ch,role,muted,deaf,serverMuted,away,awayMsg,status,client,platform,"
                "connectedAt,avatar",
                "sid,uid,nick,ch,role,muted,deaf,serverMuted,away,connectedAt"}},
      {"UserDetails", {"sid,uid,nick,ch,role,muted,deaf,serverMuted,away,awayMsg,status,client,"
                       "platform,connectedAt,avatar,rttMs,jitterMs,lossUpPct,lossDownPct,bytesUp,"
                       "bytesDown,idleMs,ip",
                       "sid,uid,nick,ch,role,muted,deaf,serverMuted,away,connectedAt,rttMs,"
                       "jitterMs,lossUpPct,lossDownPct,bytesUp,bytesDown,idleMs"}},
      {"UserLeave", {"sid,reason,by,msg", "sid,reason"}},
      {"UserMove", {"sid,from,to,by", "sid,from,to"}},
      {"SelfUpdate", {"nick,muted,deaf,away,awayMsg,status,avatar", ""}},
      {"SessionRef", {"sid", "sid"}},
      {"PokeReq", {"sid,msg", "sid,msg"}},
      {"Poke", {"from,fromNick,msg", "from,fromNick,msg"}},
      {"Notice", {"level,text", "level,text"}},
      {"Kicked", {"reason,by,msg,expires", "reason"}},
      {"Codec", {"bitrate,music", "bitrate,music"}},
      {"Channel", {"id,parent,name,topic,desc,sort,hasPassword,maxUsers,permanent,default,noVoice,"
                   "codec,owner",
                   "id,parent,name,sort,hasPassword,maxUsers,permanent,default,noVoice,codec"}},
      {"ChannelSpec", {"parent,name,topic,desc,sort,password,maxUsers,permanent,noVoice,codec,join",
                       "parent,name,sort,maxUsers,permanent,noVoice,codec,join"}},
      {"ChannelEdit", {"id,parent,name,topic,desc,sort,password,maxUsers,permanent,default,noVoice,"
                       "codec",
                       "id"}},
      {"JoinChannel", {"channel,password", "channel"}},
      {"IDRef", {"id", "id"}},
      {"ChatTarget", {"kind,id,uid", "kind"}},
      {"ChatSend", {"target,text,replyTo,attachments,nonce", "target,text"}},
      {"Attachment", {"id,name,size,mime,w,h", "id,name,size,mime"}},
      {"ChatMessage", {"id,target,fromUid,fromNick,fromSid,text,ts,editedTs,deleted,replyTo,"
                       "attachments,reactions,nonce,mentions",
                       "id,target,fromUid,fromNick,text,ts"}},
      {"ChatEdit", {"id,text", "id,text"}},
      {"MsgRef", {"id", "id"}},
      {"ChatReact", {"id,emoji,on", "id,emoji,on"}},
      {"ChatHistoryReq", {"target,before,limit", "target"}},
      {"ChatHistory", {"target,messages,more", "target,messages,more"}},
      {"ChatTyping", {"target,sid", "target"}},
      {"KickReq", {"sid,fromServer,reason", "sid,fromServer"}},
      {"BanReq", {"sid,uid,ip,durationSec,reason", "ip,durationSec"}},
      {"Ban", {"id,uid,ip,nick,reason,by,created,expires", "id,created,expires"}},
      {"BanList", {"bans", "bans"}},
      {"MoveUserReq", {"sid,channel", "sid,channel"}},
      {"ServerMuteReq", {"sid,muted", "sid,muted"}},
      {"SetRoleReq", {"uid,role", "uid,role"}},
      {"ServerEdit", {"name,welcome,maxUsers,defaultChannel,afkChannel,afkAfterSec", ""}},
      {"TokenUse", {"token", "token"}},
      {"TokenCreate", {"role", "role"}},
      {"Token", {"token,role", "token,role"}},
      {"FileToken", {"token,expiresAt", "token,expiresAt"}},
      {"Ping", {"ts", "ts"}},
      {"Pong", {"ts,serverTs", "ts,serverTs"}},
      {"SDP", {"type,sdp", "type,sdp"}},
      {"ICECandidate", {"candidate,sdpMid,sdpMLineIndex", "candidate"}},
      {"WhisperSet", {"list,sessions,channels,subchannels", "list"}},
      {"EchoTest", {"enabled", "enabled"}},
      {"ScreenPublish", {"local,kind,name,w,h,fps,kbps", "local,kind,name,w,h,fps,kbps"}},
      {"ScreenPublished", {"local,id", "local,id"}},
      {"ScreenResize", {"id,w,h,fps", "id,w,h,fps"}},
      {"ScreenRef", {"id,reason", "id"}},
      {"ScreenWatch", {"ids", "ids"}},
      {"ScreenSource", {"id,sid,kind,name,w,h,fps,viewers,started",
                        "id,sid,kind,name,w,h,fps,viewers,started"}},
      {"ScreenViewers", {"id,sids", "id,sids"}},
      {"VideoSDP", {"gen,type,sdp", "gen,type,sdp"}},
  };
  return table;
}

// The member table lists every data member once, in declaration order.
template <typename R>
void checkTableCoversMembers(const std::string& name) {
  // The entry for the base has no member pointer either, so the body would not compile for
  // UserDetails; if constexpr discards it.
  if constexpr (!std::is_same_v<R, UserDetails>) {  // pfr cannot see base classes
    R r{};
    // Addresses are compared, not names or values. Both lists come from the same object r, so
    // equal lists mean the same members in the same order, and a forgotten, repeated or swapped
    // entry makes them differ.
    std::vector<const void*> table;
    std::apply([&](const auto&... e) { (table.push_back(&(r.*e.member)), ...); }, R::wire());
    std::vector<const void*> declared;
    // pfr visits the fields in the order they are declared, without using wire(), which makes it
    // an independent witness.
    boost::pfr::for_each_field(r, [&](const auto& f) { declared.push_back(&f); });
    EXPECT_EQ(table, declared) << name;
  }
}

// Takes a record through three states: all members filled, all empty, and optionals present but
// empty. A failed ASSERT ends only this call, so the remaining records are still checked.
template <typename R>
void checkRecord(const std::string& name) {
  SCOPED_TRACE(name);
  checkTableCoversMembers<R>(name);
  auto want = expected().find(name);
  ASSERT_NE(want, expected().end()) << "no expectation for " << name;

  R full{};
  fill(full);
  auto encoded = Marshal(full);
  ASSERT_TRUE(encoded) << encoded.error().text();
  // Checking the names separately matters, as a misspelled name would pass a round trip when
  // writer and reader share the same table.
  EXPECT_EQ(names(*encoded), want->second.all);
  R back{};
  ASSERT_TRUE(Unmarshal(*encoded, back));
  EXPECT_TRUE(back == full) << *encoded;

  R empty{};
  encoded = Marshal(empty);
  ASSERT_TRUE(encoded);
  // Shows which members are left out when empty. For Ping it is none, so "ts" remains; for
  // SelfUpdate it is all of them, so the list is an empty string.
  EXPECT_EQ(names(*encoded), want->second.whenEmpty);
  R backEmpty{};
  fill(backEmpty);
  backEmpty = R{};
  ASSERT_TRUE(Unmarshal(*encoded, backEmpty));
  EXPECT_TRUE(backEmpty == empty) << *encoded;

  // Absent and empty are different messages: an edit that sets a text to "" must not turn into one
  // that leaves it alone. This pass fails if the writer drops a present but empty optional, or the
  // reader makes it absent.
  R present{};
  presentButEmpty(present);
  encoded = Marshal(present);
  ASSERT_TRUE(encoded);
  R backPresent{};
  ASSERT_TRUE(Unmarshal(*encoded, backPresent));
  EXPECT_TRUE(backPresent == present) << *encoded;
}

TEST(Records, EveryRecordHasItsWireFormAndRoundTrips) {
  // Finds leftovers in the table. checkRecord already fails for a record without an expectation,
  // so a differing count means an expectation that no record uses.
  std::set<std::string> seen;
#define VORLANE_CHECK(T) checkRecord<T>(#T); seen.insert(#T);
  // Calls the check once for each record in the list, with #T turning the type into its key in the
  // table.
  VORLANE_PROTO_RECORDS(VORLANE_CHECK)
#undef VORLANE_CHECK
  EXPECT_EQ(seen.size(), expected().size());
}

TEST(Records, WelcomeWithoutScreensHasNoScreenMembers) {
  // The feature is chosen so that its name doesn't contain "screen"; the search below covers the
  // whole text, feature names included.
  Welcome w{.Session = 1, .Features = {"chatnonce1"}};
  auto text = Marshal(w);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("screen"), std::string::npos) << *text;
  w.Features.push_back("screen1");
  w.Limits.Screen = ScreenLimits{.MaxSources = 2};
  text = Marshal(w);
  // Once the optional limits are set they appear in full, with maxKbps written as 0.
  EXPECT_NE(text->find(R"("limits":{"maxChatLen":0,"maxUploadBytes":0,"historyDays":0,"screen":{"maxSources":2,"maxKbps":0}})"),
            std::string::npos) << *text;
  // The list of screens is still empty and so left out. The quotes in the search keep the feature
  // "screen1" and the limits member "screen" from matching.
  EXPECT_EQ(text->find("\"screens\""), std::string::npos) << *text;
}

// The first frame puts id before t and carries an unknown member holding an object; neither may
// disturb the known members.
TEST(Records, TypicalFramesReadAsAClientWritesThem) {
  // Written the way a JavaScript client serialises (key order of its own, spaces).
  auto env = DecodeEnvelope(R"({ "id": 12, "t": "hello", "d": {
      "version": 1, "client": "vorlane-desktop", "platform": "linux", "nick": "Bob",
      "pubKey": "AAAA", "sig": "BBBB", "certFp": "ab", "muted": true,
      "features": ["screen1", "chatnonce1"], "futureThing": {"x": 1} } })");
  ASSERT_TRUE(env) << env.error().text();
  auto h = Decode<Hello>(*env);
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(env->ID, 12u);
  EXPECT_EQ(*h, (Hello{.Version = 1, .Client = "vorlane-desktop", .Platform = "linux", .Nick = "Bob",
                       .PubKey = "AAAA", .Sig = "BBBB", .CertFP = "ab", .Muted = true,
                       .Features = {"screen1", "chatnonce1"}}));

  // This frame has no id, which a client may leave out.
  env = DecodeEnvelope(R"({"t":"rtc.candidate","d":{"candidate":"candidate:1 1 udp 1 127.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0}})");
  ASSERT_TRUE(env);
  auto c = Decode<ICECandidate>(*env);
  ASSERT_TRUE(c);
  // "0" and 0 are real values here: both must arrive as present, since a reader that took zero for
  // empty would lose the media line index.
  EXPECT_EQ(c->SDPMid, std::optional<std::string>("0"));
  EXPECT_EQ(c->SDPMLineIndex, std::optional<std::uint16_t>(0));
}

}  // namespace
}  // namespace vorlane::proto
