/*
 * Exercises the RTCP parser, the writer and the receive statistics, largely through tables of
 * named cases. Packets made by RtcpWriter are read back through RtcpCompound and the typed views,
 * while hex dumps pin the wire format independently of the writer. Parsed compounds refer to their
 * input, so the buffers are held in locals while they are read. Arrival times are made up by the
 * tests, so no result depends on the real clock.
 */
#include "vorlane/rtc/rtcp.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "media_test_util.hpp"

namespace vorlane::rtc {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::ToHex;

TEST(Rtcp, RecognisesRtcpUnderRtcpMux) {
  EXPECT_TRUE(IsRtcp(Hex("80 c8 00 06")));   // SR
  EXPECT_TRUE(IsRtcp(Hex("81 cd 00 02")));   // RTPFB
  EXPECT_TRUE(IsRtcp(Hex("80 df 00 00")));   // 223, last of the range
  EXPECT_FALSE(IsRtcp(Hex("80 6f 00 01")));  // RTP, payload type 111
  // 0xe0 is 224, one past the end of the range, which checks the upper bound from outside.
  EXPECT_FALSE(IsRtcp(Hex("80 e0 00 01")));  // RTP, marker + payload type 96
  // Two bytes are shorter than a header, so a matching type byte does not help.
  EXPECT_FALSE(IsRtcp(Hex("80 c8")));
}

TEST(Rtcp, SenderReportSdesByeRoundTrip) {
  std::array<uint8_t, 256> buf{};
  RtcpWriter w(buf);
  const SenderInfo info{0x0123456789abcdefull, 48000, 10, 1000};
  // The values probe the edges of the 24-bit loss field: a negative count, and 0x7fffff, the
  // largest that fits. The fraction 255 fills its byte.
  const ReportBlock blocks[] = {
      {0x11111111, 25, -3, 0x00010005, 17, 0xaabbccdd, 65536},
      {0x22222222, 255, 0x7fffff, 70000, 0, 0, 0},
  };
  const uint32_t bye_ssrcs[] = {0xcafebabe, 0xdeadbeef};
  ASSERT_TRUE(w.AddSenderReport(0xcafebabe, info, blocks));
  ASSERT_TRUE(w.AddSdesCname(0xcafebabe, "vorlane-7"));
  ASSERT_TRUE(w.AddBye(bye_ssrcs, "left"));

  auto c = RtcpCompound::Parse(w.bytes());
  ASSERT_TRUE(c) << ToString(c.error());

  auto p = c->Next();
  ASSERT_TRUE(p);
  auto sr = SenderReportView::Parse(*p);
  ASSERT_TRUE(sr) << ToString(sr.error());
  EXPECT_EQ(sr->ssrc(), 0xcafebabeu);
  EXPECT_EQ(sr->info(), info);
  ASSERT_EQ(sr->report_count(), 2u);
  EXPECT_EQ(sr->report(0), blocks[0]);
  EXPECT_EQ(sr->report(1), blocks[1]);

  p = c->Next();
  ASSERT_TRUE(p);
  auto sdes = SdesView::Parse(*p);
  ASSERT_TRUE(sdes) << ToString(sdes.error());
  auto item = sdes->Next();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->ssrc, 0xcafebabeu);
  EXPECT_EQ(item->type, kSdesCname);
  EXPECT_EQ(item->text, "vorlane-7");
  // The 9-byte name ends at body offset 15, so its single terminating zero completes the 16-byte
  // body, and the next call finds no further chunk.
  EXPECT_FALSE(sdes->Next());

  p = c->Next();
  ASSERT_TRUE(p);
  auto bye = ByeView::Parse(*p);
  ASSERT_TRUE(bye) << ToString(bye.error());
  ASSERT_EQ(bye->ssrc_count(), 2u);
  EXPECT_EQ(bye->ssrc(1), 0xdeadbeefu);
  EXPECT_EQ(bye->reason(), "left");

  EXPECT_FALSE(c->Next());
}

