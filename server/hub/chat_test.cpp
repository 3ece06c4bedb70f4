// The chat rules on plain data: nonce index bounds, mentions, texts, emoji,
// reactions, conversations and the delivery plan.
#include <gtest/gtest.h>

#include "hub/chat.hpp"

namespace vorlane::hub {
namespace {

using namespace std::chrono_literals;

const TimePoint t0 = TimePoint{} + std::chrono::hours(24 * 365 * 50);
const TimePoint started = t0 - std::chrono::hours(1);  // the index's start, long before t0

std::string uidOf(int n) {
  std::string u = "user" + std::to_string(n);
  u.resize(22, 'x');
  return u;
}

TEST(ChatNonces, AFreshIndexNeedsTheStoreUntilAWindowPassed) {
  ChatNonces idx(t0);  // a restart: messages of the last 10 minutes are not in memory
  EXPECT_FALSE(idx.complete(t0));
  EXPECT_FALSE(idx.complete(t0 + 9min));
  EXPECT_TRUE(idx.complete(t0 + 10min));
}

TEST(ChatNonces, RemembersEachNonceForTheWindow) {
  ChatNonces idx(started);
  idx.add("u", "n1", 7, t0);
  EXPECT_EQ(idx.lookup("u", "n1", t0 + 9min + 59s), std::optional<std::uint64_t>(7));
  EXPECT_EQ(idx.lookup("u", "n1", t0 + 10min), std::nullopt);
  EXPECT_EQ(idx.lookup("other", "n1", t0), std::nullopt);
  EXPECT_EQ(idx.lookup("u", "n2", t0), std::nullopt);
  EXPECT_TRUE(idx.complete(t0));
}

TEST(ChatNonces, AFullRingForgetsItsOldestAndSaysSoUntilTheWindowPassed) {
  ChatNonces idx(started);
  for (int i = 0; i < 128; ++i) idx.add("u", "n" + std::to_string(i), i + 1, t0 + std::chrono::seconds(i));
  EXPECT_TRUE(idx.complete(t0 + 200s));
  EXPECT_EQ(idx.lookup("u", "n0", t0 + 200s), std::optional<std::uint64_t>(1));

  idx.add("u", "n128", 129, t0 + 200s);  // overwrites n0, still inside its window
  EXPECT_EQ(idx.lookup("u", "n0", t0 + 200s), std::nullopt);
  EXPECT_EQ(idx.lookup("u", "n128", t0 + 200s), std::optional<std::uint64_t>(129));
  EXPECT_EQ(idx.lookup("u", "n1", t0 + 200s), std::optional<std::uint64_t>(2));
  EXPECT_FALSE(idx.complete(t0 + 200s));
  EXPECT_FALSE(idx.complete(t0 + 9min + 59s));
  EXPECT_TRUE(idx.complete(t0 + 10min));  // n0 could no longer match anyway

  // Overwriting entries already out of their window loses nothing.
  ChatNonces old(started);
  for (int i = 0; i < 129; ++i) old.add("u", "n" + std::to_string(i), i, t0 + (i == 128 ? 11min : 0min));
  EXPECT_TRUE(old.complete(t0 + 11min));
}

TEST(ChatNonces, SendersAreBoundedAndTheLongestIdleGoesFirst) {
  ChatNonces idx(started);
  for (int i = 0; i < 4096; ++i) idx.add(uidOf(i), "n", i, t0 + std::chrono::milliseconds(i));
  idx.add(uidOf(0), "again", 9999, t0 + 5s);  // sender 0 is now the most recent
  EXPECT_EQ(idx.senders(), 4096u);
  EXPECT_TRUE(idx.complete(t0 + 5s));

  idx.add("newcomer", "n", 1, t0 + 6s);
  EXPECT_EQ(idx.senders(), 4096u);
  EXPECT_EQ(idx.lookup(uidOf(1), "n", t0 + 6s), std::nullopt);  // the idlest went
  EXPECT_EQ(idx.lookup(uidOf(0), "n", t0 + 6s), std::optional<std::uint64_t>(0));
  EXPECT_EQ(idx.lookup(uidOf(2), "n", t0 + 6s), std::optional<std::uint64_t>(2));
  EXPECT_FALSE(idx.complete(t0 + 6s));
}

TEST(ChatNonces, IdleSendersAreSweptAtMostOnceAMinute) {
  ChatNonces idx(started);
  idx.add("a", "n", 1, t0);
  idx.add("b", "n", 2, t0 + 10min);  // sweeps: "a" is 10 minutes idle
  EXPECT_EQ(idx.senders(), 1u);
  idx.add("c", "n", 3, t0 + 10min + 30s);  // no sweep 30 s after the last one
  EXPECT_EQ(idx.senders(), 2u);
  idx.add("d", "n", 4, t0 + 20min + 10s);  // sweeps "b" (idle 10:10), keeps "c" (9:40)
  EXPECT_EQ(idx.senders(), 2u);
  idx.add("e", "n", 5, t0 + 20min + 40s);  // "c" is idle long enough, but the last sweep was 30 s ago
  EXPECT_EQ(idx.senders(), 3u);
  EXPECT_TRUE(idx.complete(t0 + 20min + 40s));  // swept rings were out of their window
}

TEST(ChatMentions, WordRulesPrefixesAndQuotes) {
  const std::vector<MentionUser> online = {
      {"Bob", "uid-bob"}, {"Bobby", "uid-bobby"}, {"Anna Lee", "uid-anna"},
      {"Zoë", "uid-zoe"}, {"x_1", "uid-x"},
  };
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"hi @bob", {"uid-bob"}},
      {"@BOBBY!", {"uid-bobby"}},                 // the longer nick wins
      {"@Bob by the way", {"uid-bob"}},           // the short one, followed by a blank
      {"@Bobbyx", {}},                            // a word character follows every match
      {"mail@bob", {}},                           // at sign after a letter
      {"9@bob", {}},                              // after a digit
      {"é@bob", {}},                              // after a non-ASCII letter
      {"(@bob)", {"uid-bob"}},
      {"@\"anna lee\" hi", {"uid-anna"}},         // quoted: case-folded equality
      {"@\"anna\" @Anna Lee", {"uid-anna"}},      // the quoted form names nobody; the bare one spells a nick with a blank
      {"@\"Anna Lee", {}},                        // no closing quote
      {"@ZOË and @zoë", {"uid-zoe"}},             // other case, listed once
      {"@bob @anna lee @bob", {"uid-bob", "uid-anna"}},
      {"@x_1_", {}},
      {"@x_1.", {"uid-x"}},
      {"@", {}},
      {"@@bob", {"uid-bob"}},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveMentions(c.text, online), c.want) << c.text;

