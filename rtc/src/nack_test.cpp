/*
 * Tests loss repair in three parts: how gaps are found, asked for again and given up, which
 * packets the retransmission ring still holds, and whether feedback compounds read back as
 * written. Time is passed in as a value, so no test has to sleep.
 */
#include "vorlane/rtc/nack.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "vorlane/rtc/rtcp.hpp"
#include "vorlane/rtc/rtp.hpp"

namespace vorlane::rtc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<uint16_t> Collect(NackGenerator& g, Clock::time_point now) {
  std::vector<uint16_t> out;
  g.Collect(now, out);
  return out;
}

TEST(NackGenerator, AsksForGapsEveryIntervalAtMostFourTimes) {
  NackGenerator g;
  const auto t0 = Clock::time_point() + 1h;
  for (uint16_t s : {10, 11, 15, 13}) g.OnPacket(s);  // 12 and 14 missing, 13 came late
  EXPECT_EQ(g.missing(), 2u);
  EXPECT_EQ(Collect(g, t0), (std::vector<uint16_t>{12, 14}));
  EXPECT_TRUE(Collect(g, t0 + 29ms).empty()) << "not again within the interval";
  // The interval check is a strict less-than, so at exactly 30 ms both are due for their second
  // try.
  EXPECT_EQ(Collect(g, t0 + 30ms), (std::vector<uint16_t>{12, 14}));
  g.OnPacket(12);  // repaired
  EXPECT_EQ(Collect(g, t0 + 60ms), (std::vector<uint16_t>{14}));
  EXPECT_EQ(Collect(g, t0 + 90ms), (std::vector<uint16_t>{14}));
  // 14 was asked for at 0, 30, 60 and 90 ms; the fifth pass finds its tries used up and drops it.
  EXPECT_TRUE(Collect(g, t0 + 120ms).empty()) << "four tries, then given up";
  EXPECT_EQ(g.missing(), 0u);
}

TEST(NackGenerator, FollowsTheSequenceAcrossTheWrapAndBoundsTheWindow) {
  NackGenerator g;
  const auto t0 = Clock::time_point() + 1h;
  g.OnPacket(65534);
  g.OnPacket(1);  // 65535 and 0 missing across the wrap
  // The order follows the extended numbers: 0 is held as 65536 and so comes after 65535.
  EXPECT_EQ(Collect(g, t0), (std::vector<uint16_t>{65535, 0}));
  g.OnPacket(0);
  EXPECT_EQ(Collect(g, t0 + 30ms), (std::vector<uint16_t>{65535}));

  // A jump of 5000: only the last 2047 before the new packet are asked for.
  NackGenerator big;
  big.OnPacket(100);
  big.OnPacket(5100);
  const auto asked = Collect(big, t0);
  ASSERT_EQ(asked.size(), 2047u);
  EXPECT_EQ(asked.front(), 5100 - 2047);
  EXPECT_EQ(asked.back(), 5099);
  // A packet older than the window, or a duplicate, changes nothing.
  big.OnPacket(200);
  big.OnPacket(5100);
  EXPECT_EQ(big.missing(), 2047u);
}

// Every payload byte equals `fill`, so a packet returned from the wrong slot shows up in the
// comparison.
std::vector<uint8_t> RtpBytes(uint16_t seq, uint8_t fill, size_t payload = 100) {
  RtpPacket p;
  p.payload_type = 102;
  p.sequence = seq;
  p.timestamp = 90000;
  p.ssrc = 0x1111;
  std::vector<uint8_t> body(payload, fill);
  p.payload = body;
  std::vector<uint8_t> out(p.size());
  EXPECT_TRUE(p.WriteTo(out));
  return out;
}

