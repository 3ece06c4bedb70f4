#include "sfu/nack_guard.hpp"

#include <array>

#include <gtest/gtest.h>

#include "log/capture.hpp"

namespace vorlane::sfu {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t Viewer = 0x1111;
constexpr std::uint32_t Stream = 0x2222;

std::vector<std::uint16_t> numbers(const std::vector<rtc::NackPair>& pairs) {
  std::vector<std::uint16_t> out;
  for (const auto& p : pairs) p.ForEach([&](std::uint16_t s) { out.push_back(s); });
  return out;
}

std::vector<rtc::NackPair> pairsOf(const std::vector<std::uint16_t>& seqs) {
  std::vector<rtc::NackPair> pairs(seqs.size());
  pairs.resize(rtc::PackNackPairs(seqs, pairs).value());
  return pairs;
}

struct GuardTest : ::testing::Test {
  NackGuard::Clock::time_point now = NackGuard::Clock::now();
  log::Capture logs;
  NackGuard guard{2048, logs.logger(), [this] { return now; }};

  std::shared_ptr<NackGuard::Stream> sent(std::uint16_t count, std::uint16_t first = 0) {
    auto s = guard.bind(Stream);
    for (std::uint16_t i = 0; i < count; ++i) s->onSent(static_cast<std::uint16_t>(first + i));
    return s;
  }
};

TEST_F(GuardTest, AFreshStreamGetsTwoRetransmissionsPerPacketSentAndOnlyWhatItSent) {
  sent(20);  // 0..19: credit 40
  // The 100 numbers up to the highest sent, wrapping below 0.
  std::vector<std::uint16_t> asked;
  for (int i = 99; i >= 0; --i) asked.push_back(static_cast<std::uint16_t>(19 - i));
  auto pairs = pairsOf(asked);
  EXPECT_TRUE(guard.trim(Stream, pairs));
  std::vector<std::uint16_t> want;
  for (std::uint16_t s = 0; s < 20; ++s) want.push_back(s);
  EXPECT_EQ(numbers(pairs), want);  // the 20 newest, oldest first
  EXPECT_EQ(guard.requested(), 100u);
  EXPECT_EQ(guard.granted(), 20u);
  EXPECT_EQ(logs.count("sfu: viewer NACKs exceed the retransmission budget, ignoring the rest"), 1);
  EXPECT_TRUE(logs.contains("ignored=80")) << logs.text();

  // Credit left: 20. Packets 20 more sent add 40; a repeat of the same NACK
  // 20 ms later is granted again up to that.
  now += 20ms;
  auto again = pairsOf({0, 1, 2, 3});
  EXPECT_FALSE(guard.trim(Stream, again));  // all granted: unchanged
  EXPECT_EQ(numbers(again), (std::vector<std::uint16_t>{0, 1, 2, 3}));
}

TEST_F(GuardTest, ASequenceNumberIsResentAtMostOncePer20ms) {
  sent(50);
  auto first = pairsOf({10, 11, 12});
  EXPECT_FALSE(guard.trim(Stream, first));
  now += 19ms;
  auto repeat = pairsOf({10, 11, 12});
  EXPECT_TRUE(guard.trim(Stream, repeat));
  EXPECT_TRUE(repeat.empty());
  now += 1ms;
  auto later = pairsOf({10, 11, 12});
  EXPECT_FALSE(guard.trim(Stream, later));
}

TEST_F(GuardTest, CreditRunsOutAndIsEarnedBack) {
  auto s = sent(2);  // credit 4
  auto pairs = pairsOf({0, 1});
  EXPECT_FALSE(guard.trim(Stream, pairs));
  now += 30ms;
  pairs = pairsOf({0, 1});
  EXPECT_FALSE(guard.trim(Stream, pairs));  // credit 0 now
  now += 30ms;
  pairs = pairsOf({0, 1});
  EXPECT_TRUE(guard.trim(Stream, pairs));
  EXPECT_TRUE(pairs.empty());
  s->onSent(2);  // +2
  s->onSent(1);  // a retransmission or older packet earns nothing
  pairs = pairsOf({0, 1, 2});
  EXPECT_TRUE(guard.trim(Stream, pairs));
  EXPECT_EQ(numbers(pairs), (std::vector<std::uint16_t>{0, 1}));
}

TEST_F(GuardTest, ANackForAnUnknownStreamIsRemoved) {
  sent(10);
  auto pairs = pairsOf({1, 2});
  EXPECT_TRUE(guard.trim(0x9999, pairs));
  EXPECT_TRUE(pairs.empty());
  guard.unbind(Stream);
  pairs = pairsOf({1, 2});
  EXPECT_TRUE(guard.trim(Stream, pairs));
  EXPECT_TRUE(pairs.empty());
}

// Compounds as a viewer sends them: a receiver report, then NACKs.
std::vector<std::uint8_t> compound(bool report, const std::vector<std::vector<std::uint16_t>>& nacks) {
  std::vector<std::uint8_t> out(1500);
  rtc::RtcpWriter w(out);
  if (report) {
    EXPECT_TRUE(w.AddReceiverReport(Viewer));
  }
  for (const auto& seqs : nacks) {
    auto pairs = pairsOf(seqs);
    EXPECT_TRUE(w.AddNack(Viewer, Stream, pairs));
  }
  out.resize(w.size());
  return out;
}

TEST_F(GuardTest, FilterPassesWhatIsGrantedAndRewritesOrDropsTheRest) {
  sent(10);
  std::array<std::uint8_t, 1500> scratch{};

  // Everything granted: the very same bytes.
  auto all = compound(true, {{3, 4}});
  auto kept = guard.filter(all, scratch);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->data(), all.data());

  // Only NACKs, all cut (asked again within 20 ms): nothing is handed on.
  auto cutOnly = compound(false, {{3, 4}});
  EXPECT_FALSE(guard.filter(cutOnly, scratch));

  // A report and a cut NACK: the report alone.
  auto mixed = compound(true, {{3, 4}});
  kept = guard.filter(mixed, scratch);
  ASSERT_TRUE(kept);
  auto parsed = rtc::RtcpCompound::Parse(*kept).value();
  auto p = parsed.Next();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->type(), rtc::rtcp_type::kReceiverReport);
  EXPECT_FALSE(parsed.Next());

  // Part of a NACK cut: the rest stays, in a well-formed compound.
  auto partly = compound(true, {{4, 5, 6}});
  kept = guard.filter(partly, scratch);
  ASSERT_TRUE(kept);
  parsed = rtc::RtcpCompound::Parse(*kept).value();
  parsed.Next();
  p = parsed.Next();
  ASSERT_TRUE(p);
  auto nack = rtc::NackView::Parse(*p).value();
  std::vector<rtc::NackPair> pairs;
  for (std::size_t i = 0; i < nack.pair_count(); ++i) pairs.push_back(nack.pair(i));
  EXPECT_EQ(numbers(pairs), (std::vector<std::uint16_t>{5, 6}));
  EXPECT_EQ(nack.media_ssrc(), Stream);

  // Bytes that are no RTCP pass unchanged.
  const std::vector<std::uint8_t> junk = {1, 2, 3};
  kept = guard.filter(junk, scratch);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 3u);
}

}  // namespace
}  // namespace vorlane::sfu
