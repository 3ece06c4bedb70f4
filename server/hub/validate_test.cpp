/*
 * Checks the text sanitisers and the nickname rules against exact expected strings, with non-ASCII
 * input spelled out as UTF-8 bytes. The sanitiser and skeleton tests call one function each and
 * keep no state. The nickname tests share a fixture that starts with Bob logged in and no
 * reservations. GoogleTest builds it anew for each test, so the steps inside one test build on
 * each other while the tests stay independent.
 */
#include "hub/validate.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace vorlane::hub {
namespace {

// n counts copies of s, not bytes: repeat("\xc3\xa9", 32) is 64 bytes but 32 characters, which is
// what the limit cases rely on.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(CleanNick, TrimsAndRefuses) {
  struct Case { std::string in; std::optional<std::string> want; };
  // Some literals are split because a hex escape takes every hex digit that follows: "\x8bb" would
  // be read as one escape, so the "b" needs a literal of its own.
  const Case cases[] = {
      {"  Bob  ", "Bob"},
      {"\t\xc2\xa0" "Bob\n\xe3\x80\x80", "Bob"},  // tab, no-break space, ideographic space
      {"Bob\xcc\x81", "Bob\xcc\x81"},             // combining mark stays
      {repeat("x", 32), repeat("x", 32)},
      {repeat("\xc3\xa9", 32), repeat("\xc3\xa9", 32)},  // characters, not bytes
      {"", std::nullopt},
      {"   ", std::nullopt},
      {repeat("x", 33), std::nullopt},
      {"Bo\xe2\x80\x8b" "b", std::nullopt},  // zero width space (Cf)
      {"Bo\xc2\xad" "b", std::nullopt},      // soft hyphen (Cf)
      {"\xef\xbb\xbf" "Bob", std::nullopt},  // byte order mark (Cf)
      {"Bo\tb", std::nullopt},
      {"Bo\x7f" "b", std::nullopt},
      {"Bo\xc2\x90" "b", std::nullopt},      // C1 control
      {"Bo\xff" "b", std::nullopt},          // invalid UTF-8
      {"Bob\xc3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanNick(c.in), c.want) << c.in;
}

TEST(CleanLine, LimitsAndControls) {
  const std::string topic = repeat("t", 256);
  // Trimming comes before the limit is applied: 260 characters go in, and the 256 that remain are
  // accepted.
  EXPECT_EQ(cleanLine("  " + topic + "  ", 256), topic);
  EXPECT_EQ(cleanLine(topic + "t", 256), std::nullopt);
  EXPECT_EQ(cleanLine("", 64), "");
  EXPECT_EQ(cleanLine("   ", 64), "");
  EXPECT_EQ(cleanLine("a\xe2\x80\x8b" "b", 64), "a\xe2\x80\x8b" "b");  // format characters pass
  EXPECT_EQ(cleanLine("a\nb", 64), std::nullopt);
  EXPECT_EQ(cleanLine("a\x01", 64), std::nullopt);
  // C0 80 is an overlong form of U+0000, which is not valid UTF-8.
  EXPECT_EQ(cleanLine("\xc0\x80", 64), std::nullopt);
  // Each emoji is one character of four bytes, so 512 bytes fit a limit of 128.
  EXPECT_EQ(cleanLine(repeat("\xf0\x9f\x98\x80", 128), 128), repeat("\xf0\x9f\x98\x80", 128));
}

TEST(CleanMultiline, KeepsTextAsSent) {
  // The repeated unit is 15 bytes, so 266 copies give 3990 and ten x's fill up to exactly 4000.
  // With ASCII only, bytes and characters agree.
  const std::string chat = repeat("line of text\r\n\t", 4000 / 15) + repeat("x", 4000 % 15);
  ASSERT_EQ(chat.size(), 4000u);
  EXPECT_EQ(cleanMultiline(chat, 4000), chat);
  EXPECT_EQ(cleanMultiline(chat + "x", 4000), std::nullopt);
  EXPECT_EQ(cleanMultiline("  spaced  \n", 4000), "  spaced  \n");
  EXPECT_EQ(cleanMultiline("bell\x07", 4000), std::nullopt);
  EXPECT_EQ(cleanMultiline("esc\x1b[1m", 4000), std::nullopt);
  EXPECT_EQ(cleanMultiline("bad\xff", 4000), std::nullopt);
  EXPECT_EQ(cleanMultiline("", 4000), "");
}

TEST(Truncate, DropsControlsAndCuts) {
  const std::string client = repeat("c", 30) + "\n" + repeat("d", 69);
  // The line feed is deleted before counting: 30 c's leave room for 34 d's. Had it counted, only
  // 33 would remain.
  EXPECT_EQ(truncate(client, 64), repeat("c", 30) + repeat("d", 34));
  // The explicit length 7 is needed because the text holds a zero byte, at which a plain C string
  // would end. C2 9F is the single control character U+009F.
  EXPECT_EQ(truncate(std::string("a\x00" "b\x7f" "c\xc2\x9f", 7), 10), "abc");
  EXPECT_EQ(truncate("x\xff" "y", 10), "x\xef\xbf\xbdy");
  EXPECT_EQ(truncate(repeat("\xc3\xa9", 40), 32), repeat("\xc3\xa9", 32));
  EXPECT_EQ(truncate("abc", 0), "");
}

TEST(CleanScreenName, OneLineOfVisibleText) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\n\t Monitor\r\n 1\t\t", "Monitor 1"},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c\xc2\xa0" "d", "a b c d"},  // separators, no-break space
      {"zero\xe2\x80\x8b" "width\xe2\x80\xae" "bidi", "zerowidthbidi"},  // format characters
      {"bad\xff\xc3 bytes\x01\x7f", "bad bytes"},
      {"\t\n ", ""},
      {repeat("w", 200), repeat("w", 128)},
      {repeat("w", 127) + "  x", repeat("w", 127)},  // the blank that would end it goes too
      {repeat("\xc3\xa9", 130), repeat("\xc3\xa9", 128)},
  };
  // White space must be turned into blanks before controls are dropped, or "Monitor\r\n 1" could
  // lose its word break. In the case of 127 w's, the collapsed text has 129 characters; cutting at
  // 128 would leave a blank at the end, so 127 remain.
  for (const auto& c : cases) EXPECT_EQ(cleanScreenName(c.in, 128), c.want) << c.in;
}