// Starts from bytes and not from the writer, because a mistake made alike in reading and writing
// would survive a round trip.
TEST(Rtcp, ReadsAHandWrittenReceiverReport) {
  // RR from 0x01020304 with one block: fraction 0x40, cumulative lost -1
  // (0xffffff), highest 0x00020010, jitter 0x20, LSR 0x11223344, DLSR 0x00008000.
  const auto bytes = Hex(
      "81 c9 00 07 01 02 03 04"
      "0a 0b 0c 0d 40 ff ff ff 00 02 00 10 00 00 00 20 11 22 33 44 00 00 80 00");
  auto c = RtcpCompound::Parse(bytes);
  ASSERT_TRUE(c);
  auto rr = ReceiverReportView::Parse(*c->Next());
  ASSERT_TRUE(rr);
  EXPECT_EQ(rr->ssrc(), 0x01020304u);
  ASSERT_EQ(rr->report_count(), 1u);
  const ReportBlock want{0x0a0b0c0d, 0x40, -1, 0x00020010, 0x20, 0x11223344, 0x8000};
  EXPECT_EQ(rr->report(0), want);

  std::array<uint8_t, 64> out{};
  RtcpWriter w(out);
  ASSERT_TRUE(w.AddReceiverReport(0x01020304, std::span(&want, 1)));
  // Writing the same values must give back the input byte for byte.
  EXPECT_EQ(Bytes(w.bytes()), bytes);
}

TEST(Rtcp, FeedbackMessagesRoundTripAndUnknownPacketsPassThrough) {
  // An REMB-like application-layer feedback (PSFB FMT 15), which has no typed view.
  const auto remb = Hex("8f ce 00 05 00 00 00 01 00 00 00 00 52 45 4d 42 01 0a bc de 00 00 00 09");

  std::array<uint8_t, 256> buf{};
  RtcpWriter w(buf);
  // Mask 0x0005 on packet 100 adds 101 and 103. The second pair has the highest sequence number
  // and an empty mask.
  const NackPair pairs[] = {{100, 0x0005}, {65535, 0}};
  const FirEntry firs[] = {{0xabcdef01, 7}, {0x12345678, 255}};
  ASSERT_TRUE(w.AddReceiverReport(1));
  ASSERT_TRUE(w.AddNack(1, 2, pairs));
  ASSERT_TRUE(w.AddPli(1, 3));
  ASSERT_TRUE(w.AddFir(1, firs));
  ASSERT_TRUE(w.AddRaw(remb));

  auto c = RtcpCompound::Parse(w.bytes());
  ASSERT_TRUE(c) << ToString(c.error());

  auto rr = ReceiverReportView::Parse(*c->Next());
  ASSERT_TRUE(rr);
  EXPECT_EQ(rr->report_count(), 0u);

  auto nack_packet = c->Next();
  // The length word 4 stands for 20 bytes: the header, two SSRCs and two pairs of 4 bytes. The
  // format number 1 shows in the low bits of 0x81.
  EXPECT_EQ(ToHex(Bytes(nack_packet->bytes())),
            ToHex(Hex("81 cd 00 04 00 00 00 01 00 00 00 02 00 64 00 05 ff ff 00 00")));
  auto nack = NackView::Parse(*nack_packet);
  ASSERT_TRUE(nack);
  EXPECT_EQ(nack->sender_ssrc(), 1u);
  EXPECT_EQ(nack->media_ssrc(), 2u);
  ASSERT_EQ(nack->pair_count(), 2u);
  EXPECT_EQ(nack->pair(0), pairs[0]);
  EXPECT_EQ(nack->pair(1), pairs[1]);
  EXPECT_FALSE(PliView::Parse(*nack_packet));

  auto pli_packet = c->Next();
  EXPECT_EQ(ToHex(Bytes(pli_packet->bytes())), ToHex(Hex("81 ce 00 02 00 00 00 01 00 00 00 03")));
  auto pli = PliView::Parse(*pli_packet);
  ASSERT_TRUE(pli);
  EXPECT_EQ(pli->media_ssrc(), 3u);
  // PLI and FIR share a packet type, so the format number alone makes this fail.
  EXPECT_FALSE(FirView::Parse(*pli_packet));

  auto fir = FirView::Parse(*c->Next());
  ASSERT_TRUE(fir);
  ASSERT_EQ(fir->entry_count(), 2u);
  EXPECT_EQ(fir->entry(0), firs[0]);
  EXPECT_EQ(fir->entry(1), firs[1]);

  // A packet without a typed view still comes out of the compound whole, and the typed parser
  // refuses it without disturbing the iteration.
  auto unknown = c->Next();
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->type(), rtcp_type::kPayloadFeedback);
  EXPECT_EQ(unknown->count(), 15);
  EXPECT_EQ(Bytes(unknown->bytes()), remb);
  EXPECT_FALSE(PliView::Parse(*unknown));
  EXPECT_FALSE(c->Next());
}

