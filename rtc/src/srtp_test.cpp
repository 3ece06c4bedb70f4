#include "vorlane/rtc/srtp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "media_test_util.hpp"
#include "srtp_oracle.hpp"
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

// ---------------------------------------------------------------------------
// Cross-checks against libsrtp: every packet we protect must be byte for byte
// what libsrtp makes of it and decrypt with libsrtp, every packet libsrtp
// protects must decrypt with us, and a receiver fed the same packets in the
// same (shuffled, replayed, tampered) order must accept and refuse exactly what
// libsrtp accepts and refuses.

using testing::LibSrtp;

constexpr SrtpProfile kProfiles[] = {SrtpProfile::kAeadAes128Gcm, SrtpProfile::kAes128CmHmacSha1_80};

std::vector<uint8_t> MasterKey(SrtpProfile profile, uint8_t seed) {
  std::vector<uint8_t> m(SrtpMasterKeyLength(profile) + SrtpMasterSaltLength(profile));
  for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(seed + i * 29);
  return m;
}

// An RTP packet whose shape varies with `variant`: a voice-sized or video-sized
// payload, with or without CSRCs and a header extension.
std::vector<uint8_t> ShapedRtp(uint32_t ssrc, uint16_t seq, unsigned variant) {
  std::vector<uint8_t> payload(variant % 2 == 0 ? 28 : 1188);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(seq + i * 3 + ssrc);
  RtpPacket p;
  p.payload_type = variant % 2 == 0 ? 111 : 96;
  p.marker = variant % 5 == 0;
  p.sequence = seq;
  p.timestamp = seq * 960u;
  p.ssrc = ssrc;
  p.payload = payload;
  if (variant % 3 == 1) {
    const uint32_t csrcs[] = {0x01020304, ssrc ^ 0xffff};
    EXPECT_TRUE(p.SetCsrcs(csrcs));
  }
  if (variant % 3 == 2) {
    const uint8_t level[] = {0x80 | 42};
    const uint8_t meta[] = {1, 2, 3, 4, 5};
    EXPECT_TRUE(p.SetExtension(1, level));
    EXPECT_TRUE(p.SetExtension(7, meta));
  }
  std::vector<uint8_t> out(p.size());
  EXPECT_TRUE(p.WriteTo(out));
  return out;
}

std::vector<uint8_t> ShapedRtcp(uint32_t ssrc, unsigned n) {
  // A receiver report with one block, then a few bytes that change per packet.
  auto bytes = Hex("81c90007");
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(ssrc >> shift));
  for (unsigned i = 0; i < 24; ++i) bytes.push_back(static_cast<uint8_t>(n * 7 + i));
  return bytes;
}

// Where an outcome of ours and one of libsrtp's must agree.
enum class Outcome { kOk, kReplayed, kAuthFailed, kMalformed, kOther };

Outcome Of(const std::expected<size_t, SrtpError>& r) {
  if (r) return Outcome::kOk;
  switch (r.error()) {
    case SrtpError::kReplayed: return Outcome::kReplayed;
    case SrtpError::kAuthFailed: return Outcome::kAuthFailed;
    case SrtpError::kMalformed: return Outcome::kMalformed;
    default: return Outcome::kOther;
  }
}

Outcome Of(srtp_err_status_t s) {
  switch (s) {
    case srtp_err_status_ok: return Outcome::kOk;
    case srtp_err_status_replay_fail:
    case srtp_err_status_replay_old: return Outcome::kReplayed;
    case srtp_err_status_auth_fail: return Outcome::kAuthFailed;
    case srtp_err_status_bad_param:
    case srtp_err_status_parse_err: return Outcome::kMalformed;
    default: return Outcome::kOther;
  }
}

