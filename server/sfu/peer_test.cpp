// Voice peers of a real engine bound to 127.0.0.1. No media flows here: the
// server is ICE-lite and never sends checks, so offers, answers and
// candidates are exchanged without a packet leaving the process.
#include "sfu/peer.hpp"

#include <algorithm>
#include <list>
#include <set>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "log/capture.hpp"

#include "sfu/engine.hpp"
#include "vorlane/proto/audiometa.hpp"
#include "vorlane/rtc/candidate.hpp"
#include "vorlane/rtc/sdp.hpp"

namespace vorlane::sfu {
namespace {

// Stands in for the port multiplexer that hands over ICE-TCP connections.
class FakeListener final : public StreamListener {
 public:
  // Keeps the callback so that a test can see that the engine registered one; no connection is
  // ever passed to it.
  void OnConnection(Accept accept) override { accepted = std::move(accept); }
  // The engine repeats this address in TCPAddr and in the TCP candidate of its offers, and the
  // tests compare against both.
  std::string Addr() const override { return "127.0.0.1:4443"; }
  Accept accepted;
};

// Every message the engine signalled to one client.
struct Client {
  // Guards both lists. Offers are signalled on the thread that calls NewPeer or Restart, while
  // states arrive on the executor's thread.
  std::mutex mu;
  std::vector<std::string> offers;
  std::vector<PeerState> states;

  // The returned function keeps a plain pointer to this client, so the client has to stay in place
  // for as long as a peer may signal.
  Signal signal() {
    return [this](std::string_view type, const SignalRecord& rec) {
      EXPECT_EQ(type, "rtc.offer");
      const auto& sdp = std::get<proto::SDP>(rec);
      EXPECT_EQ(sdp.Type, "offer");
      std::lock_guard lock(mu);
      offers.push_back(sdp.Description);
    };
  }
  std::string lastOffer() {
    std::lock_guard lock(mu);
    return offers.empty() ? std::string() : offers.back();
  }
};

struct AnswerOptions {
  std::optional<std::string> mid = std::nullopt;  // default: the offer's
  bool audioMeta = true;
  int candidates = 0;
};

// Builds the answer a client would give, copying the mid from the offer so that it matches that
// generation. One certificate is generated on first use and shared by all answers.
std::string answerFor(const std::string& offerText, const AnswerOptions& o = {}) {
  static const auto certificate = rtc::DtlsCertificate::Generate().value();
  const auto offer = rtc::SessionDescription::Parse(offerText).value();
  rtc::SessionDescription a;
  a.session_id = 7;
  a.session_version = 1;
  const auto& om = offer.media.at(0);
  rtc::SdpMedia m;
  m.kind = "audio";
  m.mid = o.mid.value_or(om.mid);
  m.formats = {"111"};
  m.codecs = {{111, "opus", 48000, 2, "minptime=10;useinbandfec=1", {}}};
  m.rtcp_mux = true;
  m.ice_ufrag = "clientufrag0";
  m.ice_pwd = "clientpasswordclientpassword";
  m.fingerprint = certificate->fingerprint();
  // The client takes the active DTLS role, which leaves the server waiting for the handshake to
  // begin.
  m.setup = rtc::SdpSetup::kActive;
  // The answer maps the URI to 4, whereas the offer proposes 1.
  if (o.audioMeta) m.extmaps = {{4, "", std::string(proto::AudioMetaURI), ""}};
  m.msids = {{"client", "mic"}};
  m.ssrcs = {{4242, "cname", "client"}};
  for (int i = 0; i < o.candidates; ++i) {
    rtc::SdpCandidate c;
    c.foundation = std::to_string(i + 1);
    c.transport = "udp";
    c.priority = 2130706431 - i;
    c.address = "127.0.0.1";
    // Each candidate gets a port of its own, so no two lines describe the same endpoint.
    c.port = static_cast<std::uint16_t>(20000 + i);
    c.type = "host";
    m.candidates.push_back(c);
  }
  a.groups.push_back({"BUNDLE", {m.mid}});
  a.media.push_back(std::move(m));
  return a.ToString();
}

// Ports from 30000 and foundations from 100 keep these apart from the candidates that answerFor
// writes. The mid is that of a first generation, but AddCandidate reads only the candidate text.
proto::ICECandidate trickle(int i) {
  return {fmt::format("candidate:{} 1 udp 2130706431 127.0.0.1 {} typ host", 100 + i, 30000 + i), "a1", 0};
}

class EngineTest : public ::testing::Test {
 protected:
  // work_ keeps run() from returning while nothing is queued, so the thread serves the engine for
  // the whole test.
  void SetUp() override {
    thread_ = std::thread([this] { io_.run(); });
    listener_ = std::make_shared<FakeListener>();
    EngineConfig c;
    c.ListenIP = "127.0.0.1";
    c.IncludeLoopback = true;
    c.TCPListener = listener_;
    c.Executor = io_.get_executor();
    c.Logger = log_.logger();
    auto e = New(std::move(c));
    ASSERT_TRUE(e) << e.error().text();
    engine_ = *e;
  }
  void TearDown() override {
    // Null when SetUp failed before the engine was made; TearDown runs in that case too. The
    // engine is closed while the executor still has its thread, and only then is the work guard
    // released, which lets run() return and the join finish.
    if (engine_) {
      EXPECT_TRUE(engine_->Close());
    }
    work_.reset();
    thread_.join();
  }
  std::string logText() const { return log_.text(); }
  // Reports a failure without stopping the test and returns null, so callers assert on the result
  // before using it.
  std::shared_ptr<PeerAPI> newPeer(SessionID sid, Client& client) {
    auto p = engine_->NewPeer(sid, client.signal(), [&client](SessionID, PeerState s) {
      std::lock_guard lock(client.mu);
      client.states.push_back(s);
    });
    EXPECT_TRUE(p) << p.error().text();
    return p ? *p : nullptr;
  }

