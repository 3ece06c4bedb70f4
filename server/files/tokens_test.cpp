/*
 * Exercises Tokens and the file id functions with explicit time points based on kStart, so expiry
 * and refill are checked exactly and without sleeping. State is observed through public calls:
 * Authenticate shows whether a token is still held, and ReserveUpload shows how full a bucket is.
 * ReserveUpload returns empty when the upload is allowed, so EXPECT_FALSE on it means success and
 * EXPECT_TRUE means a refusal.
 */
#include "files/tokens.hpp"

#include <set>

#include <gtest/gtest.h>

#include "files/testutil.hpp"

namespace vorlane::files {
namespace {
using namespace std::chrono_literals;

using testing::kStart;

std::string bearer(const std::string& token) { return "Bearer " + token; }

// An empty string passes too, which is why the length is checked separately.
bool isLowerHex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(TokensTest, IssuedTokensAreRandomHexAndExpireAfterTheTTL) {
  Tokens t(10min);
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto issued = t.Issue("user" + std::to_string(i), kStart);
    ASSERT_TRUE(issued);
    EXPECT_EQ(issued->token.size(), 48u);
    EXPECT_TRUE(isLowerHex(issued->token)) << issued->token;
    EXPECT_TRUE(seen.insert(issued->token).second);
    EXPECT_EQ(issued->expiresMs, UnixMillis(kStart + 10min));
  }