  const std::string longName(257, 'a');
  const std::vector<MentionUser> quoted = {{longName, "uid-long"}};
  EXPECT_TRUE(resolveMentions("@\"" + longName + "\"", quoted).empty());
  const std::string longest(256, 'a');
  const std::vector<MentionUser> fits = {{longest, "uid-long"}};
  EXPECT_EQ(resolveMentions("@\"" + longest + "\"", fits), std::vector<std::string>{"uid-long"});
}

TEST(ChatMentions, PrefixFoldCountsBytesOfTheText) {
  EXPECT_EQ(prefixFold("ZOË rocks", "zoë"), 4u);
  EXPECT_EQ(prefixFold("Bo", "Bob"), 0u);
  EXPECT_EQ(prefixFold("Bob", ""), 0u);
  EXPECT_TRUE(isWordRune(U'ß'));
  EXPECT_TRUE(isWordRune(U'٣'));  // Arabic-Indic digit three
  EXPECT_FALSE(isWordRune(U'-'));
  EXPECT_FALSE(isWordRune(U'²'));  // a number, not a decimal digit
}

TEST(ChatTexts, MessageAndEmojiRules) {
  struct Case {
    std::string text;
    bool attachments;
    std::string err;  // "" = accepted
  };
  const std::vector<Case> cases = {
      {"hello", false, ""},
      {"  padded\n\tlines\r\n", false, ""},
      {"", false, "message is empty"},
      {" \n\t\u3000", false, "message is empty"},
      {"", true, ""},
      {std::string(4000, 'a'), false, ""},
      {std::string(4001, 'a'), false, "message must be at most 4000 characters"},
      {"bell\a", false, "message must be at most 4000 characters"},
      {"bad \xff utf-8", false, "message must be at most 4000 characters"},
  };
  for (const auto& c : cases) {
    auto e = checkChatText(c.text, c.attachments);
    EXPECT_EQ(e ? e->Message : "", c.err) << c.text.substr(0, 20);
    if (e) {
      EXPECT_EQ(e->Code, "invalid");
    }
  }
  // 4000 characters, not bytes.
  std::string wide;
  for (int i = 0; i < 4000; ++i) wide += "é";
  EXPECT_FALSE(checkChatText(wide, false));

  for (const std::string& ok : {std::string("👍"), std::string("+1"), std::string("🏳️‍🌈"), std::string(32, 'x')}) EXPECT_TRUE(validEmoji(ok)) << ok;
  for (const std::string& bad : {std::string(), std::string(33, 'x'), std::string("a b"), std::string("\t"),
                          std::string("\xe2\x80"), std::string("a\u00a0")}) {
    EXPECT_FALSE(validEmoji(bad)) << bad;
  }
}