  boost::asio::io_context io_;
  // Declared after io_, whose executor it needs when it is initialised.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  log::Capture log_;
  std::shared_ptr<FakeListener> listener_;
  std::shared_ptr<Engine> engine_;
  std::list<Client> clients_;  // outlive the engine: its state calls may come until Close

 public:
  // A list never moves its elements, so the references returned here, and the pointers held by
  // signal and state callbacks, stay valid as more clients are added.
  Client& client() { return clients_.emplace_back(); }
};

TEST_F(EngineTest, OffersOfTwoPeers) {
  const auto udp = engine_->UDPAddrs();
  ASSERT_EQ(udp.size(), 1u);
  EXPECT_TRUE(udp[0].starts_with("127.0.0.1:"));
  EXPECT_EQ(engine_->TCPAddr(), "127.0.0.1:4443");
  EXPECT_TRUE(listener_->accepted);
  EXPECT_NE(logText().find("sfu: media listening"), std::string::npos);

  Client& one = client();
  Client& two = client();
  ASSERT_TRUE(newPeer(1, one));
  ASSERT_TRUE(newPeer(2, two));
  // The offer has been signalled by the time NewPeer returns.
  ASSERT_EQ(one.offers.size(), 1u);
  ASSERT_EQ(two.offers.size(), 1u);
  std::set<std::string> ufrags;
  for (auto [sid, client] : {std::pair{1, &one}, std::pair{2, &two}}) {
    SCOPED_TRACE(sid);
    auto offer = rtc::SessionDescription::Parse(client->lastOffer());
    ASSERT_TRUE(offer) << offer.error().text();
    EXPECT_TRUE(offer->ice_lite);
    ASSERT_EQ(offer->media.size(), 1u);
    const auto& m = offer->media[0];
    EXPECT_EQ(m.kind, "audio");
    EXPECT_EQ(m.mid, "a1");
    EXPECT_EQ(m.direction, rtc::SdpDirection::kSendRecv);
    ASSERT_EQ(m.codecs.size(), 1u);
    EXPECT_EQ(m.codecs[0].payload_type, 111);
    EXPECT_EQ(m.codecs[0].name, "opus");
    EXPECT_EQ(m.codecs[0].clock_rate, 48000u);
    EXPECT_EQ(m.codecs[0].channels, 2);
    EXPECT_EQ(m.codecs[0].fmtp, "minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1;maxaveragebitrate=510000");
    EXPECT_TRUE(m.codecs[0].feedback.empty());
    EXPECT_EQ(m.ExtmapId(proto::AudioMetaURI), 1);
    ASSERT_FALSE(m.msids.empty());
    EXPECT_EQ(m.msids[0].stream, fmt::format("vorlane-{}", sid));
    EXPECT_EQ(m.msids[0].track, "audio");
    // One UDP candidate at the bound address comes first, then the passive TCP one at the
    // listener's address.
    ASSERT_EQ(m.candidates.size(), 2u);
    EXPECT_EQ(m.candidates[0].transport, "udp");
    EXPECT_EQ(fmt::format("{}:{}", m.candidates[0].address, m.candidates[0].port), udp[0]);
    EXPECT_EQ(m.candidates[1].transport, "tcp");
    EXPECT_EQ(m.candidates[1].address, "127.0.0.1");
    EXPECT_EQ(m.candidates[1].port, 4443);
    EXPECT_EQ(m.candidates[1].tcp_type, "passive");
    ufrags.insert(std::string(offer->IceUfragOf(m)));
  }
  EXPECT_EQ(ufrags.size(), 2u);  // every connection has credentials of its own

  // Refused when the peer is linked to its session, before any connection is built, so the client
  // sees no further offer.
  auto again = engine_->NewPeer(1, one.signal(), nullptr);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "sfu: session 1 already has a peer");
  EXPECT_EQ(one.offers.size(), 1u);
  // The missing signal function is refused before the engine's state or the session is looked at.
  auto noSignal = engine_->NewPeer(3, nullptr, nullptr);
  ASSERT_FALSE(noSignal);
  EXPECT_EQ(noSignal.error().text(), "sfu: NewPeer needs a signal function");
}

TEST_F(EngineTest, RestartOffersNextGenerationAndRefusesStaleAnswers) {
  Client& c = client();
  auto peer = newPeer(1, c);
  ASSERT_TRUE(peer);
  // Kept so that an answer carrying mid "a1" can be tried once "a2" is current.
  const auto first = c.lastOffer();
  ASSERT_TRUE(peer->Restart());
  ASSERT_EQ(c.offers.size(), 2u);
  const auto second = c.lastOffer();
  EXPECT_EQ(rtc::SessionDescription::Parse(second).value().media.at(0).mid, "a2");

  struct Step {
    const char* name;
    proto::SDP answer;
    std::string error;  // empty: accepted
  };
  // The order matters. The first four are refused without touching the outstanding offer, so the
  // fifth can still be accepted, and the sixth fails only because the fifth was applied.
  const std::vector<Step> steps = {
      {"an offer is no answer", {"offer", answerFor(second)}, "sfu: expected an answer, got \"offer\""},
      {"answer to the previous offer", {"answer", answerFor(first)}, "sfu: answer does not belong to the current offer"},
      {"unparsable", {"answer", "v=0\r\nbogus"}, "sfu: parse answer: "},
      {"no media section", {"answer", "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"}, "sfu: answer has no media section"},
      {"current answer", {"answer", answerFor(second)}, ""},
      {"second answer", {"answer", answerFor(second)}, "sfu: no offer outstanding"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto r = peer->HandleAnswer(s.answer);
    if (s.error.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      // Only the start is compared, because the parse error goes on with the parser's own text.
      EXPECT_TRUE(r.error().text().starts_with(s.error)) << r.error().text();
    }
  }
}

TEST_F(EngineTest, AnswerWithTooManyCandidateLines) {
  Client& c = client();
  auto peer = newPeer(1, c);
  ASSERT_TRUE(peer);
  // Of the 40 lines, 32 are applied and 8 are cut, and the answer is still accepted.
  ASSERT_TRUE(peer->HandleAnswer({"answer", answerFor(c.lastOffer(), {.candidates = 40})}));
  EXPECT_NE(logText().find("sfu: answer has too many candidates, ignoring the rest"), std::string::npos);
  EXPECT_NE(logText().find("kept=32 dropped=8"), std::string::npos) << logText();
  // The answer's 32 lines have filled every slot, so even the first trickled candidate is refused.
  auto r = peer->AddCandidate(trickle(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "sfu: too many candidates");
}

TEST_F(EngineTest, CandidatesBeforeAndAfterTheAnswer) {
  Client& c = client();
  auto peer = newPeer(1, c);
  ASSERT_TRUE(peer);
  EXPECT_TRUE(peer->AddCandidate({"", std::nullopt, std::nullopt}));  // end of candidates
  // One byte over the limit of 1024. It is refused before it is buffered, so it takes none of the
  // 32 places counted below.
  auto tooLong = peer->AddCandidate({std::string(1025, 'x'), std::nullopt, std::nullopt});
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().text(), "sfu: candidate too long");
  // These 30, the malformed one and trickle(30) fill the buffer to exactly 32, so trickle(31) is
  // refused. The empty end-of-candidates call before them took no place.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(peer->AddCandidate(trickle(i))) << i;
  ASSERT_TRUE(peer->AddCandidate({"candidate:bogus", std::nullopt, std::nullopt}));  // checked once applied
  ASSERT_TRUE(peer->AddCandidate(trickle(30)));
  auto full = peer->AddCandidate(trickle(31));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), "sfu: too many candidates");

