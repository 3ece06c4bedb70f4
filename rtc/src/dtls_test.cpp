/*
 * Drives two DTLS endpoints against each other inside one process, with no sockets and no
 * sleeping, and checks fingerprint and certificate handling alongside. A datagram sent by one side
 * is copied into that side's queue, and the test decides whether to deliver it, drop it or replace
 * it with forged bytes. The usual order is to build the pair, start both sides, then pump until
 * the queues are empty; time stands still unless a test advances it. Once connected, the exported
 * keys are proven by passing RTP packets through SRTP sessions built from them.
 */
#include "vorlane/rtc/dtls.hpp"

#include <gtest/gtest.h>

#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "vorlane/rtc/rtp.hpp"
#include "vorlane/rtc/srtp.hpp"

// OpenSSL times DTLS retransmissions with gettimeofday() on its own. This test
// binary overrides gettimeofday so that OpenSSL's clock moves with the tests' fake
// clock, the way the real clocks move together in production.
namespace {
// Microseconds added to the real time, so 0 leaves the clock as the system reports it.
std::atomic<int64_t> g_clock_offset_us{0};
}

// Has to keep the C library's name and signature so that calls made inside OpenSSL resolve here.
// The time zone argument is ignored.
extern "C" int gettimeofday(struct timeval* __restrict tv, void* __restrict) noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The sum is formed in whole microseconds before it is split, so a carry reaches the seconds:
  // 0.7 s of real fraction plus an offset of 499'000 us gives one more second and 199'000 us.
  const int64_t us = int64_t{ts.tv_sec} * 1'000'000 + ts.tv_nsec / 1000 + g_clock_offset_us.load();
  tv->tv_sec = us / 1'000'000;
  tv->tv_usec = us % 1'000'000;
  return 0;
}

namespace vorlane::rtc {
namespace {

using Clock = DtlsTransport::Clock;
using namespace std::chrono_literals;

// Both clocks must move by the same amount, or the transport's deadline and OpenSSL's own would
// disagree about whether a retransmission is due. The offset keeps growing across tests in the
// process while a new Pair begins again at 1000 s, so the clocks share intervals, not absolute
// values.
void AdvanceClocks(Clock::time_point& now, Clock::duration by) {
  now += by;
  g_clock_offset_us += std::chrono::duration_cast<std::chrono::microseconds>(by).count();
}

TEST(Fingerprint, ParsesWhatDescriptionsCarry) {
  // Upper and lower case are mixed on purpose: the algorithm must come out in lower case and the
  // digest must print in upper case, whatever the input used.
  auto fp = Fingerprint::Parse(
      "SHA-256 ab:CD:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ff");
  ASSERT_TRUE(fp) << fp.error().text();
  EXPECT_EQ(fp->algorithm, "sha-256");
  ASSERT_EQ(fp->digest.size(), 32u);
  EXPECT_EQ(fp->digest[0], 0xab);
  EXPECT_EQ(fp->digest[31], 0xff);
  EXPECT_EQ(fp->ToString(),
            "sha-256 AB:CD:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:FF");
  EXPECT_EQ(*Fingerprint::Parse(fp->ToString()), *fp);

  auto sha1 = Fingerprint::Parse("sha-1 00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33");
  ASSERT_TRUE(sha1);
  EXPECT_EQ(sha1->digest.size(), 20u);

  // The md5 entry carries a well-formed 16-byte digest, so it is the algorithm that gets it
  // refused and not its length.
  const std::vector<std::string> bad = {
      "",
      "sha-256",
      "md5 00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff",
      "sha-256 00:11",                                                        // too short
      "sha-1 00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:3g",     // bad digit
      "sha-1 00-11-22-33-44-55-66-77-88-99-aa-bb-cc-dd-ee-ff-00-11-22-33",     // wrong separator
      "sha-1 00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33:44",  // too long
  };
  for (const auto& text : bad) EXPECT_FALSE(Fingerprint::Parse(text)) << text;
}

TEST(DtlsCertificate, HasAFreshSha256Fingerprint) {
  auto a = DtlsCertificate::Generate();
  auto b = DtlsCertificate::Generate();
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b);
  EXPECT_EQ((*a)->fingerprint().algorithm, "sha-256");
  EXPECT_EQ((*a)->fingerprint().digest.size(), 32u);
  // 8 characters for "sha-256 " and 95 for the digest: 32 bytes at two digits each plus 31 colons.
  EXPECT_EQ((*a)->fingerprint().ToString().size(), 8u + 95u);
  EXPECT_NE((*a)->fingerprint(), (*b)->fingerprint());
}

// Two transports wired back to back through in-memory queues, on a fake clock.
class Pair {
 public:
  // `sent` and `largest` accumulate over the life of the pair. Delivering or clearing the outbox
  // does not lower them, so they still count datagrams a test has thrown away.
  struct Side {
    std::shared_ptr<const DtlsCertificate> cert;
    std::unique_ptr<DtlsTransport> transport;
    std::deque<std::vector<uint8_t>> outbox;
    size_t sent = 0;
    size_t largest = 0;
  };