TEST(ChatConversations, TargetsAndViews) {
  const std::string me = uidOf(1);
  const std::string you = uidOf(2);
  EXPECT_EQ(convFor(me, {"server", 5, "x"}).value(), store::ServerConv());
  EXPECT_EQ(convFor(me, {"channel", 9, ""}).value(), store::ChannelConv(9));
  EXPECT_EQ(convFor(me, {"dm", 0, you}).value(), store::DMConv(you, me));
  const std::vector<std::pair<proto::ChatTarget, std::string>> refused = {
      {{"channel", 0, ""}, "channel target needs an id"},
      {{"dm", 0, "short"}, "dm target needs a valid uid"},
      {{"dm", 0, std::string(21, 'a') + "!"}, "dm target needs a valid uid"},
      {{"dm", 0, me}, "you cannot message yourself"},
      {{"Server", 0, ""}, "unknown target kind"},
  };
  for (const auto& [target, msg] : refused) {
    auto c = convFor(me, target);
    ASSERT_FALSE(c) << msg;
    EXPECT_EQ(c.error().Message, msg);
  }

  store::Message m;
  m.ID = 3;
  m.Conv = store::DMConv(me, you);
  m.FromUID = me;
  m.Attachments = {{"f", "a.png", 10, "image/png", 2, 3}};
  m.Reactions = {{"👍", {you}}};
  EXPECT_EQ(chatProto(m, me).Target, (proto::ChatTarget{"dm", 0, you}));
  EXPECT_EQ(chatProto(m, you).Target, (proto::ChatTarget{"dm", 0, me}));
  EXPECT_EQ(chatProto(m, you).Attachments, (std::vector<proto::Attachment>{{"f", "a.png", 10, "image/png", 2, 3}}));
  EXPECT_EQ(chatProto(m, you).Reactions, m.Reactions);
}

TEST(ChatConversations, DeliveryPlans) {
  const std::string a = uidOf(1), b = uidOf(2), c = uidOf(3);
  // Two sessions of a, one of b, one of c; channels 1, 2, 1, 2.
  const std::vector<ChatMember> members = {{10, a, 1}, {11, a, 2}, {12, b, 1}, {13, c, 2}};
  auto sids = [](const ChatDelivery& d) {
    std::vector<std::uint32_t> out;
    for (const auto& r : d.receivers) out.push_back(r.sid);
    return out;
  };

  auto server = planDelivery(store::ServerConv(), members, 10, std::nullopt);
  EXPECT_EQ(sids(server), (std::vector<std::uint32_t>{10, 11, 12, 13}));
  EXPECT_EQ(server.viewers.size(), 1u);

  // A moderator writing into a channel they are not in gets their copy.
  auto channel = planDelivery(store::ChannelConv(1), members, 13, std::nullopt);
  EXPECT_EQ(sids(channel), (std::vector<std::uint32_t>{10, 12, 13}));
  EXPECT_EQ(channel.viewers.size(), 1u);

  // One view per receiving identity; typing leaves the typist out.
  auto dm = planDelivery(store::DMConv(b, a), members, 12, 12);
  EXPECT_EQ(sids(dm), (std::vector<std::uint32_t>{10, 11}));
  EXPECT_EQ(dm.viewers, (std::vector<std::string_view>{a}));
  auto both = planDelivery(store::DMConv(b, a), members, std::nullopt, std::nullopt);
  EXPECT_EQ(sids(both), (std::vector<std::uint32_t>{10, 11, 12}));
  ASSERT_EQ(both.viewers.size(), 2u);
  EXPECT_EQ(both.receivers[1].view, both.receivers[0].view);
  EXPECT_NE(both.receivers[2].view, both.receivers[0].view);
}

TEST(ChatReactions, OncePerUserAndAtMostTwentyKinds) {
  store::Message m;
  EXPECT_EQ(react(m, "u1", "👍", true), Reacted::Changed);
  EXPECT_EQ(react(m, "u1", "👍", true), Reacted::Unchanged);
  EXPECT_EQ(react(m, "u2", "👍", true), Reacted::Changed);
  EXPECT_EQ(m.Reactions["👍"], (std::vector<std::string>{"u1", "u2"}));
  EXPECT_EQ(react(m, "u3", "👍", false), Reacted::Unchanged);
  EXPECT_EQ(react(m, "u1", "❤", false), Reacted::Unchanged);
  EXPECT_EQ(m.Reactions.size(), 1u);  // removing an absent emoji adds no empty list

  for (int i = 1; i < 20; ++i) EXPECT_EQ(react(m, "u1", "e" + std::to_string(i), true), Reacted::Changed);
  EXPECT_EQ(react(m, "u1", "e20", true), Reacted::TooManyKinds);
  EXPECT_EQ(react(m, "u9", "e5", true), Reacted::Changed);  // an existing kind still takes users
  EXPECT_EQ(react(m, "u1", "e1", false), Reacted::Changed);
  EXPECT_FALSE(m.Reactions.contains("e1"));
  EXPECT_EQ(react(m, "u1", "e20", true), Reacted::Changed);  // room again

  m.ID = 4;
  m.FromUID = "author";
  m.TS = 100;
  m.EditedTS = 200;
  m.ReplyTo = 2;
  m.Text = "x";
  m.Attachments = {{"f"}};
  m.Mentions = {"u1"};
  tombstone(m);
  EXPECT_TRUE(m.Deleted);
  EXPECT_TRUE(m.Text.empty() && m.Attachments.empty() && m.Reactions.empty() && m.Mentions.empty());
  EXPECT_EQ(std::tie(m.ID, m.FromUID, m.TS, m.EditedTS, m.ReplyTo),
            std::make_tuple(std::uint64_t{4}, std::string("author"), std::int64_t{100}, std::int64_t{200},
                            std::uint64_t{2}));
}

}  // namespace
}  // namespace vorlane::hub