TEST(Rtcp, RefusesMalformedCompounds) {
  struct Case {
    std::string name;
    std::string hex;
    RtcpParseError want;
  };
  // Each case breaks one framing rule. "length past end" claims (2 + 1) * 4 = 12 bytes where 8
  // exist. "trailing bytes" leaves one byte after a good packet, too few for another header.
  // "padding past body" claims 5 bytes where the body has 4. "second packet bad version" shows
  // that a good first packet does not save the datagram.
  const std::vector<Case> cases = {
      {"empty", "", RtcpParseError::kTooShort},
      {"three bytes", "80 c9 00", RtcpParseError::kTooShort},
      {"version 1", "41 c9 00 01 00 00 00 01", RtcpParseError::kBadVersion},
      {"length past end", "80 c9 00 02 00 00 00 01", RtcpParseError::kBadLength},
      {"trailing bytes", "80 c9 00 01 00 00 00 01 80", RtcpParseError::kTooShort},
      {"second packet bad version", "80 c9 00 01 00 00 00 01 00 c9 00 00", RtcpParseError::kBadVersion},
      {"padding zero", "a0 c9 00 01 00 00 00 00", RtcpParseError::kBadPadding},
      {"padding past body", "a0 c9 00 01 00 00 00 05", RtcpParseError::kBadPadding},
  };
  for (const auto& c : cases) {
    const auto bytes = Hex(c.hex);
    auto r = RtcpCompound::Parse(bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name << ": " << ToString(r.error());
  }
}

TEST(Rtcp, TypedViewsRefuseInconsistentBodies) {
  struct Case {
    std::string name;
    std::string hex;
    // A plain function pointer lets one table hold parsers of different view types. The unary plus
    // in the table turns the captureless lambdas into such pointers.
    RtcpParseError (*parse)(const RtcpPacket&);
  };
  // These lambdas go straight to error(), which may be called only on a failed result, so the
  // table must hold nothing but bodies that the view refuses.
  auto sr = [](const RtcpPacket& p) { return SenderReportView::Parse(p).error(); };
  auto rr = [](const RtcpPacket& p) { return ReceiverReportView::Parse(p).error(); };
  auto sdes = [](const RtcpPacket& p) { return SdesView::Parse(p).error(); };
  auto bye = [](const RtcpPacket& p) { return ByeView::Parse(p).error(); };
  auto nack = [](const RtcpPacket& p) { return NackView::Parse(p).error(); };
  auto pli = [](const RtcpPacket& p) { return PliView::Parse(p).error(); };
  auto fir = [](const RtcpPacket& p) { return FirView::Parse(p).error(); };
  // The sizes miss by a known amount. "RR count past body" announces two blocks, 4 + 48 = 52
  // bytes, in a body of 28. "SDES second chunk missing" uses up its 8 bytes on the first chunk.
  // "BYE reason past body" needs 4 + 1 + 8 = 13 bytes of 8. "FIR with half an entry" has 4 bytes
  // left where an entry takes 8.
  const std::vector<Case> cases = {
      {"SR without sender info", "80 c8 00 01 00 00 00 01", +sr},
      {"SR count past body", "81 c8 00 06 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
       +sr},
      {"RR count past body", "82 c9 00 07 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
       +rr},
      {"SDES item past body", "81 ca 00 02 00 00 00 01 01 09 61 62", +sdes},
      {"SDES chunk without end", "81 ca 00 02 00 00 00 01 01 02 61 62", +sdes},
      {"SDES second chunk missing", "82 ca 00 02 00 00 00 01 01 01 61 00", +sdes},
      {"BYE count past body", "82 cb 00 01 00 00 00 01", +bye},
      {"BYE reason past body", "81 cb 00 02 00 00 00 01 08 61 62 63", +bye},
      {"NACK without media SSRC", "81 cd 00 01 00 00 00 01", +nack},
      {"PLI without media SSRC", "81 ce 00 01 00 00 00 01", +pli},
      {"FIR with half an entry", "84 ce 00 03 00 00 00 01 00 00 00 00 00 00 00 09", +fir},
  };
  for (const auto& c : cases) {
    const auto bytes = Hex(c.hex);
    auto compound = RtcpCompound::Parse(bytes);
    // The framing has to be good here, so that the refusal below comes from the typed view.
    ASSERT_TRUE(compound) << c.name << ": " << ToString(compound.error());
    EXPECT_EQ(c.parse(*compound->Next()), RtcpParseError::kMalformed) << c.name;
  }

  const auto rr_bytes = Hex("80 c9 00 01 00 00 00 01");
  auto compound = RtcpCompound::Parse(rr_bytes);
  // This body is also too short for a sender report, but the type is tested first and decides the
  // error.
  EXPECT_EQ(SenderReportView::Parse(*compound->Next()).error(), RtcpParseError::kWrongType);
}

TEST(Rtcp, PadsAndUnpadsBodies) {
  // An RR with 4 bytes of padding: the body excludes them, the packet keeps them.
  const auto bytes = Hex("a0 c9 00 02 00 00 00 07 00 00 00 04");
  auto c = RtcpCompound::Parse(bytes);
  ASSERT_TRUE(c);
  auto p = c->Next();
  EXPECT_TRUE(p->padding());
  EXPECT_EQ(p->body().size(), 4u);
  EXPECT_EQ(p->bytes().size(), 12u);
  // With padding removed the body is exactly the 4 bytes that a report without blocks needs.
  EXPECT_EQ(ReceiverReportView::Parse(*p)->ssrc(), 7u);
}

TEST(Rtcp, PacksAndExpandsNackPairs) {
  struct Case {
    std::string name;
    std::vector<uint16_t> sequences;
    std::vector<NackPair> want;
  };
  // From 1 to 18 the distance is 17, one more than the mask can hold. From 10 back to 5 it is
  // 65531 modulo 2^16, so a step backwards opens a pair as well. In "wraps" the distances from
  // 65534 are 1, 2 and 3, which sets the three lowest bits.
  const std::vector<Case> cases = {
      {"single", {5}, {{5, 0}}},
      {"within 16", {1, 2, 3, 17}, {{1, 0x8003}}},
      {"17 apart opens a pair", {1, 18}, {{1, 0}, {18, 0}}},
      {"wraps", {65534, 65535, 0, 1}, {{65534, 0x0007}}},
      {"behind opens a pair", {10, 5}, {{10, 0}, {5, 0}}},
  };
  for (const auto& c : cases) {
    std::array<NackPair, 8> out{};
    auto n = PackNackPairs(c.sequences, out);
    ASSERT_TRUE(n) << c.name;
    EXPECT_EQ(std::vector<NackPair>(out.begin(), out.begin() + static_cast<ptrdiff_t>(*n)), c.want) << c.name;
    std::vector<uint16_t> expanded;
    size_t count = 0;
    for (size_t i = 0; i < *n; ++i) {
      out[i].ForEach([&](uint16_t s) { expanded.push_back(s); });
      count += out[i].Count();
    }
    // Expanding the pairs must return the input in its original order, which holds because the
    // cases list the numbers of a pair in ascending order.
    EXPECT_EQ(expanded, c.sequences) << c.name;
    EXPECT_EQ(count, c.sequences.size()) << c.name;
  }
  // 100 is 99 past 1 and needs a second pair, but there is room for one.
  std::array<NackPair, 1> small{};
  const uint16_t far[] = {1, 100};
  EXPECT_FALSE(PackNackPairs(far, small));
}

TEST(Rtcp, WriterRefusesWhatDoesNotFitAndKeepsEarlierPackets) {
  // A PLI takes 12 bytes, so after the first one 8 are left, too few for a second.
  std::array<uint8_t, 20> buf{};
  RtcpWriter w(buf);
  ASSERT_TRUE(w.AddPli(1, 2));
  EXPECT_EQ(w.AddPli(1, 2).error(), RtcpWriteError::kBufferTooSmall);
  // The refused packet must not have moved the write position.
  EXPECT_EQ(w.size(), 12u);
  // The text length is tested before the space, so the error is kTextTooLong even though the
  // packet would not fit either.
  EXPECT_EQ(w.AddSdesCname(1, std::string(256, 'x')).error(), RtcpWriteError::kTextTooLong);
  // One block more than the count field can express. The 2048-byte buffer has room for the 776
  // bytes, so the count is what gets refused.
  std::vector<ReportBlock> many(32);
  std::array<uint8_t, 2048> big{};
  RtcpWriter w2(big);
  EXPECT_EQ(w2.AddReceiverReport(1, many).error(), RtcpWriteError::kTooManyItems);
  EXPECT_TRUE(RtcpCompound::Parse(w.bytes()));
}

TEST(Rtcp, NtpTime) {
  using namespace std::chrono;
  EXPECT_EQ(ToNtpTime(system_clock::time_point{}), 2208988800ull << 32);
  // 1500 ms is one whole second plus half a second, and half of 2^32 is 0x80000000.
  const auto half = ToNtpTime(system_clock::time_point{} + milliseconds(1500));
  EXPECT_EQ(half, ((2208988800ull + 1) << 32) | 0x80000000ull);
  // The compact form is the low 16 bits of the seconds followed by the high 16 bits of the
  // fraction.
  EXPECT_EQ(CompactNtp(half), static_cast<uint32_t>(((2208988800ull + 1) << 16) | 0x8000));
}

using Arrival = RtpReceiveStatistics::Clock::time_point;
using namespace std::chrono_literals;

TEST(RtpReceiveStatistics, CountsLossAcrossGapsReorderingAndWraps) {
  struct Case {
    std::string name;
    std::vector<uint16_t> sequences;
    uint32_t highest;
    int64_t lost;
    uint8_t fraction;
  };
  // The highest number includes wraps, so 65534 to 1 ends at 65537. The duplicate makes 4 packets
  // received against 3 expected, hence -1. A lone jump to 30000 is not counted, which leaves 3 of
  // 3. When 30001 confirms the jump, counting starts there, so 30001 and 30002 are 2 of 2.
  const std::vector<Case> cases = {
      {"in order", {1, 2, 3, 4}, 4, 0, 0},
      {"gaps and one late", {10, 11, 15, 13}, 15, 2, 85},  // 6 expected, 4 received: 2/6 of 256
      {"wraps", {65534, 65535, 0, 1}, 65536 + 1, 0, 0},
      {"duplicate", {5, 6, 6, 7}, 7, -1, 0},
      {"one restart packet is ignored", {100, 101, 30000, 102}, 102, 0, 0},
      {"two consecutive restart packets resynchronise", {100, 101, 30000, 30001, 30002}, 30002, 0, 0},
  };
  for (const auto& c : cases) {
    // Sequence state builds up in the object, so each case gets its own.
    RtpReceiveStatistics stats(7, 48000);
    Arrival t{};
    uint32_t ts = 0;
    // 960 timestamp units are 20 ms at 48 kHz, so timestamps and arrivals advance in step.
    for (uint16_t seq : c.sequences) stats.OnPacket(seq, ts += 960, t += 20ms);
    const ReportBlock b = stats.MakeReportBlock(t);
    EXPECT_EQ(b.ssrc, 7u) << c.name;
    EXPECT_EQ(b.highest_sequence, c.highest) << c.name;
    EXPECT_EQ(b.cumulative_lost, c.lost) << c.name;
    EXPECT_EQ(b.fraction_lost, c.fraction) << c.name;
    EXPECT_EQ(b.last_sr, 0u) << c.name;
  }
}

TEST(RtpReceiveStatistics, FractionLostCoversOnlyTheLastInterval) {
  RtpReceiveStatistics stats(1, 48000);
  Arrival t{};
  for (uint16_t seq : {1, 2, 4}) stats.OnPacket(seq, seq * 960u, t += 20ms);  // 1 of 4 lost
  // Three of the four expected packets arrived: 1 * 256 / 4 = 64. This call also closes the first
  // interval.
  EXPECT_EQ(stats.MakeReportBlock(t).fraction_lost, 64);
  for (uint16_t seq : {5, 6, 7, 8}) stats.OnPacket(seq, seq * 960u, t += 20ms);  // none lost since
  const ReportBlock b = stats.MakeReportBlock(t);
  // Packets 5 to 8 form the second interval with 4 expected and 4 received, while the cumulative
  // count still holds the loss of packet 3.
  EXPECT_EQ(b.fraction_lost, 0);
  EXPECT_EQ(b.cumulative_lost, 1);
  EXPECT_EQ(stats.packets_received(), 7u);
}

TEST(RtpReceiveStatistics, Jitter) {
  // Steady 20 ms packets: no jitter. One packet 10 ms late at 48 kHz changes the
  // transit time by 480 units, adding 480/16 = 30.
  RtpReceiveStatistics steady(1, 48000);
  Arrival t{};
  for (uint16_t seq = 0; seq < 50; ++seq) steady.OnPacket(seq, seq * 960u, t += 20ms);
  EXPECT_EQ(steady.jitter(), 0u);

  RtpReceiveStatistics late(1, 48000);
  late.OnPacket(0, 0, Arrival{} + 20ms);
  // The second packet arrives 30 ms after the first, which is 1440 units, but its timestamp
  // advanced by 960; the difference is the 480 above.
  late.OnPacket(1, 960, Arrival{} + 50ms);
  EXPECT_EQ(late.jitter(), 30u);
}

TEST(RtpReceiveStatistics, ReportsDelaySinceTheLastSenderReport) {
  RtpReceiveStatistics stats(1, 90000);
  const Arrival t = Arrival{} + 5s;
  stats.OnPacket(1, 0, t);
  // The compact form takes the middle 32 bits, 0x5678 from the seconds and 0x9abc from the
  // fraction.
  const uint64_t ntp = (uint64_t{0x12345678} << 32) | 0x9abc0000u;
  stats.OnSenderReport(ntp, t);
  const ReportBlock b = stats.MakeReportBlock(t + 500ms);
  EXPECT_EQ(b.last_sr, 0x56789abcu);
  EXPECT_EQ(b.delay_since_last_sr, 32768u);

  // The sender of that SR gets the block back 50 ms (3276.8 units) after it
  // would have with no network delay.
  const uint32_t arrival = b.last_sr + b.delay_since_last_sr + 3277;
  auto rtt = RoundTripTime(b, arrival);
  ASSERT_TRUE(rtt);
  // 3277 units come to 50003 microseconds; the tolerance covers rounding 3276.8 up to a whole
  // unit.
  EXPECT_NEAR(static_cast<double>(rtt->count()), 50000.0, 20.0);
  // Subtracting the delay of 32768 goes below zero and wraps to 0xFFFF8000, which lies in the half
  // treated as negative.
  EXPECT_FALSE(RoundTripTime(b, b.last_sr));  // before the SR was even sent
  ReportBlock no_sr = b;
  no_sr.last_sr = 0;
  EXPECT_FALSE(RoundTripTime(no_sr, arrival));
  // Compact NTP time wraps; the difference still comes out right.
  ReportBlock wrapped = b;
  wrapped.last_sr = 0xFFFFF000u;
  // Adding the delay of 0x8000 to 0xFFFFF000 passes 2^32, and the unsigned subtraction undoes the
  // wrap, leaving 3277 units.
  EXPECT_TRUE(RoundTripTime(wrapped, wrapped.last_sr + wrapped.delay_since_last_sr + 3277));
}

}  // namespace
}  // namespace vorlane::rtc