  // `client_is_a` picks which endpoint takes the client role.
  Pair(bool client_is_a, DtlsConfig base = {}, std::optional<Fingerprint> a_expects = {},
       std::optional<Fingerprint> b_expects = {}) {
    // Both certificates must exist before either config is filled in, because each side is told
    // the other's fingerprint.
    a.cert = DtlsCertificate::Generate().value();
    b.cert = DtlsCertificate::Generate().value();
    DtlsConfig ca = base;
    ca.role = client_is_a ? DtlsRole::kClient : DtlsRole::kServer;
    // An explicit expectation replaces the peer's real fingerprint, which is how a test provokes a
    // mismatch on one side alone. Role and fingerprint set in `base` are overwritten.
    ca.remote_fingerprint = a_expects.value_or(b.cert->fingerprint());
    DtlsConfig cb = base;
    cb.role = client_is_a ? DtlsRole::kServer : DtlsRole::kClient;
    cb.remote_fingerprint = b_expects.value_or(a.cert->fingerprint());
    a.transport = Make(a, ca);
    b.transport = Make(b, cb);
  }

  // The send callback keeps a reference to `side`, so the Side must stay at its address for as
  // long as the transport may send; do not move a Pair. Being static, this can also rebuild one
  // endpoint with another config while its certificate and queue stay in place.
  static std::unique_ptr<DtlsTransport> Make(Side& side, const DtlsConfig& config) {
    auto t = DtlsTransport::Create(side.cert, config, [&side](std::span<const uint8_t> d) {
      // The span only borrows the sender's bytes, so they are copied for later delivery.
      side.outbox.emplace_back(d.begin(), d.end());
      ++side.sent;
      side.largest = std::max(side.largest, d.size());
    });
    // ASSERT_TRUE needs a function returning void, hence the non-fatal check here.
    EXPECT_TRUE(t) << t.error().text();
    return std::move(t.value());
  }

  void Start() {
    a.transport->Start(now);
    b.transport->Start(now);
  }

  // Delivers queued datagrams until both outboxes stay empty.
  void Pump(int rounds = 50) {
    // The round limit ends a test whose endpoints never stop answering each other. Since `now`
    // does not move, no time-out falls due while pumping.
    for (int i = 0; i < rounds && !(a.outbox.empty() && b.outbox.empty()); ++i) {
      Deliver(a, b);
      Deliver(b, a);
    }
  }

  void Deliver(Side& from, Side& to) {
    // Replies land in the other side's outbox, which this loop leaves alone, so a test can step
    // the handshake one direction at a time.
    while (!from.outbox.empty()) {
      auto d = std::move(from.outbox.front());
      from.outbox.pop_front();
      to.transport->HandleDatagram(d, now);
    }
  }