TEST(NickSkeleton, FoldsLookAlikes) {
  struct Case { std::string in, want; };
  // The expected forms are comparison keys, not readable names: i, 1, | and ! all become l, and 0
  // becomes o. Hence "big" gives "blg", and genuine letters fold along with their imitations.
  const Case cases[] = {
      {"Alice", "allce"},
      {"ALICE", "allce"},
      {"\xd0\x90lice", "allce"},               // Cyrillic capital A
      {"a1ice", "allce"},
      {"al|ce", "allce"},
      {"\xd0\xb0\xd0\xb5\xd0\xbe\xd1\x80\xd1\x81\xd1\x83\xd1\x85", "aeopcyx"},  // Cyrillic
      {"\xce\xb1\xce\xb2\xce\xb5\xce\xbf", "abeo"},                             // Greek
      {"\xef\xbc\xa2\xef\xbd\x8f\xef\xbd\x82", "bob"},                         // full-width Bob
      {"bob", "bob"},
      {"0scar!", "oscarl"},
      {"  big   bad\t wolf ", "blg bad wolf"},
      {"B\xe2\x80\x8bo\xc2\xad" "b", "bob"},     // format characters dropped
      {"Zo\xcc\x88" "e", "zoe"},                 // nonspacing mark dropped
      {"\xe3\x80\x80" "x\xe3\x80\x80", "x"},     // ideographic spaces at both ends
      {"\xcc\x81\xe2\x80\x8b", ""},
      {"\xff", "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(nickSkeleton(c.in), c.want) << c.in;
}

class Nicknames : public ::testing::Test {
 protected:
  std::vector<OnlineNick> online = {{1, "uid-bob", "Bob"}};
  Reservations reserved;
  // Has to be a deque: push_back leaves existing elements in place, whereas a growing vector would
  // move the strings and leave the views in online dangling.
  std::deque<std::string> texts;  // keeps the viewed nicknames alive

  void add(std::uint32_t sid, std::string uid, std::string nick) {
    texts.push_back(std::move(uid));
    const std::string_view u = texts.back();
    texts.push_back(std::move(nick));
    online.push_back({sid, u, texts.back()});
  }

  // Asks for nick on behalf of a session that need not be in online. Passing sid 1 makes the
  // caller Bob's own session.
  std::string unique(std::string_view nick, std::uint32_t sid, std::string_view uid) {
    const OnlineNick self{sid, uid, ""};
    return uniqueNickLocked(nick, self, online, reserved);
  }
};

TEST_F(Nicknames, TakenNicknamesGetANumber) {
  EXPECT_EQ(unique("bob", 2, "uid-2"), "bob (2)");
  add(2, "uid-2", "bob (2)");
  // "BOB" collides with "Bob" and "BOB (2)" with "bob (2)", both under case folding, so 3 is the
  // first free number. The suffix is added to the spelling asked for.
  EXPECT_EQ(unique("BOB", 3, "uid-3"), "BOB (3)");
  EXPECT_EQ(unique("Carol", 3, "uid-3"), "Carol");
  // A session's own nickname does not count against it.
  EXPECT_EQ(unique("bOB", 1, "uid-bob"), "bOB");
  EXPECT_FALSE(nickTakenLocked("BOB", &online[0], online, reserved));
  // Without a self no session is exempt, so Bob's own entry now counts.
  EXPECT_TRUE(nickTakenLocked("BOB", nullptr, online, reserved));
}

TEST_F(Nicknames, LongNicknamesAreCutForTheSuffix) {
  const std::string longNick = repeat("n", 32);
  add(5, "uid-5", longNick);
  // The suffix " (2)" takes 4 of the 32 characters, which leaves 28 for the base.
  EXPECT_EQ(unique(longNick, 6, "uid-6"), repeat("n", 28) + " (2)");
  // The cut base loses blanks that end up at its edge.
  const std::string spaced = repeat("s", 27) + " tail";
  // 27 s's and " tail" make 32 characters. Cutting to 28 keeps the blank after the s's, which is
  // then removed, so the result has 31 characters.
  add(7, "uid-7", spaced);
  EXPECT_EQ(unique(spaced, 8, "uid-8"), repeat("s", 27) + " (2)");
  // Multi-byte characters count as one.
  const std::string accents = repeat("\xc3\xa9", 32);
  add(9, "uid-9", accents);
  EXPECT_EQ(unique(accents, 10, "uid-10"), repeat("\xc3\xa9", 28) + " (2)");
  // Two-digit numbers take one more character.
  for (std::uint32_t n = 2; n <= 9; ++n) {
    // Occupies numbers 2 to 9 on the 28-character base, under sessions 102 to 109, so that the
    // search must go on to 10. There the base is cut to 27, since " (10)" takes 5 characters.
    add(100 + n, "u", repeat("n", 28) + " (" + std::to_string(n) + ")");
  }
  EXPECT_EQ(unique(longNick, 6, "uid-6"), repeat("n", 27) + " (10)");
}

TEST_F(Nicknames, ReservedNicknamesProtectPrivilegedUsers) {
  reserveNickLocked(reserved, "uid-alice", "Alice");
  for (std::string nick : {"\xd0\x90lice", "ALICE", "alice ", "a1ice", "A L I C E"}) {
    // Its skeleton is "a l l c e", which differs from the reserved "allce". Only blanks at the
    // ends vanish, as in "alice ".
    if (nick == "A L I C E") {
      EXPECT_EQ(unique(nick, 4, "uid-x"), nick) << "blanks are kept in the skeleton";
      continue;
    }
    // Nobody named Alice is online, so only the reservation can cause the refusal here.
    EXPECT_NE(unique(nick, 4, "uid-x"), nick) << nick;
    EXPECT_TRUE(nickTakenLocked(nick, nullptr, online, reserved)) << nick;
  }
  // A reservation covers the whole skeleton, not a prefix: "allce (2)" is not reserved, so the
  // numbered name is free.
  EXPECT_EQ(unique("\xd0\x90lice", 4, "uid-x"), "\xd0\x90lice (2)");
  EXPECT_EQ(unique("Alice", 4, "uid-alice"), "Alice");
}

TEST_F(Nicknames, ReservationsFollowTheRole) {
  reserveNickLocked(reserved, "uid-a", "Alice");
  reserveNickLocked(reserved, "uid-a", "Alicia");  // one reservation per identity
  // Comparing the whole table also proves that the earlier entry, "allce", is gone.
  EXPECT_EQ(reserved, (Reservations{{"allcla", "uid-a"}}));

  // Case does not matter to the skeleton, so this hits the same key and leaves uid-a without a
  // reservation.
  reserveNickLocked(reserved, "uid-b", "ALICIA");  // overwrites another holder
  EXPECT_EQ(reserved, (Reservations{{"allcla", "uid-b"}}));

  updateReservationLocked(reserved, "uid-m", "mod", "Mallory");
  EXPECT_EQ(reserved.at("mallory"), "uid-m");
  updateReservationLocked(reserved, "uid-m", "mod", "");  // nothing to reserve: kept
  EXPECT_EQ(reserved.count("mallory"), 1u);
  // The role decides here: the entry goes although a nickname is passed.
  updateReservationLocked(reserved, "uid-m", "user", "Mallory");  // demoted: freed
  EXPECT_EQ(reserved.count("mallory"), 0u);
  EXPECT_FALSE(nickTakenLocked("Mallory", nullptr, online, reserved));

  updateReservationLocked(reserved, "uid-b", "admin", "Bea");
  // uid-b held "allcla" until now; the new nickname replaces it rather than adding a second entry.
  EXPECT_EQ(reserved, (Reservations{{"bea", "uid-b"}}));
  unreserveNickLocked(reserved, "uid-b");
  EXPECT_TRUE(reserved.empty());

  // A zero width space is dropped by the folding, which leaves nothing to use as a key.
  reserveNickLocked(reserved, "uid-c", "\xe2\x80\x8b");  // empty skeleton: no entry
  EXPECT_TRUE(reserved.empty());
}

}  // namespace
}  // namespace vorlane::hub