  // 30 answer lines leave room for 2 of the 32 buffered ones.
  ASSERT_TRUE(peer->HandleAnswer({"answer", answerFor(c.lastOffer(), {.candidates = 30})}));
  const auto log = logText();
  EXPECT_NE(log.find("sfu: drop buffered candidate: too many candidates"), std::string::npos) << log;
  // 30 lines from the answer and two from the buffer make 32, so later candidates find no slot.
  auto after = peer->AddCandidate(trickle(40));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "sfu: too many candidates");
}

TEST_F(EngineTest, CandidatesTheConnectionCannotUseTakeNoSlot) {
  Client& c = client();
  auto peer = newPeer(1, c);
  ASSERT_TRUE(peer);
  // Leaves a single slot. The loop then sends 120 candidates that the connection ignores, and each
  // must succeed; if even one of them took the slot, the usable one after the loop would be
  // refused.
  ASSERT_TRUE(peer->HandleAnswer({"answer", answerFor(c.lastOffer(), {.candidates = 31})}));
  // What Chromium trickles beside its real addresses: mDNS names and link-local addresses.
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(peer->AddCandidate({fmt::format("candidate:{} 1 udp 2122260223 {}-4f1e.local 5{} typ host", i, i, i), "a1", 0}));
    ASSERT_TRUE(peer->AddCandidate({fmt::format("candidate:{} 1 udp 2122260223 169.254.{}.7 5{} typ host", i, i, i), "a1", 0}));
    ASSERT_TRUE(peer->AddCandidate({fmt::format("candidate:{} 1 udp 2122260223 fe80::{} 5{} typ host", i, i + 1, i), "a1", 0}));
  }
  ASSERT_TRUE(peer->AddCandidate(trickle(1)));  // the 32nd usable one
  EXPECT_FALSE(peer->AddCandidate(trickle(2)));
}

