// The wire rules of the record codec, exercised through real records.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vorlane/proto/proto.hpp"
#include "vorlane/proto/records.hpp"

namespace vorlane::proto {
namespace {

// Marshals v and hands back the JSON text. A refused value is recorded as a test failure and gives
// an empty string, so the caller's comparison fails too instead of reading a result that isn't
// there. The error text is touched only when the check fails, as a success has no error to read.
template <typename T>
std::string marshal(const T& v) {
  auto r = Marshal(v);
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : std::string();
}

// Reads text into a value-initialized T, so members the text doesn't name show their defaults. The
// error is passed on rather than checked here, because some callers expect the read to fail.
template <typename T>
Result<T> unmarshal(std::string_view text) {
  T v{};
  if (auto r = Unmarshal(text, v); !r) return std::unexpected(r.error());
  return v;
}

// ---- Encoding --------------------------------------------------------------------

TEST(Encode, EnvelopeWithAndWithoutPayload) {
  EXPECT_EQ(*Encode("ok", 7), R"({"t":"ok","id":7})");
  // An id of 0 counts as empty and is left out, as is a payload that was never set.
  EXPECT_EQ(*Encode("ok", 0), R"({"t":"ok"})");
  EXPECT_EQ(*Encode("ok", 3, Pong{.TS = 5, .ServerTS = 6}),
            R"({"t":"ok","id":3,"d":{"ts":5,"serverTs":6}})");
  // A payload need not be a record: a plain string goes under d as a JSON string.
  EXPECT_EQ(*Encode("token.use", 2, std::string("mod")), R"({"t":"token.use","id":2,"d":"mod"})");
  EXPECT_EQ(*Encode("err", 9, Error{.Code = "rate_limited", .Message = "slow down", .RetryAfterMs = 1500}),
            R"({"t":"err","id":9,"d":{"code":"rate_limited","msg":"slow down","retryAfterMs":1500}})");
  EXPECT_EQ(*Encode("err", 1, Error{.Code = "internal"}), R"({"t":"err","id":1,"d":{"code":"internal"}})");
}

TEST(Encode, UserAlwaysCarriesItsFlagsButNoEmptyTexts) {
  User u{.Session = 4, .UID = "u", .Nick = "n", .Channel = 1, .Role = "user"};
  EXPECT_EQ(marshal(u),
            R"({"sid":4,"uid":"u","nick":"n","ch":1,"role":"user","muted":false,"deaf":false,)"
            R"("serverMuted":false,"away":false,"connectedAt":0})");
  // Members come out in the order of the record's table, not of assignment: awayMsg lands between
  // away and connectedAt, although it was empty a moment ago.
  u.AwayMessage = "brb";
  u.AvatarID = "f";
  EXPECT_EQ(marshal(u),
            R"({"sid":4,"uid":"u","nick":"n","ch":1,"role":"user","muted":false,"deaf":false,)"
            R"("serverMuted":false,"away":false,"awayMsg":"brb","connectedAt":0,"avatar":"f"})");
}

TEST(Encode, OptionalMembersAreWrittenWhenPresentEvenIfEmpty) {
  EXPECT_EQ(marshal(SelfUpdate{}), "{}");
  // For an optional member, emptiness means absence only. An empty nick or a false flag that was
  // set is still written, which lets a partial update tell "set to empty" from "leave alone".
  EXPECT_EQ(marshal(SelfUpdate{.Nick = "", .Muted = false}), R"({"nick":"","muted":false})");
  EXPECT_EQ(marshal(ChannelEdit{.ID = 3, .Sort = 0, .Codec = Codec{}}),
            R"({"id":3,"sort":0,"codec":{"bitrate":0,"music":false}})");
  EXPECT_EQ(marshal(ServerLimits{.MaxChatLen = 4000}),
            R"({"maxChatLen":4000,"maxUploadBytes":0,"historyDays":0})");
  // A present but default record is written in full, since its own members are not omitted at
  // zero.
  EXPECT_EQ(marshal(ServerLimits{.Screen = ScreenLimits{}}),
            R"({"maxChatLen":0,"maxUploadBytes":0,"historyDays":0,"screen":{"maxSources":0,"maxKbps":0}})");
}

TEST(Encode, EmptyListsOmittedOnlyWithOmitempty) {
  // Without omitempty an empty list must appear as [], never as null or a missing member.
  EXPECT_EQ(marshal(ScreenWatch{}), R"({"ids":[]})");
  EXPECT_EQ(marshal(BanList{}), R"({"bans":[]})");
  EXPECT_EQ(marshal(ChatSend{.Target = {.Kind = "server"}}), R"({"target":{"kind":"server"},"text":""})");
  // Here channels is also empty but is omitted, unlike the lists above. 4294967295 is the largest
  // uint32 and must not turn negative.
  EXPECT_EQ(marshal(WhisperSet{.List = 7, .Sessions = {1, 4294967295u}}),
            R"({"list":7,"sessions":[1,4294967295]})");
}

TEST(Encode, EmbeddedRecordComesFirstAndFloatsAreShortest) {
  // The embedded User has no member name of its own. Its members are written into the same object
  // and share the flag that places commas, so sid opens the object and rttMs follows connectedAt
  // without a nested brace.
  UserDetails d;
  d.Session = 1;
  d.Role = "admin";
  d.RTTMs = 12.5;
  d.JitterMs = 0.1;
  // 1e-7 and 1e21 take the exponent form, the latter with an explicit plus sign. The integer
  // extremes below are 20 characters long each, which fits the encoder's 24-byte buffer.
  d.LossUpPct = 1e-7;
  d.LossDownPct = 1e21;
  d.BytesUp = std::numeric_limits<std::uint64_t>::max();
  d.IdleMs = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(marshal(d),
            R"({"sid":1,"uid":"","nick":"","ch":0,"role":"admin","muted":false,"deaf":false,)"
            R"("serverMuted":false,"away":false,"connectedAt":0,"rttMs":12.5,"jitterMs":0.1,)"
            R"("lossUpPct":1e-7,"lossDownPct":1e+21,"bytesUp":18446744073709551615,"bytesDown":0,)"
            R"("idleMs":-9223372036854775808})");

  // JSON has no NaN, so the encoder returns an error instead of text. It passes up through the
  // members, and Encode puts the message type in front.
  d.RTTMs = std::nan("");
  auto r = Encode("ok", 1, d);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("proto: marshal ok: ")) << r.error().text();
}

TEST(Encode, MapKeysInByteOrder) {
  // Keys are inserted out of order on purpose. By unsigned bytes they sort as Z (5a), a (61), b
  // (62), then the two-byte key starting with c3; a signed comparison would put that last one
  // first. The empty list under Z stays, because map entries are not subject to omitempty.
  ChatMessage m{.ID = std::numeric_limits<std::uint64_t>::max(), .Target = {.Kind = "dm", .UID = "x"}};
  m.Reactions["\xc3\xa9"] = {"u1"};
  m.Reactions["b"] = {"u2", "u3"};
  m.Reactions["Z"] = {};
  m.Reactions["a"] = {"u4"};
  EXPECT_EQ(marshal(m),
            R"({"id":18446744073709551615,"target":{"kind":"dm","uid":"x"},"fromUid":"",)"
            R"("fromNick":"","text":"","ts":0,"reactions":{"Z":[],"a":["u4"],"b":["u2","u3"],)"
            "\"\xc3\xa9\":[\"u1\"]}}");
}

TEST(Encode, ChatTextIsEscaped) {
  ChatMessage m{.ID = 1, .Target = {.Kind = "server"}, .Text = "<b>&</b>\n\xe2\x80\xa8"};
  auto env = Encode("chat.msg", 0, m);
  ASSERT_TRUE(env);
  EXPECT_NE(env->find(R"("text":"\u003cb\u003e\u0026\u003c/b\u003e\n\u2028")"), std::string::npos) << *env;
  EXPECT_EQ(env->find('<'), std::string::npos);
}

// ---- Decoding --------------------------------------------------------------------

TEST(DecodeEnvelope, AcceptsAndRefuses) {
  struct Case { std::string in; bool ok; std::string t; std::uint32_t id; std::string d; };
  // Each key is looked up by itself, so the last duplicate wins in either spelling: T then t gives
  // the value of t. A null leaves its member at the default, and a bare null does so for the whole
  // envelope. The payload loses its spaces but keeps numbers as written, such as 2.50. An id of
  // 1.0 or 1e0 is refused for its notation, though its value is whole.
  const Case cases[] = {
      {R"({"t":"ping","id":1})", true, "ping", 1, ""},
      {R"({"T":"ping","ID":1})", true, "ping", 1, ""},
      {R"({"Id":4294967295,"t":"x"})", true, "x", 4294967295u, ""},
      {R"({"t":"a","t":"b"})", true, "b", 0, ""},
      {R"({"t":"a","T":"b"})", true, "b", 0, ""},
      {R"({"T":"b","t":"a"})", true, "a", 0, ""},
      {R"({"t":null,"id":null,"d":null})", true, "", 0, ""},
      {R"({"t":"x","extra":[1,{"y":null}],"d":{ "a" : [ 1, 2.50 ] }})", true, "x", 0, R"({"a":[1,2.50]})"},
      {R"({"t":"x","d":"s"})", true, "x", 0, R"("s")"},
      {"null", true, "", 0, ""},
      {R"({"t":"x","id":-1})", false, "", 0, ""},
      {R"({"t":"x","id":4294967296})", false, "", 0, ""},
      {R"({"t":"x","id":1.0})", false, "", 0, ""},
      {R"({"t":"x","id":1e0})", false, "", 0, ""},
      {R"({"t":"x","id":"1"})", false, "", 0, ""},
      {R"({"t":1})", false, "", 0, ""},
      {R"({"t":"x"}{})", false, "", 0, ""},
      {R"([{"t":"x"}])", false, "", 0, ""},
      {R"("ping")", false, "", 0, ""},
      {R"({"t":"x",})", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    auto env = DecodeEnvelope(c.in);
    ASSERT_EQ(env.has_value(), c.ok) << c.in;
    if (!env) continue;
    EXPECT_EQ(env->T, c.t) << c.in;
    EXPECT_EQ(env->ID, c.id) << c.in;
    EXPECT_EQ(env->D.text, c.d) << c.in;
  }
}

// A payload nested deeper than a payload may be is the error of that request: the
// envelope still reads (up to a far deeper limit), its payload does not decode.
TEST(DecodeEnvelope, PayloadNestedTooDeepFailsOnlyItsDecode) {
  auto nested = [](std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  struct Case { std::size_t levels; bool envelope; bool payload; };
  const Case cases[] = {{32, true, true}, {33, true, false}, {1023, true, false}, {1024, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.levels);
    // The object under d is one level itself, hence levels - 1 arrays inside it, and the envelope
    // adds one more. With 1023 payload levels the frame is 1024 deep, just within the envelope's
    // limit; 1024 makes it 1025 and fails. The member is unknown to Ping and would be skipped, so
    // a failed decode can only come from the depth.
    auto env = DecodeEnvelope(R"({"t":"ping","id":3,"d":{"unknown":)" + nested(c.levels - 1) + "}}");
    ASSERT_EQ(env.has_value(), c.envelope);
    if (!env) {
      EXPECT_TRUE(env.error().text().starts_with("invalid JSON: ")) << env.error().text();
      continue;
    }
    EXPECT_EQ(env->T, "ping");
    EXPECT_EQ(env->ID, 3u);
    Ping p;
    auto r = Decode(*env, p);
    EXPECT_EQ(r.has_value(), c.payload);
    if (!r) {
      EXPECT_TRUE(r.error().text().starts_with("proto: decode ping: invalid JSON: "))
          << r.error().text();
    }
  }
  // Malformed text inside the payload is still a malformed envelope.
  EXPECT_FALSE(DecodeEnvelope(R"({"t":"ping","id":1,"d":{"ts":1,}})"));
  // Leading zeros are not JSON. The payload is parsed while it is copied, so bad text never
  // reaches a handler.
  EXPECT_FALSE(DecodeEnvelope(R"({"t":"ping","id":1,"d":{"ts":01}})"));
}

TEST(DecodePayload, MissingPayloadGivesDefaultsAndRecordIsFresh) {
  auto env = DecodeEnvelope(R"({"t":"ping","id":1})");
  ASSERT_TRUE(env);
  // The old value must not survive: a missing payload still resets the target to its defaults.
  Ping p{.TS = 99};
  ASSERT_TRUE(Decode(*env, p));
  EXPECT_EQ(p.TS, 0);

  env = DecodeEnvelope(R"({"t":"hello","d":{"nick":"x"}})");
  ASSERT_TRUE(env);
  Hello h{.Version = 1, .Nick = "old", .Muted = true};
  ASSERT_TRUE(Decode(*env, h));
  EXPECT_EQ(h, Hello{.Nick = "x"});
}

TEST(DecodePayload, ErrorsNameTheTypeAndTheMember) {
  struct Case { std::string frame, want; };
  // Errors are wrapped from the innermost container outwards, so the path reads from the top.
  // Element numbers start at 0: in [1,-2] the second element is element 1. A minus sign is
  // reported as out of range for unsigned types. An error at the payload's root has no member to
  // name.
  const Case cases[] = {
      {R"({"t":"hello","d":{"version":"1"}})",
       R"(proto: decode hello: member "version": expected number, got string)"},
      {R"({"t":"chat.send","d":{"target":{"kind":5}}})",
       R"(proto: decode chat.send: member "target": member "kind": expected string, got number)"},
      {R"({"t":"whisper.set","d":{"sessions":[1,-2]}})",
       R"(proto: decode whisper.set: member "sessions": element 1: number -2 out of range for uint32)"},
      {R"({"t":"ping","d":[]})", R"(proto: decode ping: expected object, got array)"},
      {R"({"t":"ping","d":{"ts":1.5}})", R"(proto: decode ping: member "ts": number 1.5 is not an integer)"},
  };
  for (const auto& c : cases) {
    auto env = DecodeEnvelope(c.frame);
    ASSERT_TRUE(env) << c.frame;
    Hello h;
    ChatSend cs;
    WhisperSet w;
    Ping p;
    // This starts as a success, so a frame whose type matches none of the branches fails the
    // assertion below.
    Result<void> r;
    if (env->T == "hello") r = Decode(*env, h);
    if (env->T == "chat.send") r = Decode(*env, cs);
    if (env->T == "whisper.set") r = Decode(*env, w);
    if (env->T == "ping") r = Decode(*env, p);
    ASSERT_FALSE(r) << c.frame;
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST(Decode, MemberNamesMatchExactlyThenWithoutCase) {
  auto h = unmarshal<Hello>(R"({"NICK":"a","PubKey":"k","certfp":"F","\u017fig":"s","dmsince":7})");
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(h->Nick, "a");
  EXPECT_EQ(h->PubKey, "k");
  EXPECT_EQ(h->CertFP, "F");
  EXPECT_EQ(h->Sig, "s");  // long s folds to s
  EXPECT_EQ(h->DMSince, 7u);

  // An exact match gets no precedence over a later one that differs in case: Nick comes last, so d
  // replaces c.
  auto dup = unmarshal<Hello>(R"({"nick":"a","NICK":"b","nick":"c","Nick":"d","version":1,"version":2})");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->Nick, "d");
  EXPECT_EQ(dup->Version, 2);

  // The embedded record's members are searched along with the record's own, first exactly and then
  // folded, so SID reaches User.
  auto details = unmarshal<UserDetails>(R"({"SID":3,"rttms":2.5,"ip":"1.2.3.4"})");
  ASSERT_TRUE(details);
  EXPECT_EQ(details->Session, 3u);  // a member of the embedded User
  EXPECT_EQ(details->RTTMs, 2.5);
  EXPECT_EQ(details->IP, "1.2.3.4");
}

TEST(Decode, NullKeepsTheDefaultAndClearsReferences) {
  // The second deaf shows that null empties a reference that already holds a value, rather than
  // being ignored.
  auto u = unmarshal<SelfUpdate>(R"({"nick":null,"muted":false,"deaf":true,"deaf":null,"away":true})");
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_FALSE(u->Nick.has_value());
  EXPECT_EQ(u->Muted, std::optional<bool>(false));
  EXPECT_FALSE(u->Deaf.has_value());
  EXPECT_EQ(u->Away, std::optional<bool>(true));
  EXPECT_FALSE(u->AwayMessage.has_value());

  auto c = unmarshal<Channel>(R"({"id":null,"name":null,"codec":null,"sort":null})");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, Channel{});

  auto w = unmarshal<WhisperSet>(R"({"sessions":[1,null,3],"channels":null})");
  ASSERT_TRUE(w);
  // A null in a list still takes up a place: a default element is appended first and null leaves
  // it at 0, so 3 keeps its index.
  EXPECT_EQ(w->Sessions, (std::vector<std::uint32_t>{1, 0, 3}));
  EXPECT_TRUE(w->Channels.empty());
}

TEST(Decode, IntegerRangesAreStrict) {
  struct Case { std::string json; bool ok; };
  // -0 is refused for unsigned types, whose parsing takes no minus sign, but reads as 0 for signed
  // ones. For doubles, 1e-400 is too small to represent and is accepted as the parser's near-zero
  // reading, while 1e400 would be infinite and is an error.
  const Case cases[] = {
      // u8 (WhisperSet.list)
      {R"({"list":255})", true}, {R"({"list":256})", false}, {R"({"list":-1})", false},
      // u16 (ICECandidate.sdpMLineIndex)
      {R"({"sdpMLineIndex":65535})", true}, {R"({"sdpMLineIndex":65536})", false},
      // u32 (SessionRef.sid)
      {R"({"sid":4294967295})", true}, {R"({"sid":4294967296})", false}, {R"({"sid":-0})", false},
      // i32 (Channel.sort)
      {R"({"sort":-2147483648})", true}, {R"({"sort":2147483648})", false},
      // i64 (Ping.ts)
      {R"({"ts":-9223372036854775808})", true}, {R"({"ts":9223372036854775808})", false},
      {R"({"ts":-0})", true},
      // u64 (IDRef.id)
      {R"({"id":18446744073709551615})", true}, {R"({"id":18446744073709551616})", false},
      {R"({"id":-1})", false}, {R"({"id":1.0})", false}, {R"({"id":1e3})", false},
      {R"({"id":1E3})", false}, {R"({"id":true})", false}, {R"({"id":"1"})", false},
      // f64 (UserDetails.rttMs)
      {R"({"rttMs":1})", true}, {R"({"rttMs":-1.5e3})", true}, {R"({"rttMs":1e-400})", true},
      {R"({"rttMs":1e400})", false}, {R"({"rttMs":"1"})", false},
  };
  for (const auto& c : cases) {
    // The member name in the text picks the record. The search is case-sensitive, so rttMs is not
    // taken for ts. Whatever matches no branch goes to IDRef, where an unknown member is skipped
    // without error; a case with a new key therefore needs its own branch.
    Result<void> r;
    if (c.json.find("list") != std::string::npos) { WhisperSet v; r = Unmarshal(c.json, v); }
    else if (c.json.find("sdpM") != std::string::npos) { ICECandidate v; r = Unmarshal(c.json, v); }
    else if (c.json.find("sid") != std::string::npos) { SessionRef v; r = Unmarshal(c.json, v); }
    else if (c.json.find("sort") != std::string::npos) { Channel v; r = Unmarshal(c.json, v); }
    else if (c.json.find("ts") != std::string::npos) { Ping v; r = Unmarshal(c.json, v); }
    else if (c.json.find("rttMs") != std::string::npos) { UserDetails v; r = Unmarshal(c.json, v); }
    else { IDRef v; r = Unmarshal(c.json, v); }
    EXPECT_EQ(r.has_value(), c.ok) << c.json << (r ? "" : " -> " + r.error().text());
  }
  auto id = unmarshal<IDRef>(R"({"id":18446744073709551615})");
  // The largest uint64 would be rounded if it passed through a double, so this checks that
  // integers are read from their digits.
  EXPECT_EQ(id->ID, std::numeric_limits<std::uint64_t>::max());
  auto rtt = unmarshal<UserDetails>(R"({"rttMs":0.30000000000000004})");
  EXPECT_EQ(rtt->RTTMs, 0.1 + 0.2);  // read at full precision
}

TEST(Decode, InvalidUTF8AndSurrogatesBecomeReplacementCharacters) {
  // Each bad byte gets a replacement character of its own, so ff fe gives two. The literal is
  // split before b because a hex escape would otherwise take it in as another digit. The nonce is
  // half of a surrogate pair, which becomes one replacement character.
  auto m = unmarshal<ChatSend>("{\"text\":\"a\xff\xfe" "b\",\"nonce\":\"\\ud83d\"}");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->Text, "a\xef\xbf\xbd\xef\xbf\xbd" "b");
  EXPECT_EQ(m->Nonce, "\xef\xbf\xbd");

  // The byte c3 announces a second byte, but the closing quote follows. The quote must still end
  // the string. The text is read twice, with the envelope and with the payload, and still holds a
  // single replacement.
  auto env = DecodeEnvelope("{\"t\":\"chat.send\",\"d\":{\"text\":\"x\xc3\"}}");
  ASSERT_TRUE(env);
  auto cs = Decode<ChatSend>(*env);
  ASSERT_TRUE(cs);
  EXPECT_EQ(cs->Text, "x\xef\xbf\xbd");
}

TEST(Decode, WrongTypesFail) {
  EXPECT_FALSE(unmarshal<Hello>(R"({"muted":1})"));
  // A single string is not taken as a list of one.
  EXPECT_FALSE(unmarshal<Hello>(R"({"features":"screen1"})"));
  EXPECT_FALSE(unmarshal<Hello>(R"({"features":[1]})"));
  EXPECT_FALSE(unmarshal<ChatSend>(R"({"target":[]})"));
  EXPECT_FALSE(unmarshal<ChatMessage>(R"({"reactions":{"a":"b"}})"));
  EXPECT_FALSE(unmarshal<ChatMessage>(R"({"reactions":[]})"));
  // Unknown members may hold anything well formed: the decoder counts open containers until the
  // skipped value closes.
  EXPECT_TRUE(unmarshal<Hello>(R"({"unknown":{"deep":[1,2,{"x":"y"}]}})"));
}

TEST(Decode, MapDuplicatesLastWins) {
  auto m = unmarshal<ChatMessage>(R"({"reactions":{"a":["1"],"b":["2"],"a":["3"]}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Reactions.size(), 2u);
  // The second a replaces the first list instead of adding to it, which would give 1 and 3.
  EXPECT_EQ(m->Reactions["a"], std::vector<std::string>{"3"});
}

TEST(Decode, BareStringPayload) {
  auto env = DecodeEnvelope(R"({"t":"ok","id":3,"d":"admin"})");
  ASSERT_TRUE(env);
  // The envelope keeps the payload as JSON text with its quotes; decoding it as a string removes
  // them.
  auto role = Decode<std::string>(*env);
  ASSERT_TRUE(role);
  EXPECT_EQ(*role, "admin");
}

}  // namespace
}  // namespace vorlane::proto
