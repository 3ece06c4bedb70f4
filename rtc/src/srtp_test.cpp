#include "vorlane/rtc/srtp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media_test_util.hpp"
#include "vorlane/rtc/rtp.hpp"

namespace vorlane::rtc {
namespace {

using testing::Hex;
using testing::ToHex;

// Known-answer vectors. The CM-SHA1-80 master key and salt are those of RFC 3711
// appendix B.3; both vectors are the reference packets libsrtp validates itself
// against (SSRC 0xcafebabe, sequence 0x1234, 16 bytes of 0xab).
struct Vector {
  std::string name;
  SrtpProfile profile;
  std::string master;
  std::string rtp_plain;
  std::string srtp;
  std::string rtcp_plain;
  std::string srtcp;
};

const std::vector<Vector> kVectors = {
    {"AES_CM_128_HMAC_SHA1_80", SrtpProfile::kAes128CmHmacSha1_80,
     "e1f97a0d3e018be0d64fa32c06de4139 0ec675ad498afeebb6960b3aabe6",
     "800f1234decafbadcafebabe abababababababababababababababab",
     "800f1234decafbadcafebabe 4e55dc4ce79978d88ca4d215949d2402 b78d6acc99ea179b8dbb",
     "81c8000bcafebabe abababababababababababababababab",
     "81c8000bcafebabe 7128035be487b9bdbef89041f977a5a8 80000001 993e08cd54d6c1230798"},
    {"AEAD_AES_128_GCM", SrtpProfile::kAeadAes128Gcm,
     "000102030405060708090a0b0c0d0e0f a0a1a2a3a4a5a6a7a8a9aaab",
     "800f1234decafbadcafebabe abababababababababababababababab",
     "800f1234decafbadcafebabe c5002ede04cfdd2eb91159e0880aa06e d2976826f796b201df3131a127e8a392",
     "81c8000bcafebabe abababababababababababababababab",
     "81c8000bcafebabe c98b8b5df0392a55852b6c21ac8e7025 c52c6fbea2b3b446ea31123ba88ce61e 80000001"},
};

// Copies `bytes` into a buffer with trailer room; returns buffer and length.
std::vector<uint8_t> WithRoom(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> buf(bytes.size() + kSrtpMaxTrailer);
  std::copy(bytes.begin(), bytes.end(), buf.begin());
  return buf;
}

TEST(Srtp, MatchesKnownAnswerVectors) {
  for (const auto& v : kVectors) {
    const auto master = Hex(v.master);
    auto sender = SrtpSession::Create(v.profile, master, master);
    auto receiver = SrtpSession::Create(v.profile, master, master);
    ASSERT_TRUE(sender) << v.name << ": " << sender.error().text();
    ASSERT_TRUE(receiver) << v.name;

    const auto rtp = Hex(v.rtp_plain);
    auto buf = WithRoom(rtp);
    auto n = (*sender)->ProtectRtp(buf, rtp.size());
    ASSERT_TRUE(n) << v.name << ": " << ToString(n.error());
    buf.resize(*n);
    EXPECT_EQ(ToHex(buf), ToHex(Hex(v.srtp))) << v.name;

    const auto rtcp = Hex(v.rtcp_plain);
    auto rbuf = WithRoom(rtcp);
    n = (*sender)->ProtectRtcp(rbuf, rtcp.size());
    ASSERT_TRUE(n) << v.name;
    rbuf.resize(*n);
    EXPECT_EQ(ToHex(rbuf), ToHex(Hex(v.srtcp))) << v.name;

    auto wire = Hex(v.srtp);
    n = (*receiver)->UnprotectRtp(wire);
    ASSERT_TRUE(n) << v.name << ": " << ToString(n.error());
    wire.resize(*n);
    EXPECT_EQ(wire, rtp) << v.name;

    auto rwire = Hex(v.srtcp);
    n = (*receiver)->UnprotectRtcp(rwire);
    ASSERT_TRUE(n) << v.name;
    rwire.resize(*n);
    EXPECT_EQ(rwire, rtcp) << v.name;
  }
}

SrtpKeyingMaterial Material(SrtpProfile profile) {
  SrtpKeyingMaterial m;
  m.profile = profile;
  m.size = SrtpKeyingMaterialLength(profile);
  for (size_t i = 0; i < m.size; ++i) m.bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  return m;
}

std::vector<uint8_t> RtpPacketBytes(uint16_t seq, uint32_t ssrc = 0x1234) {
  RtpPacket p;
  p.payload_type = 111;
  p.sequence = seq;
  p.timestamp = seq * 960u;
  p.ssrc = ssrc;
  const uint8_t payload[] = {1, 2, 3, 4, 5, 6, 7, 8};
  p.payload = payload;
  std::vector<uint8_t> out(p.size());
  (void)p.WriteTo(out);
  return out;
}

// Protects a packet with `from`, returning the wire bytes.
std::vector<uint8_t> Protect(SrtpSession& from, const std::vector<uint8_t>& plain) {
  auto buf = WithRoom(plain);
  auto n = from.ProtectRtp(buf, plain.size());
  EXPECT_TRUE(n);
  buf.resize(n.value_or(0));
  return buf;
}

TEST(Srtp, DtlsRolesSplitTheKeyingMaterial) {
  for (auto profile : {SrtpProfile::kAeadAes128Gcm, SrtpProfile::kAes128CmHmacSha1_80}) {
    const auto material = Material(profile);
    auto client = SrtpSession::FromKeyingMaterial(material, true);
    auto server = SrtpSession::FromKeyingMaterial(material, false);
    ASSERT_TRUE(client) << client.error().text();
    ASSERT_TRUE(server);

    const auto plain = RtpPacketBytes(1);
    auto wire = Protect(**client, plain);
    auto n = (*server)->UnprotectRtp(wire);
    ASSERT_TRUE(n) << ToString(profile);
    wire.resize(*n);
    EXPECT_EQ(wire, plain);

    wire = Protect(**server, plain);
    n = (*client)->UnprotectRtp(wire);
    ASSERT_TRUE(n) << ToString(profile);

    // The client cannot read its own traffic: the directions have separate keys.
    auto own = Protect(**client, RtpPacketBytes(2));
    EXPECT_EQ((*client)->UnprotectRtp(own).error(), SrtpError::kAuthFailed);

    // RTCP in both directions.
    std::vector<uint8_t> rtcp = Hex("80c90001 00001234");
    auto rbuf = WithRoom(rtcp);
    auto m = (*server)->ProtectRtcp(rbuf, rtcp.size());
    ASSERT_TRUE(m);
    rbuf.resize(*m);
    m = (*client)->UnprotectRtcp(rbuf);
    ASSERT_TRUE(m);
    rbuf.resize(*m);
    EXPECT_EQ(rbuf, rtcp);
  }
}

TEST(Srtp, CountsAndDropsBadPackets) {
  const auto material = Material(SrtpProfile::kAeadAes128Gcm);
  auto client = std::move(SrtpSession::FromKeyingMaterial(material, true).value());
  auto server = std::move(SrtpSession::FromKeyingMaterial(material, false).value());

  auto wire = Protect(*client, RtpPacketBytes(10));
  auto tampered = wire;
  tampered[14] ^= 1;
  EXPECT_EQ(server->UnprotectRtp(tampered).error(), SrtpError::kAuthFailed);

  auto copy = wire;
  ASSERT_TRUE(server->UnprotectRtp(copy));
  copy = wire;
  EXPECT_EQ(server->UnprotectRtp(copy).error(), SrtpError::kReplayed);

  std::vector<uint8_t> tiny = {0x80, 0x6f, 0, 1};
  EXPECT_EQ(server->UnprotectRtp(tiny).error(), SrtpError::kMalformed);
  std::vector<uint8_t> junk(40, 0x80);
  EXPECT_FALSE(server->UnprotectRtcp(junk));

  const auto c = server->counters();
  EXPECT_EQ(c.unprotect_failures, 4u);
  EXPECT_GE(c.auth_failures, 1u);  // the junk SRTCP fails as auth or parse error
  EXPECT_EQ(c.replays, 1u);
}

TEST(Srtp, RetransmissionsNeedAllowRepeatTx) {
  const auto material = Material(SrtpProfile::kAes128CmHmacSha1_80);
  const auto plain = RtpPacketBytes(77);

  auto repeating = std::move(SrtpSession::FromKeyingMaterial(material, true).value());
  auto first = Protect(*repeating, plain);
  auto again = Protect(*repeating, plain);
  EXPECT_EQ(first, again);

  SrtpOptions strict;
  strict.allow_repeat_tx = false;
  auto once = std::move(SrtpSession::FromKeyingMaterial(material, true, strict).value());
  (void)Protect(*once, plain);
  auto buf = WithRoom(plain);
  EXPECT_EQ(once->ProtectRtp(buf, plain.size()).error(), SrtpError::kReplayed);
}

TEST(Srtp, ReplayWindowDecidesHowLateARetransmissionMayArrive) {
  const auto material = Material(SrtpProfile::kAeadAes128Gcm);
  auto sender = std::move(SrtpSession::FromKeyingMaterial(material, true).value());
  std::vector<std::vector<uint8_t>> sent;
  for (uint16_t seq = 0; seq < 5001; ++seq) sent.push_back(Protect(*sender, RtpPacketBytes(seq)));

  SrtpOptions video;
  video.replay_window = kVideoReplayWindow;
  for (auto [options, want_ok] : {std::pair{SrtpOptions{}, false}, std::pair{video, true}}) {
    auto receiver = std::move(SrtpSession::FromKeyingMaterial(material, false, options).value());
    auto newest = sent.back();
    ASSERT_TRUE(receiver->UnprotectRtp(newest));
    auto late = sent[0];  // 5000 behind the newest
    auto r = receiver->UnprotectRtp(late);
    EXPECT_EQ(r.has_value(), want_ok) << options.replay_window;
    if (!want_ok) {
      EXPECT_EQ(r.error(), SrtpError::kReplayed);
    }
  }
}

// A voice stream wraps its 16-bit sequence number every ~22 minutes; the
// rollover counter both sides keep must stay in step across the wrap even
// when the packets around it are lost or arrive out of order.
TEST(Srtp, SequenceWrapKeepsBothSidesInStep) {
  for (auto profile : {SrtpProfile::kAeadAes128Gcm, SrtpProfile::kAes128CmHmacSha1_80}) {
    SCOPED_TRACE(std::string(ToString(profile)));
    const auto material = Material(profile);
    auto sender = std::move(SrtpSession::FromKeyingMaterial(material, true).value());
    auto receiver = std::move(SrtpSession::FromKeyingMaterial(material, false).value());
    // 65000 .. 65535, 0 .. 999: one wrap in the middle.
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> wire;
    for (uint32_t i = 65000; i < 65536 + 1000; ++i) {
      const auto seq = static_cast<uint16_t>(i);
      wire.emplace_back(seq, Protect(*sender, RtpPacketBytes(seq)));
    }
    const auto lost = [](uint16_t seq) { return seq >= 65528 || seq < 6; };  // 14 packets around the wrap
    const auto late = [](uint16_t seq) { return seq == 65520 || seq == 65526; };  // arrive after the wrap
    size_t received = 0;
    const auto deliver = [&](uint16_t seq, std::vector<uint8_t> bytes) {
      auto n = receiver->UnprotectRtp(bytes);
      ASSERT_TRUE(n) << "sequence " << seq;
      bytes.resize(*n);
      EXPECT_EQ(bytes, RtpPacketBytes(seq)) << "sequence " << seq;
      ++received;
    };
    for (const auto& [seq, bytes] : wire) {
      if (lost(seq) || late(seq)) continue;
      deliver(seq, bytes);
      if (seq == 20) {
        for (const auto& [old_seq, old_bytes] : wire) {
          if (late(old_seq)) deliver(old_seq, old_bytes);
        }
      }
    }
    EXPECT_EQ(received, wire.size() - 14);
    // A packet from before the wrap replayed after it is still recognised as old.
    auto replay = wire.front().second;
    EXPECT_FALSE(receiver->UnprotectRtp(replay));
  }
}

TEST(Srtp, RefusesBadParameters) {
  const auto key = Hex("000102030405060708090a0b0c0d0e0f a0a1a2a3a4a5a6a7a8a9aaab");
  EXPECT_FALSE(SrtpSession::Create(SrtpProfile::kAes128CmHmacSha1_80, key, key));  // GCM-sized key
  SrtpOptions tiny;
  tiny.replay_window = 10;
  EXPECT_FALSE(SrtpSession::Create(SrtpProfile::kAeadAes128Gcm, key, key, tiny));
  SrtpKeyingMaterial short_material = Material(SrtpProfile::kAes128CmHmacSha1_80);
  short_material.size = 56;
  EXPECT_FALSE(SrtpSession::FromKeyingMaterial(short_material, true));

  auto session = std::move(SrtpSession::Create(SrtpProfile::kAeadAes128Gcm, key, key).value());
  auto plain = RtpPacketBytes(1);
  std::vector<uint8_t> no_room = plain;
  no_room.resize(plain.size() + kSrtpMaxTrailer - 1);
  EXPECT_EQ(session->ProtectRtp(no_room, plain.size()).error(), SrtpError::kBufferTooSmall);
  EXPECT_EQ(session->ProtectRtp(no_room, no_room.size() + 1).error(), SrtpError::kBufferTooSmall);
}

}  // namespace
}  // namespace vorlane::rtc