TEST_F(EngineTest, BufferedCandidatesAreAppliedInOrderAfterTheAnswer) {
  Client& c = client();
  auto peer = newPeer(1, c);
  ASSERT_TRUE(peer);
  // Buffered without complaint, since the text is examined only when the answer is applied.
  ASSERT_TRUE(peer->AddCandidate({"candidate:bogus", std::nullopt, std::nullopt}));
  ASSERT_TRUE(peer->AddCandidate(trickle(1)));
  ASSERT_TRUE(peer->HandleAnswer({"answer", answerFor(c.lastOffer())}));
  // The bad one is dropped with a debug line; the good one counts.
  EXPECT_NE(logText().find("sfu: drop buffered candidate"), std::string::npos);
  // The refused candidate took a slot as well as the good one, so two are used. These 30 bring the
  // count to 32, and the next is refused.
  for (int i = 2; i < 32; ++i) ASSERT_TRUE(peer->AddCandidate(trickle(i))) << i;
  EXPECT_FALSE(peer->AddCandidate(trickle(32)));
  // A candidate the stack refuses is reported.
  Client& d = client();
  // A new session starts with free slots, so the refusal below comes from the candidate's text and
  // not from the limit.
  auto other = newPeer(2, d);
  ASSERT_TRUE(other->HandleAnswer({"answer", answerFor(d.lastOffer())}));
  auto bad = other->AddCandidate({"candidate:bogus", std::nullopt, std::nullopt});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("sfu: add candidate: ")) << bad.error().text();
}