// Many SSRCs on one session, each starting close below the sequence wrap and
// sending through it (with gaps), voice and video shapes interleaved, RTCP in
// between: the same wire bytes as libsrtp in both directions.
TEST(SrtpCrossCheck, SendAndReceiveMatchLibSrtpAcrossTheWrap) {
  for (auto profile : kProfiles) {
    SCOPED_TRACE(std::string(ToString(profile)));
    const auto ours_key = MasterKey(profile, 3);
    const auto theirs_key = MasterKey(profile, 101);
    auto ours = std::move(SrtpSession::Create(profile, ours_key, theirs_key).value());
    LibSrtp mirror(profile, ours_key, theirs_key);  // protects what we protect
    LibSrtp peer(profile, theirs_key, ours_key);    // the other end

    constexpr uint32_t kStreams = 24;
    size_t checked = 0;
    for (unsigned round = 0; round < 90; ++round) {
      for (uint32_t s = 0; s < kStreams; ++s) {
        const uint32_t ssrc = 0x5000 + s * 0x01010101u;
        const auto seq = static_cast<uint16_t>(65536 - 40 + s + round * (1 + s % 3));  // gaps for some streams
        const unsigned variant = round + s;
        const auto plain = ShapedRtp(ssrc, seq, variant);

        // Sending: our bytes equal libsrtp's, and the peer reads them.
        auto a = WithRoom(plain);
        auto b = WithRoom(plain);
        auto n = ours->ProtectRtp(a, plain.size());
        size_t m = plain.size();
        ASSERT_TRUE(n) << ToString(n.error());
        ASSERT_EQ(mirror.ProtectRtp(b, m), srtp_err_status_ok);
        a.resize(*n);
        b.resize(m);
        ASSERT_EQ(ToHex(a), ToHex(b)) << "ssrc " << ssrc << " seq " << seq;
        size_t len = a.size();
        ASSERT_EQ(peer.UnprotectRtp(a, len), srtp_err_status_ok) << "seq " << seq;
        a.resize(len);
        ASSERT_EQ(a, plain);

        // Receiving: what the peer protects, we read.
        auto w = WithRoom(plain);
        len = plain.size();
        ASSERT_EQ(peer.ProtectRtp(w, len), srtp_err_status_ok);
        w.resize(len);
        auto r = ours->UnprotectRtp(w);
        ASSERT_TRUE(r) << "seq " << seq << ": " << ToString(r.error());
        w.resize(*r);
        ASSERT_EQ(w, plain);

        if (variant % 4 == 0) {  // SRTCP both ways, its index counting per SSRC
          const auto rtcp = ShapedRtcp(ssrc, round);
          auto c = WithRoom(rtcp);
          auto d = WithRoom(rtcp);
          n = ours->ProtectRtcp(c, rtcp.size());
          m = rtcp.size();
          ASSERT_TRUE(n);
          ASSERT_EQ(mirror.ProtectRtcp(d, m), srtp_err_status_ok);
          c.resize(*n);
          d.resize(m);
          ASSERT_EQ(ToHex(c), ToHex(d));
          len = c.size();
          ASSERT_EQ(peer.UnprotectRtcp(c, len), srtp_err_status_ok);

          auto e = WithRoom(rtcp);
          len = rtcp.size();
          ASSERT_EQ(peer.ProtectRtcp(e, len), srtp_err_status_ok);
          e.resize(len);
          r = ours->UnprotectRtcp(e);
          ASSERT_TRUE(r);
          e.resize(*r);
          ASSERT_EQ(e, rtcp);
        }
        ++checked;
      }
    }
    EXPECT_EQ(checked, 90u * kStreams);
  }
}

// One receiver of ours and one libsrtp receiver with the same key get the same
// packets in the same order: in order, reordered, lost, duplicated, late by
// more than the window, tampered, across the sequence wrap and jumps ahead.
// Every decision and every decrypted byte must agree.
TEST(SrtpCrossCheck, ReceiversAgreeWithLibSrtpOnEveryPacket) {
  struct Case {
    SrtpProfile profile;
    size_t window;
  };
  for (const Case c : {Case{SrtpProfile::kAeadAes128Gcm, kDefaultReplayWindow},
                       Case{SrtpProfile::kAes128CmHmacSha1_80, kDefaultReplayWindow},
                       Case{SrtpProfile::kAeadAes128Gcm, kVideoReplayWindow},
                       Case{SrtpProfile::kAes128CmHmacSha1_80, 100}}) {
    SCOPED_TRACE(std::string(ToString(c.profile)) + " window " + std::to_string(c.window));
    SrtpOptions options;
    options.replay_window = c.window;
    const auto sender_key = MasterKey(c.profile, 55);
    const auto receiver_key = MasterKey(c.profile, 7);
    LibSrtp sender(c.profile, sender_key, receiver_key, options);
    auto ours = std::move(SrtpSession::Create(c.profile, receiver_key, sender_key, options).value());
    LibSrtp theirs(c.profile, receiver_key, sender_key, options);

    // The sender's packets: two SSRCs, RTP through the wrap with a jump of
    // 20000 sequence numbers (forward, as after a long mute) and SRTCP.
    struct Wire {
      bool rtcp;
      std::vector<uint8_t> bytes;
    };
    std::vector<Wire> sent;
    for (uint32_t i = 0; i < 12000; ++i) {
      const uint32_t ssrc = i % 3 == 0 ? 0xaaaa0001 : 0xbbbb0002;
      const uint32_t base = ssrc == 0xaaaa0001 ? 61000 : 100;
      const uint32_t k = ssrc == 0xaaaa0001 ? i / 3 : i - i / 3;
      const auto seq = static_cast<uint16_t>(base + k + (k > 3000 ? 20000 : 0));
      auto plain = ShapedRtp(ssrc, seq, i);
      auto buf = WithRoom(plain);
      size_t len = plain.size();
      ASSERT_EQ(sender.ProtectRtp(buf, len), srtp_err_status_ok);
      buf.resize(len);
      sent.push_back({false, std::move(buf)});
      if (i % 50 == 0) {
        auto rtcp = ShapedRtcp(ssrc, i);
        auto rbuf = WithRoom(rtcp);
        len = rtcp.size();
        ASSERT_EQ(sender.ProtectRtcp(rbuf, len), srtp_err_status_ok);
        rbuf.resize(len);
        sent.push_back({true, std::move(rbuf)});
      }
    }

    std::mt19937 random(1234);
    std::array<size_t, 5> outcomes{};
    size_t next = 0;
    while (next < sent.size()) {
      const unsigned pick = random() % 100;
      Wire w;
      if (pick < 70) {
        w = sent[next++];  // in order (or, after a skip, past a loss)
      } else if (pick < 75) {
        next += 1 + random() % 3;  // lost
        continue;
      } else if (pick < 85 && next > 0) {
        // Late or duplicated: up to 300 packets back, beyond a 128-packet window.
        const size_t back = 1 + random() % std::min<size_t>(300, next);
        w = sent[next - back];
      } else if (pick < 95) {
        w = sent[std::min(next + random() % 4, sent.size() - 1)];  // reordered ahead
      } else {
        w = sent[next - (next > 0)];  // tampered: any byte after the first
        w.bytes[1 + random() % (w.bytes.size() - 1)] ^= static_cast<uint8_t>(1 + random() % 255);
      }
      auto mine = w.bytes;
      auto ref = w.bytes;
      size_t ref_len = ref.size();
      const auto r = w.rtcp ? ours->UnprotectRtcp(mine) : ours->UnprotectRtp(mine);
      const auto status = w.rtcp ? theirs.UnprotectRtcp(ref, ref_len) : theirs.UnprotectRtp(ref, ref_len);
      ASSERT_EQ(Of(r), Of(status)) << "packet " << next << (w.rtcp ? " (rtcp)" : "") << ": ours "
                                   << (r ? "ok" : ToString(r.error())) << ", libsrtp status " << status;
      if (r) {
        mine.resize(*r);
        ref.resize(ref_len);
        ASSERT_EQ(mine, ref);
      }
      ++outcomes[static_cast<size_t>(Of(r))];
    }
    // The schedule reached every kind of decision.
    EXPECT_GT(outcomes[static_cast<size_t>(Outcome::kOk)], 8000u);
    EXPECT_GT(outcomes[static_cast<size_t>(Outcome::kReplayed)], 100u);
    EXPECT_GT(outcomes[static_cast<size_t>(Outcome::kAuthFailed)], 50u);
  }
}