TEST(RetransmissionRing, KeepsTheLatestPacketsBySequenceNumber) {
  RetransmissionRing ring(4);
  // The counter wraps from 65535 to 0, so six packets, 65533 to 2, go into four slots; 1 and 2
  // replace 65533 and 65534.
  for (uint16_t s = 65533; s != 3; ++s) ring.Store(RtpBytes(s, static_cast<uint8_t>(s)));
  std::array<uint8_t, 1500> out{};
  for (uint16_t s : {65535, 0, 1, 2}) {
    auto n = ring.Load(s, out);
    ASSERT_TRUE(n) << s;
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + static_cast<ptrdiff_t>(*n)), RtpBytes(s, static_cast<uint8_t>(s)));
  }
  EXPECT_FALSE(ring.Load(65534, out)) << "overwritten";
  // 7 falls on slot 3, which holds 65535, so only the comparison of the numbers refuses it.
  EXPECT_FALSE(ring.Load(7, out)) << "never stored";
  std::array<uint8_t, 10> small{};
  // The packet is longer than 10 bytes, and a load is refused rather than cut short.
  EXPECT_FALSE(ring.Load(2, small));
  ring.Store(std::vector<uint8_t>{1, 2, 3});  // no RTP packet: ignored
  EXPECT_TRUE(ring.Load(2, out));
}

TEST(FeedbackRtcp, NackPliAndFirCompoundsReadBack) {
  std::array<uint8_t, 1200> buf{};
  // One NACK pair names a number and any of the 16 after it: 100 covers 101 and 116, while 117 and
  // 200 each need a new pair.
  const std::vector<uint16_t> seqs = {100, 101, 116, 117, 200};
  const size_t n = WriteNackCompound(buf, 0xAAAA, 0xBBBB, seqs);
  ASSERT_GT(n, 0u);
  auto compound = RtcpCompound::Parse(std::span(buf).first(n));
  ASSERT_TRUE(compound);
  auto first = compound->Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type(), rtcp_type::kReceiverReport) << "a compound starts with a report";
  auto second = compound->Next();
  ASSERT_TRUE(second);
  auto nack = NackView::Parse(*second);
  ASSERT_TRUE(nack);
  EXPECT_EQ(nack->media_ssrc(), 0xBBBBu);
  std::vector<uint16_t> named;
  for (size_t i = 0; i < nack->pair_count(); ++i) nack->pair(i).ForEach([&](uint16_t s) { named.push_back(s); });
  EXPECT_EQ(named, seqs);
  EXPECT_FALSE(AsksForKeyframe(std::span(buf).first(n), 0xBBBB));

  // A long list is cut to what fits the buffer.
  std::vector<uint16_t> many;
  // These 100 numbers lie 20 apart, so no two share a pair; at four bytes a pair they cannot all
  // fit into 120 bytes.
  for (uint16_t s = 0; s < 2000; s += 20) many.push_back(s);
  std::array<uint8_t, 120> small{};
  const size_t m = WriteNackCompound(small, 1, 2, many);
  ASSERT_GT(m, 0u);
  EXPECT_LE(m, small.size());
  // With nothing to ask for, no compound is made, not even the bare report.
  EXPECT_EQ(WriteNackCompound(buf, 1, 2, {}), 0u);

  const size_t pli = WritePliCompound(buf, 0xAAAA, 0xBBBB);
  ASSERT_GT(pli, 0u);
  EXPECT_TRUE(AsksForKeyframe(std::span(buf).first(pli), 0xBBBB));
  EXPECT_FALSE(AsksForKeyframe(std::span(buf).first(pli), 0xCCCC));
  const size_t fir = WriteFirCompound(buf, 0xAAAA, 0xBBBB, 7);
  ASSERT_GT(fir, 0u);
  EXPECT_TRUE(AsksForKeyframe(std::span(buf).first(fir), 0xBBBB));
  // Bytes that do not parse as a compound count as no request.
  EXPECT_FALSE(AsksForKeyframe(std::vector<uint8_t>{1, 2, 3}, 0xBBBB));
}

}  // namespace
}  // namespace vorlane::rtc