TEST_F(EngineTest, AnswerWithoutAudioMetaGetsNoDownstream) {
  Client& c = client();
  auto peer = newPeer(1, c);
  ASSERT_TRUE(peer);
  // The answer is accepted all the same; only the log shows that this client will hear nothing.
  ASSERT_TRUE(peer->HandleAnswer({"answer", answerFor(c.lastOffer(), {.audioMeta = false})}));
  EXPECT_NE(logText().find("sfu: client did not negotiate urn:vorlane:audio-meta:1; it will receive no audio"),
            std::string::npos);
}

TEST_F(EngineTest, CloseAndRemove) {
  Client& c = client();
  auto peer = newPeer(1, c);
  ASSERT_TRUE(peer);
  EXPECT_EQ(engine_->Peer(1), peer);
  EXPECT_EQ(peer->Stats().State, PeerState::New);
  EXPECT_TRUE(peer->Close());
  // Closing twice is allowed and the second call reports success.
  EXPECT_TRUE(peer->Close());
  EXPECT_EQ(engine_->Peer(1), nullptr);  // a closed peer leaves its session
  EXPECT_EQ(peer->Stats().State, PeerState::Closed);
  // Each call must fail with ErrClosed, which shows that the closed check comes before the one for
  // a missing connection; that one gives another error.
  for (auto r : {peer->Restart(), peer->HandleAnswer({"answer", answerFor(c.lastOffer())}),
                 peer->AddCandidate(trickle(0))}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrClosed));
  }
  // The session may have a new peer now.
  Client& c2 = client();
  auto next = newPeer(1, c2);
  ASSERT_TRUE(next);
  engine_->RemovePeer(1);
  EXPECT_EQ(engine_->Peer(1), nullptr);
  // The test's own reference keeps the removed peer alive, so its state can still be read.
  EXPECT_EQ(next->Stats().State, PeerState::Closed);

  // TearDown closes the engine once more after this, so repeated closes have to go on succeeding.
  ASSERT_TRUE(engine_->Close());
  ASSERT_TRUE(engine_->Close());
  auto late = engine_->NewPeer(5, c.signal(), nullptr);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(ErrClosed));
  engine_->SetRoutes(5, {.Channel = {1}});  // nothing to do after Close
  engine_->SetDeaf(5, true);
}