// Retransmissions on the sending side follow libsrtp too: a repeat within the
// window is protected again to the same bytes, one behind the window is refused.
TEST(SrtpCrossCheck, RepeatedSendsMatchLibSrtp) {
  for (auto profile : kProfiles) {
    SCOPED_TRACE(std::string(ToString(profile)));
    const auto key = MasterKey(profile, 9);
    auto ours = std::move(SrtpSession::Create(profile, key, key).value());
    LibSrtp mirror(profile, key, key);
    const uint16_t seqs[] = {65500, 65501, 65535, 0, 5, 65510, 400, 401, 100, 65535, 30000, 200, 401};
    for (const uint16_t seq : seqs) {
      const auto plain = ShapedRtp(0x77, seq, seq);
      auto a = WithRoom(plain);
      auto b = WithRoom(plain);
      size_t m = plain.size();
      const auto n = ours->ProtectRtp(a, plain.size());
      const auto status = mirror.ProtectRtp(b, m);
      ASSERT_EQ(n.has_value(), status == srtp_err_status_ok) << "seq " << seq << " libsrtp status " << status;
      if (n) {
        a.resize(*n);
        b.resize(m);
        EXPECT_EQ(ToHex(a), ToHex(b)) << "seq " << seq;
      }
    }
  }
}

// A sender may leave SRTCP unencrypted (E flag clear, the whole packet
// authenticated): we read it, and still refuse it tampered or replayed.
TEST(SrtpCrossCheck, ReadsUnencryptedSrtcpFromLibSrtp) {
  for (auto profile : kProfiles) {
    SCOPED_TRACE(std::string(ToString(profile)));
    const auto ours_key = MasterKey(profile, 21);
    const auto theirs_key = MasterKey(profile, 77);
    auto ours = std::move(SrtpSession::Create(profile, ours_key, theirs_key).value());
    LibSrtp peer(profile, theirs_key, ours_key, {}, /*encrypt_rtcp=*/false);
    for (unsigned n = 0; n < 3; ++n) {
      const auto rtcp = ShapedRtcp(0x4242, n);
      auto wire = WithRoom(rtcp);
      size_t len = rtcp.size();
      ASSERT_EQ(peer.ProtectRtcp(wire, len), srtp_err_status_ok);
      wire.resize(len);
      EXPECT_TRUE(std::equal(rtcp.begin(), rtcp.end(), wire.begin())) << "sent in the clear";

      auto tampered = wire;
      tampered[12] ^= 0x40;
      EXPECT_EQ(ours->UnprotectRtcp(tampered).error(), SrtpError::kAuthFailed);
      auto copy = wire;
      auto r = ours->UnprotectRtcp(copy);
      ASSERT_TRUE(r) << ToString(r.error());
      copy.resize(*r);
      EXPECT_EQ(copy, rtcp);
      copy = wire;
      EXPECT_EQ(ours->UnprotectRtcp(copy).error(), SrtpError::kReplayed);
    }
  }
}

}  // namespace
}  // namespace vorlane::rtc