  auto issued = t.Issue("alice", kStart);
  ASSERT_TRUE(issued);
  EXPECT_EQ(t.Authenticate(bearer(issued->token), kStart), "alice");
  // The lifetime is half open: one nanosecond before now + ttl the token still works.
  EXPECT_EQ(t.Authenticate(bearer(issued->token), kStart + 10min - 1ns), "alice");
  EXPECT_FALSE(t.Authenticate(bearer(issued->token), kStart + 10min));  // expiry itself is too late
  EXPECT_FALSE(t.Authenticate(bearer(std::string(48, '0')), kStart));
}

TEST(TokensTest, DefaultLifetimeIsAnHour) {
  EXPECT_EQ(Tokens().TTL(), 1h);
  // A negative ttl takes the same path as the zero of the default argument.
  EXPECT_EQ(Tokens(-5s).TTL(), 1h);
  Tokens t;
  auto issued = t.Issue("alice", kStart);
  ASSERT_TRUE(issued);
  EXPECT_EQ(issued->expiresMs - UnixMillis(kStart), 3600000);
}

TEST(TokensTest, AuthorizationHeaderForms) {
  Tokens t;
  const std::string token = t.Issue("alice", kStart)->token;
  // ok means that a user was found, not merely that the header parsed. "Bearer" with only spaces
  // after it parses to an empty token that matches no entry, and the cases with one digit less or
  // more show that the whole token must match.
  struct Case {
    std::string header;
    bool ok;
  } cases[] = {
      {"Bearer " + token, true},
      {"BEARER    " + token + " \t", true},
      {"bearer " + token, true},
      {"Bearer", false},
      {"Bearer ", false},
      {"Bearer    ", false},
      {"Basic " + token, false},
      {"Bearer" + token, false},
      {token, false},
      {"Bearer " + token.substr(1), false},
      {"Bearer " + token + "0", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(t.Authenticate(c.header, kStart).has_value(), c.ok) << c.header;
}

TEST(TokensTest, NinthTokenDropsTheOldest) {
  Tokens t;
  std::vector<std::string> tokens;
  // Tokens 0 to 8 are issued one second apart, so the ninth pushes out index 0. With the default
  // hour of lifetime none has expired at the checks below, which leaves the cap as the only reason
  // for a refusal.
  for (int i = 0; i < 9; ++i) tokens.push_back(t.Issue("alice", kStart + i * 1s)->token);
  EXPECT_FALSE(t.Authenticate(bearer(tokens[0]), kStart + 10s));
  for (int i = 1; i < 9; ++i) EXPECT_TRUE(t.Authenticate(bearer(tokens[i]), kStart + 10s)) << i;
  // Other users are not affected.
  const std::string bob = t.Issue("bob", kStart)->token;
  // Alice is at the cap again, so this tenth token removes index 1, while bob's list is counted on
  // its own.
  t.Issue("alice", kStart + 11s);
  EXPECT_TRUE(t.Authenticate(bearer(bob), kStart + 12s));
  EXPECT_FALSE(t.Authenticate(bearer(tokens[1]), kStart + 12s));
}

TEST(TokensTest, RevokeUIDEndsTokensAndTheRateLimiter) {
  Tokens t;
  const std::string a1 = t.Issue("alice", kStart)->token;
  const std::string a2 = t.Issue("alice", kStart)->token;
  const std::string b = t.Issue("bob", kStart)->token;
  // Ten uploads empty the bucket and the next one is refused. Without this the allowed upload
  // after the revocation would prove nothing.
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(t.ReserveUpload("alice", kStart));
  ASSERT_TRUE(t.ReserveUpload("alice", kStart));

  t.RevokeUID("alice");
  EXPECT_FALSE(t.Authenticate(bearer(a1), kStart));
  EXPECT_FALSE(t.Authenticate(bearer(a2), kStart));
  EXPECT_TRUE(t.Authenticate(bearer(b), kStart));
  EXPECT_FALSE(t.ReserveUpload("alice", kStart));  // no limiter any more

  // A fresh token after the ban lifts starts with a full bucket.
  t.Issue("alice", kStart + 1s);
  // Had the old empty bucket survived, one second would have returned only half an upload; ten in
  // a row need a new one.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(t.ReserveUpload("alice", kStart + 1s)) << i;
}

TEST(TokensTest, UploadRateIsTenAtOnceThenOneEveryTwoSeconds) {
  Tokens t;
  t.Issue("alice", kStart);
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(t.ReserveUpload("alice", kStart)) << i;
  auto wait = t.ReserveUpload("alice", kStart);
  ASSERT_TRUE(wait);
  // The bucket is at exactly 0, so a whole unit at 0.5 per second takes 2 seconds.
  EXPECT_EQ(*wait, 2s);
  // A refusal takes nothing: half a unit has come back a second later.
  wait = t.ReserveUpload("alice", kStart + 1s);
  ASSERT_TRUE(wait);
  EXPECT_EQ(*wait, 1s);
  // Two seconds after it ran empty the bucket holds exactly 1, enough for this upload and not for
  // the next.
  EXPECT_FALSE(t.ReserveUpload("alice", kStart + 2s));
  EXPECT_TRUE(t.ReserveUpload("alice", kStart + 2s));
  // The bucket never holds more than ten.
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(t.ReserveUpload("alice", kStart + 1h)) << i;
  // The 3598 seconds since the last call would have earned 1799 uploads without the cap.
  EXPECT_TRUE(t.ReserveUpload("alice", kStart + 1h));
  // A user who never held a token has no limiter and is not limited here.
  EXPECT_FALSE(t.ReserveUpload("nobody", kStart));
}

TEST(TokensTest, PruneDropsExpiredTokensAndIdleLimiters) {
  Tokens t(1h);
  const std::string old = t.Issue("alice", kStart)->token;
  const std::string fresh = t.Issue("alice", kStart + 30min)->token;
  t.Issue("bob", kStart);
  // The exact expiry of alice's first token and of bob's only one; alice's second has 30 minutes
  // left.
  const TimePoint later = kStart + 1h;
  // Both buckets are drained at the moment of the prune, so afterwards a refusal shows a kept
  // limiter and an allowed upload a dropped one.
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(t.ReserveUpload("alice", later));
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(t.ReserveUpload("bob", later));

  t.Prune(later);
  EXPECT_FALSE(t.Authenticate(bearer(old), kStart + 59min));  // removed, not just expired
  EXPECT_TRUE(t.Authenticate(bearer(fresh), later));
  EXPECT_TRUE(t.ReserveUpload("alice", later));   // alice still holds a token and keeps her limiter
  EXPECT_FALSE(t.ReserveUpload("bob", later));    // bob's limiter went with his last token

  // Issuing prunes too.
  t.Issue("carol", kStart + 2h);
  // Asking with the early time kStart rules out expiry as the reason: the token would be accepted
  // if it were still stored.
  EXPECT_FALSE(t.Authenticate(bearer(fresh), kStart));
}

TEST(FileIDTest, FormatAndValidation) {
  auto id = NewFileID();
  ASSERT_TRUE(id);
  EXPECT_TRUE(ValidFileID(*id));
  EXPECT_NE(*id, *NewFileID());
  // The samples fail by length (empty, 31 or 33 characters) or by a character: upper case, g or a
  // slash. The last has the right 32 characters, so only its slash rejects it.
  for (std::string_view bad : {"", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0",
                               "0123456789ABCDEF0123456789abcdef", "0123456789abcdef0123456789abcdeg",
                               "../../../../../../etc/passwd00000", "0123456789abcdef0123456789abcd/f"}) {
    EXPECT_FALSE(ValidFileID(bad)) << bad;
  }
  EXPECT_TRUE(ValidFileID("0123456789abcdef0123456789abcdef"));
}

}  // namespace
}  // namespace vorlane::files