// Races restarts against each other to check that offers never go out in the wrong order, although
// each is signalled after the peer's lock has been released.
TEST_F(EngineTest, ConcurrentRestartsSignalOffersInGenerationOrder) {
  Client& c = client();
  auto peer = newPeer(1, c);
  ASSERT_TRUE(peer);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Four threads with five restarts each make 20, and with the first offer the last generation
      // is 21.
      for (int i = 0; i < 5; ++i) EXPECT_TRUE(peer->Restart());
    });
  }
  for (auto& t : threads) t.join();
  std::vector<int> gens;
  {
    std::lock_guard lock(c.mu);
    // Drops the leading "a" of the mid and reads the generation number behind it.
    for (const auto& o : c.offers) gens.push_back(std::stoi(rtc::SessionDescription::Parse(o).value().media.at(0).mid.substr(1)));
  }
  // A superseded offer may be skipped, never sent after its successor.
  ASSERT_FALSE(gens.empty());
  // The first offer went out before any thread started, so it cannot have been superseded.
  EXPECT_EQ(gens.front(), 1);
  EXPECT_TRUE(std::is_sorted(gens.begin(), gens.end()));
  // Sorted and with no equal neighbours, so the numbers strictly rise.
  EXPECT_EQ(std::adjacent_find(gens.begin(), gens.end()), gens.end());
  // Nothing supersedes the last generation, and the Restart that made it signals before its thread
  // is joined, so this offer can never be skipped.
  EXPECT_EQ(gens.back(), 21);
  EXPECT_EQ(dynamic_cast<Peer&>(*peer).CurrentMid(), "a21");
}

// Behind a 1:1 NAT the public address replaces the local one in every
// candidate, ICE-TCP included.
TEST(EngineNAT, PublicAddressReplacesTheLocalOneInOffers) {
  boost::asio::io_context io;  // not run: no connection comes up here
  log::Capture logs;
  EngineConfig c;
  c.ListenIP = "127.0.0.1";
  // The same address twice, once with a leading space. The offer must still hold just two
  // candidates, so the engine has to treat them as one.
  c.PublicIPs = {"203.0.113.5", " 203.0.113.5"};
  c.TCPListener = std::make_shared<FakeListener>();
  c.Executor = io.get_executor();
  c.Logger = logs.logger();
  auto e = New(c);
  ASSERT_TRUE(e) << e.error().text();
  Client cl;
  ASSERT_TRUE((*e)->NewPeer(1, cl.signal(), nullptr));
  const auto offer = rtc::SessionDescription::Parse(cl.lastOffer()).value();
  const auto& cands = offer.media.at(0).candidates;
  ASSERT_EQ(cands.size(), 2u);
  // Cuts the host off the bound address to get its port, since only the address is replaced and
  // the port must stay the same.
  const auto udpPort = (*e)->UDPAddrs().at(0).substr(std::string("127.0.0.1:").size());
  EXPECT_EQ(cands[0].transport, "udp");
  EXPECT_EQ(fmt::format("{}:{}", cands[0].address, cands[0].port), "203.0.113.5:" + udpPort);
  EXPECT_EQ(cands[1].transport, "tcp");
  EXPECT_EQ(fmt::format("{}:{}", cands[1].address, cands[1].port), "203.0.113.5:4443");
  EXPECT_TRUE((*e)->Close());
  const std::string log = logs.text();
  EXPECT_NE(log.find("public=203.0.113.5 rewrite=true ice_tcp=127.0.0.1:4443"), std::string::npos) << log;
}

TEST(LimitSDPCandidates, KeepsTheFirstAndEveryOtherLine) {
  const std::string sdp =
      "v=0\r\na=candidate:1 x\r\nm=audio\na=candidate:2 y\r\na=candidate:3 z\r\na=end-of-candidates\r\n";
  // The first two candidate lines stay and the third goes. "a=end-of-candidates" does not match
  // the prefix, and the line that ends in a bare LF keeps its ending.
  auto r = limitSDPCandidates(sdp, 2);
  EXPECT_EQ(r.text, "v=0\r\na=candidate:1 x\r\nm=audio\na=candidate:2 y\r\na=end-of-candidates\r\n");
  EXPECT_EQ(r.kept, 2u);
  EXPECT_EQ(r.dropped, 1u);
  // A limit equal to the number of candidate lines drops nothing, so the text comes back
  // unchanged.
  auto same = limitSDPCandidates(sdp, 3);
  EXPECT_EQ(same.text, sdp);
  EXPECT_EQ(same.dropped, 0u);
  // The last line has no newline and must still be counted and dropped.
  auto noEnd = limitSDPCandidates("a=candidate:1\na=candidate:2", 1);
  EXPECT_EQ(noEnd.text, "a=candidate:1\n");
}

}  // namespace
}  // namespace vorlane::sfu