  Clock::time_point now = Clock::time_point{} + 1000s;
  Side a;
  Side b;
};

std::vector<uint8_t> RtpBytes(uint16_t seq) {
  RtpPacket p;
  p.payload_type = 111;
  p.sequence = seq;
  p.ssrc = 42;
  const uint8_t payload[] = {9, 8, 7, 6};
  p.payload = payload;
  // The trailer allowance is spare room; the resize cuts the result to the bytes WriteTo reports.
  std::vector<uint8_t> out(p.size() + kSrtpMaxTrailer);
  out.resize(p.WriteTo(out).value());
  return out;
}

// Protects with `from` and unprotects with `to`; true when the packet survives.
bool Crosses(SrtpSession& from, SrtpSession& to, uint16_t seq) {
  auto plain = RtpBytes(seq);
  std::vector<uint8_t> buf(plain.size() + kSrtpMaxTrailer);
  std::copy(plain.begin(), plain.end(), buf.begin());
  // Protection works in place and lengthens the packet, so the buffer has trailer room beyond the
  // plain length passed in. It is then cut to the returned length, so that UnprotectRtp sees
  // exactly the protected packet.
  auto n = from.ProtectRtp(buf, plain.size());
  if (!n) return false;
  buf.resize(*n);
  auto m = to.UnprotectRtp(buf);
  if (!m) return false;
  buf.resize(*m);
  return buf == plain;
}

TEST(DtlsTransport, HandshakesInBothRoleAssignmentsAndKeysSrtp) {
  for (bool client_is_a : {true, false}) {
    SCOPED_TRACE(client_is_a ? "a is client" : "a is server");
    Pair pair(client_is_a);
    pair.Start();
    const auto& server = client_is_a ? pair.b : pair.a;
    EXPECT_EQ(server.sent, 0u) << "a server speaks only when spoken to";
    pair.Pump();

    DtlsTransport& a = *pair.a.transport;
    DtlsTransport& b = *pair.b.transport;
    ASSERT_EQ(a.state(), DtlsState::kConnected) << a.failure();
    ASSERT_EQ(b.state(), DtlsState::kConnected) << b.failure();
    EXPECT_LE(pair.a.largest, 1200u);
    EXPECT_LE(pair.b.largest, 1200u);
    // One side may still hold a deadline at this point; the check fails only if both do.
    EXPECT_FALSE(a.NextTimeout() && b.NextTimeout()) << "no retransmission pending on both sides";

    auto ka = a.srtp_keying_material();
    auto kb = b.srtp_keying_material();
    ASSERT_TRUE(ka && kb);
    EXPECT_EQ(ka->profile, SrtpProfile::kAeadAes128Gcm);
    // Two 16-byte keys and two 12-byte salts, one pair per direction: 2 * (16 + 12) = 56.
    ASSERT_EQ(ka->size, 56u);
    EXPECT_TRUE(std::equal(ka->data().begin(), ka->data().end(), kb->data().begin(), kb->data().end()));

    // Both ends hold identical bytes, so the client flag decides which half protects outgoing
    // packets. The flags must differ between the ends, or neither could read the other.
    auto sa = SrtpSession::FromKeyingMaterial(*ka, a.role() == DtlsRole::kClient);
    auto sb = SrtpSession::FromKeyingMaterial(*kb, b.role() == DtlsRole::kClient);
    ASSERT_TRUE(sa && sb);
    EXPECT_TRUE(Crosses(**sa, **sb, 1));
    // Sequence 1 and the same SSRC are used again the other way, so a session must accept a number
    // it has already sent itself.
    EXPECT_TRUE(Crosses(**sb, **sa, 1));
  }
}

TEST(DtlsTransport, FallsBackToAesCmWhenThatIsAllThePeerOffers) {
  Pair pair(true);
  // Rebuild the client offering only AES-CM.
  DtlsConfig cm;
  cm.role = DtlsRole::kClient;
  // Only the transport is replaced. The client's certificate stays in its Side, so the fingerprint
  // the server already expects remains correct.
  cm.remote_fingerprint = pair.b.cert->fingerprint();
  cm.srtp_profiles = {SrtpProfile::kAes128CmHmacSha1_80};
  pair.a.transport = Pair::Make(pair.a, cm);
  pair.Start();
  pair.Pump();
  ASSERT_EQ(pair.a.transport->state(), DtlsState::kConnected) << pair.a.transport->failure();
  ASSERT_EQ(pair.b.transport->state(), DtlsState::kConnected) << pair.b.transport->failure();
  auto ka = pair.a.transport->srtp_keying_material();
  auto kb = pair.b.transport->srtp_keying_material();
  EXPECT_EQ(ka->profile, SrtpProfile::kAes128CmHmacSha1_80);
  // AES-CM uses 14-byte salts: 2 * (16 + 14) = 60.
  EXPECT_EQ(ka->size, 60u);
  auto sa = SrtpSession::FromKeyingMaterial(*ka, true);
  auto sb = SrtpSession::FromKeyingMaterial(*kb, false);
  ASSERT_TRUE(sa && sb);
  EXPECT_TRUE(Crosses(**sa, **sb, 5));
}

TEST(DtlsTransport, RefusesACertificateThatDoesNotMatchTheFingerprint) {
  // Neither endpoint presents this certificate, so its fingerprint cannot match. The side that
  // does not check gets nullopt and falls back to its peer's real fingerprint.
  auto stranger = DtlsCertificate::Generate().value();
  for (bool client_checks : {true, false}) {
    SCOPED_TRACE(client_checks ? "client expects another certificate" : "server expects another certificate");
    // Endpoint a is the client; the side that checks expects a stranger's fingerprint.
    Pair pair(true, {}, client_checks ? std::optional(stranger->fingerprint()) : std::nullopt,
              client_checks ? std::nullopt : std::optional(stranger->fingerprint()));
    pair.Start();
    pair.Pump();
    DtlsTransport& checker = client_checks ? *pair.a.transport : *pair.b.transport;
    DtlsTransport& other = client_checks ? *pair.b.transport : *pair.a.transport;
    EXPECT_EQ(checker.state(), DtlsState::kFailed);
    EXPECT_NE(checker.failure().find("does not match the fingerprint"), std::string::npos) << checker.failure();
    // Whether the other side fails or is still waiting is left open; it just must not believe it
    // is connected.
    EXPECT_NE(other.state(), DtlsState::kConnected);
    EXPECT_FALSE(checker.srtp_keying_material());
  }
}

TEST(DtlsTransport, RetransmitsOnTheCallersClock) {
  Pair pair(true);
  pair.Start();
  ASSERT_EQ(pair.a.outbox.size(), 1u);
  pair.a.outbox.clear();  // the ClientHello is lost

  DtlsTransport& client = *pair.a.transport;
  ASSERT_TRUE(client.NextTimeout());
  EXPECT_EQ(*client.NextTimeout(), pair.now + 500ms);
  AdvanceClocks(pair.now, 499ms);
  client.HandleTimeout(pair.now);  // not yet due
  EXPECT_TRUE(pair.a.outbox.empty());
  // This reaches exactly 500 ms, so a deadline equal to `now` counts as due.
  AdvanceClocks(pair.now, 1ms);
  client.HandleTimeout(pair.now);
  EXPECT_EQ(pair.a.outbox.size(), 1u) << "the ClientHello is sent again";
  ASSERT_TRUE(client.NextTimeout());
  // The doubled wait runs from the resend, not from the first hello: 500 ms + 1000 ms puts the
  // next deadline 1500 ms after the start.
  EXPECT_EQ(*client.NextTimeout(), pair.now + 1000ms) << "the time-out doubles";

  // The server's first flight is lost too: it retransmits on its own time-out.
  pair.Deliver(pair.a, pair.b);
  ASSERT_FALSE(pair.b.outbox.empty());
  pair.b.outbox.clear();
  DtlsTransport& server = *pair.b.transport;
  ASSERT_TRUE(server.NextTimeout());
  AdvanceClocks(pair.now, *server.NextTimeout() - pair.now);
  server.HandleTimeout(pair.now);
  EXPECT_FALSE(pair.b.outbox.empty());

  pair.Pump();
  EXPECT_EQ(client.state(), DtlsState::kConnected) << client.failure();
  EXPECT_EQ(server.state(), DtlsState::kConnected) << server.failure();
}

TEST(DtlsTransport, GivesUpWhenThePeerNeverAnswers) {
  Pair pair(true);
  pair.Start();
  DtlsTransport& client = *pair.a.transport;
  std::vector<Clock::duration> waits;
  for (int i = 0; i < 20 && client.state() == DtlsState::kConnecting; ++i) {
    ASSERT_TRUE(client.NextTimeout());
    // Recorded before the clock moves, so each entry is the full wait. Doubling gives 500, 1000,
    // 2000, 4000 and 8000 ms, and then the cap holds.
    waits.push_back(*client.NextTimeout() - pair.now);
    AdvanceClocks(pair.now, waits.back());
    client.HandleTimeout(pair.now);
  }
  EXPECT_EQ(client.state(), DtlsState::kFailed);
  EXPECT_NE(client.failure().find("timed out"), std::string::npos) << client.failure();
  EXPECT_FALSE(client.NextTimeout());
  ASSERT_GE(waits.size(), 6u);
  EXPECT_EQ(waits[0], 500ms);
  EXPECT_EQ(waits[1], 1000ms);
  EXPECT_EQ(waits[4], 8000ms);
  EXPECT_EQ(waits[5], 8000ms) << "capped";
  // Start sends the first hello and each expiry but the final one resends it, so n waits give 1 +
  // (n - 1) = n datagrams.
  EXPECT_EQ(pair.a.sent, waits.size()) << "one ClientHello per time-out but the last";
}

TEST(DtlsTransport, AFloodOfHellosOrJunkIsBounded) {
  Pair pair(true);
  pair.Start();
  ASSERT_EQ(pair.a.outbox.size(), 1u);
  const auto hello = pair.a.outbox.front();
  DtlsTransport& server = *pair.b.transport;

  std::vector<uint8_t> junk(300, 0x16);  // handshake content type, garbage after it
  for (int i = 0; i < 1000; ++i) {
    // Even turns send junk and odd turns the same genuine hello, so the limit has to hold for a
    // mix of valid and invalid input.
    server.HandleDatagram(i % 2 ? hello : junk, pair.now);
    if (server.state() == DtlsState::kFailed) break;
  }
  EXPECT_EQ(server.state(), DtlsState::kFailed);
  EXPECT_NE(server.failure().find("too many datagrams"), std::string::npos) << server.failure();
  const size_t sent = pair.b.sent;
  server.HandleDatagram(hello, pair.now);
  EXPECT_EQ(pair.b.sent, sent) << "a failed transport sends nothing more";
  EXPECT_LE(sent, 200u);
}

TEST(DtlsTransport, CloseNotifiesThePeerAndJunkAfterConnectIsIgnored) {
  Pair pair(false);
  pair.Start();
  pair.Pump();
  ASSERT_EQ(pair.a.transport->state(), DtlsState::kConnected);
  // Forged application data records under the current epoch: one too short to
  // decrypt at all, one that fails authentication.
  const std::vector<uint8_t> short_record = {0x17, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 9, 0, 3, 1, 2, 3};
  // Header layout: type, two version bytes, two epoch bytes, six sequence bytes, two length bytes.
  // Here that is epoch 1, sequence 10, length 40.
  std::vector<uint8_t> bad_tag = {0x17, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 10, 0, 40};
  // The body matches the declared 40 bytes after the 13-byte header, so the record is well formed
  // and has to be rejected by authentication.
  bad_tag.resize(13 + 40, 0x33);
  pair.a.transport->HandleDatagram(short_record, pair.now);
  pair.a.transport->HandleDatagram(bad_tag, pair.now);
  EXPECT_EQ(pair.a.transport->state(), DtlsState::kConnected) << pair.a.transport->failure();

  pair.a.transport->Close();
  EXPECT_EQ(pair.a.transport->state(), DtlsState::kClosed);
  // Close changes the local state at once; the peer learns of it when this delivers the queued
  // notification.
  pair.Pump();
  EXPECT_EQ(pair.b.transport->state(), DtlsState::kClosed) << pair.b.transport->failure();
}

TEST(DtlsTransport, ForgedRecordsDoNotEndAnAssociation) {
  // Anybody who can send to the address can send records with a plausible
  // header; DTLS drops invalid records instead of failing the association.
  for (bool client_is_a : {true, false}) {
    Pair pair(client_is_a);
    pair.Start();
    pair.Pump();
    ASSERT_EQ(pair.a.transport->state(), DtlsState::kConnected);
    // Fixed seeds make a failure repeatable, with a different sequence for each role.
    std::mt19937 rng(client_is_a ? 1 : 2);
    auto byte = [&] { return static_cast<uint8_t>(rng()); };
    for (int i = 0; i < 3000; ++i) {
      std::vector<uint8_t> d;
      const int records = 1 + static_cast<int>(rng() % 3);
      for (int r = 0; r < records; ++r) {
        // About a quarter of the records declare up to 1999 bytes, the rest at most 63.
        const size_t len = rng() % 4 == 0 ? rng() % 2000 : rng() % 64;
        // 20 to 23 are the change cipher spec, alert, handshake and application data types. The
        // epochs drawn next cover the one before the current, the current and one not yet reached.
        const uint8_t type = static_cast<uint8_t>(20 + rng() % 4);
        const uint8_t epoch = static_cast<uint8_t>(rng() % 3);
        // A braced list is evaluated left to right, so the random draws keep a fixed order. The
        // length is big-endian: 300 becomes 0x01, 0x2c.
        d.insert(d.end(), {type, 0xfe, 0xfd, 0, epoch, 0, 0, byte(), byte(), byte(), byte(),
                           static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
        // When the body differs from the declared length, the records after it in the datagram are
        // parsed out of step as well.
        const size_t body = rng() % 8 == 0 ? rng() % 100 : len;  // sometimes truncated or padded
        for (size_t k = 0; k < body; ++k) d.push_back(byte());
      }
      pair.a.transport->HandleDatagram(d, pair.now);
      // Checked after every datagram so that the message names the one that ended the association.
      ASSERT_EQ(pair.a.transport->state(), DtlsState::kConnected) << i << ": " << pair.a.transport->failure();
    }
  }
}

TEST(DtlsTransport, RefusesBadConfiguration) {
  auto cert = DtlsCertificate::Generate().value();
  auto send = [](std::span<const uint8_t>) {};
  DtlsConfig no_fingerprint;
  EXPECT_FALSE(DtlsTransport::Create(cert, no_fingerprint, send));
  DtlsConfig ok;
  ok.remote_fingerprint = cert->fingerprint();
  EXPECT_FALSE(DtlsTransport::Create(nullptr, ok, send));
  EXPECT_FALSE(DtlsTransport::Create(cert, ok, nullptr));
  DtlsConfig tiny_mtu = ok;
  tiny_mtu.mtu = 100;
  EXPECT_FALSE(DtlsTransport::Create(cert, tiny_mtu, send));
  DtlsConfig no_profiles = ok;
  no_profiles.srtp_profiles.clear();
  EXPECT_FALSE(DtlsTransport::Create(cert, no_profiles, send));
  // The refused configs above are copies of this one with a single field changed, so its
  // acceptance shows that the changed field caused the refusal.
  EXPECT_TRUE(DtlsTransport::Create(cert, ok, send));
}

}  // namespace
}  // namespace vorlane::rtc
