/*
 * Tests the ICE agent first on fake links with a hand-driven clock, then behind real UDP and TCP
 * muxes on loopback. The fixture's Check builds an authenticated binding request and offers it as
 * a mux would: as a new path until the link is attached, as an ordinary packet after that. Advance
 * moves the clock and runs one Tick, so timeouts are met to the millisecond without waiting.
 * Callbacks fill states_ and media_, and a FakeLink keeps what was sent until TakeSent empties it,
 * so a test has to drain earlier answers before counting new packets.
 */
#include "vorlane/rtc/ice.hpp"

#include <cctype>

#include <gtest/gtest.h>

#include "test_util.hpp"
#include "vorlane/rtc/tcp_mux.hpp"
#include "vorlane/rtc/udp_mux.hpp"

#include <arpa/inet.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace vorlane::rtc {
namespace {

using namespace vorlane::rtc::testing;
using boost::asio::ip::make_address;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kUfrag = "localUfrag";
constexpr std::string_view kPwd = "localPasswordOf24Chars!!";

// A path that records what the agent sends on it.
class FakeLink final : public Link {
 public:
  FakeLink(Transport t, Endpoint remote)
      : Link(t, {make_address("192.0.2.10"), 3478}, std::move(remote)) {}

  bool Send(std::span<const uint8_t> packet) override {
    std::lock_guard lock(mu_);
    if (closed()) return false;
    sent_.emplace_back(packet.begin(), packet.end());
    return true;
  }
  // Takes one sink for the life of the link; a second attach, or one after closing, fails, which
  // makes the agent drop the check without an answer. The link's shared sink and the agent's
  // shared link hold each other until Close breaks the cycle.
  bool Attach(std::shared_ptr<PacketSink> sink) override {
    std::lock_guard lock(mu_);
    if (closed() || sink_) return false;
    sink_ = std::move(sink);
    return true;
  }
  void Close() override {
    MarkClosed();
    std::lock_guard lock(mu_);
    sink_.reset();
  }

  bool attached() {
    std::lock_guard lock(mu_);
    return sink_ != nullptr;
  }
  std::vector<std::vector<uint8_t>> TakeSent() {
    std::lock_guard lock(mu_);
    return std::exchange(sent_, {});
  }

 private:
  std::mutex mu_;
  std::shared_ptr<PacketSink> sink_;
  std::vector<std::vector<uint8_t>> sent_;
};

// The agent's entry points take the mux's writable buffer; tests hand over copies.
void NewPath(IceAgent& agent, const std::shared_ptr<Link>& link, std::vector<uint8_t> bytes) {
  agent.OnNewPath(link, bytes);
}
void Deliver(IceAgent& agent, Link& link, PacketKind kind, std::vector<uint8_t> bytes) {
  agent.OnPacket(link, kind, bytes);
}

// Each call makes a separate link even for the same address, and the agent tells paths apart by
// link object, so repeated calls stand for new paths.
std::shared_ptr<FakeLink> UdpPath(const char* ip, uint16_t port) {
  return std::make_shared<FakeLink>(Transport::kUdp, Endpoint{make_address(ip), port});
}

class IceAgentTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(); }
  // Paths hold their agent like a mux does, until the agent is closed.
  void TearDown() override { agent_->Close(); }

  // Has to run again when a test changes options_, as the agent works on its own copy. Closing the
  // previous agent reports kClosed into states_, so a test that compares states after a second
  // call has to clear them first. now_ carries on and is not reset.
  void Make() {
    if (agent_) agent_->Close();
    options_.local = {std::string(kUfrag), std::string(kPwd)};
    options_.clock = [this] { return now_; };
    options_.on_state = [this](IceState s) {
      std::lock_guard lock(mu_);
      states_.push_back(s);
    };
    options_.on_packet = [this](Link& link, PacketKind kind, std::span<uint8_t> p) {
      std::lock_guard lock(mu_);
      media_.push_back({&link, kind, {p.begin(), p.end()}});
    };
    auto agent = IceAgent::Create(options_);
    ASSERT_TRUE(agent.has_value()) << agent.error().text();
    agent_ = *agent;
  }

  // Offers a first check on a path, as a mux does.
  void Check(const std::shared_ptr<FakeLink>& link, bool nominate = false) {
    auto request = BindingRequest(std::string(kUfrag) + ":remote", kPwd, nominate);
    // A link that was closed has no sink either, so a check on it is offered as a new path again.
    if (link->attached()) {
      Deliver(*agent_, *link, PacketKind::kStun, request);
    } else {
      std::shared_ptr<Link> as_link = link;
      NewPath(*agent_, as_link, request);
    }
  }

  // Makes one jump with one Tick, however long; states in between are seen only if a test advances
  // in smaller parts.
  void Advance(std::chrono::milliseconds d) {
    now_ += d;
    agent_->Tick();
  }

  std::vector<IceState> States() {
    std::lock_guard lock(mu_);
    return states_;
  }

  struct Media {
    Link* link;
    PacketKind kind;
    std::vector<uint8_t> data;
  };

  IceAgentOptions options_;
  Clock::time_point now_ = Clock::time_point() + std::chrono::hours(1);
  std::shared_ptr<IceAgent> agent_;
  std::mutex mu_;
  std::vector<IceState> states_;
  std::vector<Media> media_;
};

// The single response on link, parsed (bytes kept alive in `keep`).
std::optional<stun::Message> OnlyResponse(FakeLink& link, std::vector<uint8_t>& keep) {
  // Anything but exactly one packet counts as no response, so a duplicate answer fails the test
  // just as a missing one does. The link is drained in either case.
  auto sent = link.TakeSent();
  if (sent.size() != 1) return std::nullopt;
  keep = sent[0];
  auto m = stun::Message::Parse(keep);
  if (!m) return std::nullopt;
  return *m;
}

TEST(IceCredentials, AreRandomLettersAndDigits) {
  auto a = NewIceCredentials();
  auto b = NewIceCredentials();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->ufrag.size(), 16u);
  EXPECT_EQ(a->pwd.size(), 32u);
  EXPECT_NE(a->ufrag, b->ufrag);
  EXPECT_NE(a->pwd, b->pwd);
  for (char c : a->ufrag + a->pwd) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;

  auto generated = IceAgent::Create({});
  ASSERT_TRUE(generated.has_value());
  EXPECT_EQ((*generated)->local_credentials().ufrag.size(), 16u);

  // Each pair breaks one rule: "abc" is one short of 4 characters, "ab:cd" is long enough but has
  // the colon, and "abcd" meets the minimum, so only its password of 5 characters is refused.
  for (IceCredentials bad : {IceCredentials{"abc", std::string(kPwd)}, IceCredentials{"ab:cd", std::string(kPwd)},
                             IceCredentials{"abcd", "short"}}) {
    IceAgentOptions o;
    o.local = bad;
    EXPECT_FALSE(IceAgent::Create(o).has_value()) << bad.ufrag << " " << bad.pwd;
  }
}

// Follows one path from its first check to media. The request is kept aside and a copy delivered,
// so its transaction ID can be compared with that of the answer.
TEST_F(IceAgentTest, AnswersAnAuthenticatedCheckAndTakesItsPath) {
  auto link = UdpPath("198.51.100.7", 40000);
  const auto request = BindingRequest(std::string(kUfrag) + ":remote", kPwd);
  NewPath(*agent_, std::shared_ptr<Link>(link), std::vector<uint8_t>(request));
  EXPECT_TRUE(link->attached());

  std::vector<uint8_t> bytes;
  auto response = OnlyResponse(*link, bytes);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->cls(), stun::Class::kSuccess);
  EXPECT_EQ(response->transaction_id(), stun::Message::Parse(request)->transaction_id());
  EXPECT_EQ(response->xor_mapped_address(), link->remote());
  EXPECT_TRUE(response->CheckIntegrity(kPwd));
  EXPECT_TRUE(response->has_fingerprint());
  EXPECT_EQ(agent_->state(), IceState::kChecking);
  EXPECT_EQ(States(), std::vector<IceState>{IceState::kChecking});
  EXPECT_FALSE(agent_->selected().has_value()) << "a check without USE-CANDIDATE selects nothing";
  EXPECT_FALSE(agent_->Send(kRtpPacket));

  // Media on the path now reaches the owner; STUN and unclassified packets do not.
  Deliver(*agent_, *link, PacketKind::kOther, std::vector<uint8_t>{64, 0, 0, 4});
  Deliver(*agent_, *link, PacketKind::kDtls, std::vector<uint8_t>(kDtlsRecord));
  // The link is attached by now, so this goes through OnPacket as STUN: it is answered and not
  // handed to on_packet, which leaves the DTLS record as the only entry.
  Check(link);
  ASSERT_EQ(media_.size(), 1u);
  EXPECT_EQ(media_[0].kind, PacketKind::kDtls);
  EXPECT_EQ(media_[0].link, link.get());
  EXPECT_EQ(link->TakeSent().size(), 1u) << "the repeated check is answered too";
}

TEST_F(IceAgentTest, RefusesChecksWithTheRightErrors) {
  const std::string user = std::string(kUfrag) + ":remote";
  // Builds a request from chosen attributes, for cases that leave one out or add a strange one;
  // the fingerprint goes on last, since it covers what precedes it.
  const auto build = [](auto&& add) {
    stun::Builder b(stun::Class::kRequest, stun::kBindingMethod, stun::NewTransactionId());
    add(b);
    b.AddFingerprint();
    return std::vector<uint8_t>(b.bytes().begin(), b.bytes().end());
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> request;
    int code;
    // Whether the answer carries integrity made with kPwd, which holds only for refusals after the
    // request's own integrity was verified.
    bool signed_;
  };
  // Each request fails at one known step of HandleStun and passes the steps before it. The role
  // conflict, for one, has the right user and password and is refused only for claiming the
  // controlled role, so it gets a signed 487.
  const Case cases[] = {
      {"no USERNAME", build([](stun::Builder& b) { b.AddMessageIntegrity(kPwd); }), 400, false},
      {"no MESSAGE-INTEGRITY", build([&](stun::Builder& b) { b.AddUsername(user); }), 400, false},
      {"another ufrag", BindingRequest("someoneElse:remote", kPwd), 401, false},
      {"ufrag without colon", BindingRequest(kUfrag, kPwd), 401, false},
      {"ufrag prefix", BindingRequest(std::string(kUfrag) + "x:remote", kPwd), 401, false},
      {"wrong password", BindingRequest(user, "wrongPasswordOf24Chars!!"), 401, false},
      {"role conflict", BindingRequest(user, kPwd, true, 1, /*controlled=*/true), 487, true},
      {"unknown required attribute", build([&](stun::Builder& b) {
         // Type 0x0003 lies below 0x8000, the range a receiver must understand or refuse. The
         // remaining attributes are valid, so the check gets as far as the 420.
         const uint8_t v[4] = {};
         b.AddUsername(user).Add(0x0003, v).AddIceControlling(1).AddMessageIntegrity(kPwd);
       }),
       420, true},
  };
  for (const auto& c : cases) {
    auto link = UdpPath("198.51.100.7", 40000);
    NewPath(*agent_, std::shared_ptr<Link>(link), std::vector<uint8_t>(c.request));
    EXPECT_FALSE(link->attached()) << c.name;
    std::vector<uint8_t> bytes;
    auto response = OnlyResponse(*link, bytes);
    ASSERT_TRUE(response.has_value()) << c.name;
    EXPECT_EQ(response->cls(), stun::Class::kError) << c.name;
    ASSERT_TRUE(response->error_code().has_value()) << c.name;
    EXPECT_EQ(response->error_code()->code, c.code) << c.name;
    EXPECT_EQ(response->CheckIntegrity(kPwd), c.signed_) << c.name;
    if (c.code == 420) {
      EXPECT_EQ(ToVector(*response->Find(stun::kAttrUnknownAttributes)), (std::vector<uint8_t>{0x00, 0x03}));
    }
  }
  EXPECT_EQ(agent_->state(), IceState::kNew);

  // Once the remote ufrag is known, USERNAME must carry it.
  agent_->SetRemoteUfrag("theirs");
  auto link = UdpPath("198.51.100.7", 40001);
  // This user passed the name check in the cases above; it ends in ":remote", not ":theirs", and
  // is now refused.
  NewPath(*agent_, std::shared_ptr<Link>(link), BindingRequest(user, kPwd));
  std::vector<uint8_t> bytes;
  auto refused = OnlyResponse(*link, bytes);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->error_code()->code, 401);
  NewPath(*agent_, std::shared_ptr<Link>(link), BindingRequest(std::string(kUfrag) + ":theirs", kPwd));
  auto accepted = OnlyResponse(*link, bytes);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->cls(), stun::Class::kSuccess);

  // Not requests, or not STUN at all: no answer.
  stun::Builder indication(stun::Class::kIndication, stun::kBindingMethod, stun::NewTransactionId());
  indication.AddFingerprint();
  stun::Builder response(stun::Class::kSuccess, stun::kBindingMethod, stun::NewTransactionId());
  response.AddFingerprint();
  auto quiet = UdpPath("198.51.100.7", 40002);
  // The first two parse but are no binding requests; the DTLS record and the four bytes, shorter
  // than the 20-byte STUN header, do not parse.
  for (auto bytes_ : {ToVector(indication.bytes()), ToVector(response.bytes()), kDtlsRecord,
                      std::vector<uint8_t>{0, 1, 0, 0}}) {
    NewPath(*agent_, std::shared_ptr<Link>(quiet), bytes_);
  }
  EXPECT_TRUE(quiet->TakeSent().empty());
  EXPECT_FALSE(quiet->attached());
}

TEST_F(IceAgentTest, RemoteFilterAppliesToChecksAndCandidates) {
  options_.remote_filter = [](const boost::asio::ip::address& a) { return a != make_address("203.0.113.66"); };
  Make();
  auto refused = UdpPath("203.0.113.66", 5000);
  // The request is valid and even nominates; the filter comes before parsing, so not even an error
  // goes back.
  Check(refused, true);
  EXPECT_TRUE(refused->TakeSent().empty());
  EXPECT_FALSE(refused->attached());
  EXPECT_EQ(agent_->state(), IceState::kNew);

  auto bad = Candidate::Parse("candidate:1 1 udp 2130706431 203.0.113.66 5000 typ host");
  ASSERT_TRUE(bad.has_value());
  auto added = agent_->AddRemoteCandidate(*bad);
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().text(), "ice: remote address 203.0.113.66 is not allowed");
}

TEST_F(IceAgentTest, NominationSelectsAndALaterOneMovesTheSelection) {
  auto a = UdpPath("198.51.100.7", 40000);
  auto b = UdpPath("198.51.100.7", 40001);
  Check(a);
  Check(b);
  Check(a, /*nominate=*/true);
  EXPECT_EQ(agent_->state(), IceState::kConnected);
  ASSERT_TRUE(agent_->selected().has_value());
  EXPECT_EQ(agent_->selected()->link.get(), a.get());
  a->TakeSent();
  b->TakeSent();
  // Sends with and without a kept link go the same way, before and after the
  // selection moves.
  IceAgent::SelectedLinkCache cache;
  ASSERT_TRUE(agent_->Send(kRtpPacket));
  ASSERT_TRUE(agent_->Send(kRtpPacket, cache));
  EXPECT_EQ(a->TakeSent(), (std::vector<std::vector<uint8_t>>{kRtpPacket, kRtpPacket}));

  Check(b, /*nominate=*/true);
  EXPECT_EQ(agent_->selected()->link.get(), b.get());
  b->TakeSent();
  ASSERT_TRUE(agent_->Send(kRtpPacket));
  // The nomination of b moved the selection count, so the cache drops its link to a and loads b's.
  ASSERT_TRUE(agent_->Send(kRtpPacket, cache));
  EXPECT_EQ(b->TakeSent(), (std::vector<std::vector<uint8_t>>{kRtpPacket, kRtpPacket}));
  EXPECT_TRUE(a->TakeSent().size() == 0);
  // The second nomination moves the path but not the state, and a repeated state is not reported.
  EXPECT_EQ(States(), (std::vector<IceState>{IceState::kChecking, IceState::kConnected}));

  // A nominating first check selects its path at once.
  auto c = UdpPath("198.51.100.8", 40002);
  Check(c, true);
  EXPECT_EQ(agent_->selected()->link.get(), c.get());
  c->TakeSent();
  ASSERT_TRUE(agent_->Send(kRtpPacket, cache));
  EXPECT_EQ(c->TakeSent(), std::vector<std::vector<uint8_t>>{kRtpPacket});
  EXPECT_TRUE(b->TakeSent().empty());

  // Closed, the agent sends nothing through a link kept from before.
  agent_->Close();
  // Closing stores a null link and moves the count once more, so the cache reloads and finds
  // nothing to send on.
  EXPECT_FALSE(agent_->Send(kRtpPacket, cache));
}

TEST_F(IceAgentTest, RemoteCandidatesGiveThePathsTheirType) {
  auto host = UdpPath("198.51.100.7", 40000);
  auto later = UdpPath("203.0.113.9", 61000);
  auto unknown = UdpPath("203.0.113.9", 61001);
  auto tcp = std::make_shared<FakeLink>(Transport::kTcp, Endpoint{make_address("198.51.100.7"), 53123});
  ASSERT_TRUE(agent_->AddRemoteCandidate(*Candidate::Parse("candidate:1 1 udp 2122260223 198.51.100.7 40000 typ host")));
  ASSERT_TRUE(agent_->AddRemoteCandidate(
      *Candidate::Parse("candidate:3 1 tcp 1518280447 198.51.100.7 9 typ host tcptype active")));

  Check(host, true);
  EXPECT_EQ(agent_->selected()->remote_type, CandidateType::kHost);
  Check(later, true);
  EXPECT_EQ(agent_->selected()->remote_type, CandidateType::kPrflx) << "not announced (yet)";
  // The path was recorded as peer-reflexive; adding a candidate looks such paths up again, so the
  // type changes without another check.
  ASSERT_TRUE(agent_->AddRemoteCandidate(*Candidate::Parse(
      "candidate:2 1 udp 1686052607 203.0.113.9 61000 typ srflx raddr 10.0.0.2 rport 40000")));
  EXPECT_EQ(agent_->selected()->remote_type, CandidateType::kSrflx) << "the trickled candidate names it";
  // The srflx candidate has port 61000 and this path 61001, and for UDP the port has to match.
  Check(unknown, true);
  EXPECT_EQ(agent_->selected()->remote_type, CandidateType::kPrflx) << "same address, other port";
  Check(tcp, true);
  EXPECT_EQ(agent_->selected()->remote_type, CandidateType::kHost) << "active TCP candidates match any port";
}

// Disconnected comes at 5 s of silence and failed at 15 s; each limit is tried 1 ms before and
// exactly on it, because the agent compares with >=.
TEST_F(IceAgentTest, StatesFollowTheClock) {
  auto link = UdpPath("198.51.100.7", 40000);
  Check(link, true);
  Advance(4999ms);
  EXPECT_EQ(agent_->state(), IceState::kConnected);
  Advance(1ms);
  EXPECT_EQ(agent_->state(), IceState::kDisconnected);

  // The packet only moves a counter; the Tick 100 ms later notices it and restarts the silence
  // from that moment, so the 14999 ms below count from that tick.
  Deliver(*agent_, *link, PacketKind::kRtp, std::vector<uint8_t>(kRtpPacket));
  Advance(100ms);
  EXPECT_EQ(agent_->state(), IceState::kConnected) << "traffic resumed";

  Advance(14999ms);
  EXPECT_EQ(agent_->state(), IceState::kDisconnected);
  Advance(1ms);
  EXPECT_EQ(agent_->state(), IceState::kFailed);
  EXPECT_EQ(States(), (std::vector<IceState>{IceState::kChecking, IceState::kConnected, IceState::kDisconnected,
                                             IceState::kConnected, IceState::kDisconnected, IceState::kFailed}));

  // Failed is final: checks go unanswered, media is dropped, time changes nothing.
  link->TakeSent();
  Check(link, true);
  Deliver(*agent_, *link, PacketKind::kRtp, std::vector<uint8_t>(kRtpPacket));
  Advance(100ms);
  EXPECT_TRUE(link->TakeSent().empty());
  EXPECT_EQ(media_.size(), 1u);
  EXPECT_EQ(agent_->state(), IceState::kFailed);
  // And it sends nothing: no media, no keepalives.
  EXPECT_FALSE(agent_->Send(kRtpPacket));
  // selected() may still name the path after a failure, as only the link used by Send is cleared.
  EXPECT_FALSE(agent_->selected().has_value() && agent_->Send(kRtpPacket));
  Advance(10s);
  EXPECT_TRUE(link->TakeSent().empty());
  EXPECT_EQ(agent_->failure(), "nothing received from the peer for too long");
}

TEST_F(IceAgentTest, ConsentLapsesWithoutAuthenticatedChecks) {
  auto link = UdpPath("198.51.100.7", 40000);
  Check(link, true);
  // Media keeps flowing (anyone can send packets from a spoofed address), but
  // the peer stops renewing its consent with checks.
  for (int i = 0; i < 29; ++i) {
    Deliver(*agent_, *link, PacketKind::kRtp, std::vector<uint8_t>(kRtpPacket));
    Advance(1000ms);
  }
  EXPECT_EQ(agent_->state(), IceState::kConnected);
  Check(link);  // a consent check renews it for another 30 s
  for (int i = 0; i < 29; ++i) {
    Deliver(*agent_, *link, PacketKind::kRtp, std::vector<uint8_t>(kRtpPacket));
    Advance(1000ms);
  }
  EXPECT_EQ(agent_->state(), IceState::kConnected);
  // 58 s have passed, 29 of them since the renewing check. One more second makes 30 and fails the
  // agent although a packet just arrived.
  Deliver(*agent_, *link, PacketKind::kRtp, std::vector<uint8_t>(kRtpPacket));
  Advance(1000ms);
  EXPECT_EQ(agent_->state(), IceState::kFailed);
  EXPECT_NE(agent_->failure().find("consent"), std::string::npos) << agent_->failure();
  link->TakeSent();
  EXPECT_FALSE(agent_->Send(kRtpPacket)) << "media stops with consent";
  EXPECT_TRUE(link->TakeSent().empty());
}

TEST_F(IceAgentTest, ConnectTimeoutCountsFromStartConnectTimer) {
  // Before the peer has our description nothing can arrive: no time-out.
  Advance(60s);
  EXPECT_EQ(agent_->state(), IceState::kNew);
  agent_->StartConnectTimer();
  Advance(29999ms);
  EXPECT_EQ(agent_->state(), IceState::kNew);
  agent_->StartConnectTimer();  // a second start (a renegotiation) does not restart it
  // 29999 ms plus 1 ms make exactly 30 s since the first start; had the second call restarted the
  // timer, the agent would still be new.
  Advance(1ms);
  EXPECT_EQ(agent_->state(), IceState::kFailed);
  EXPECT_EQ(States(), std::vector<IceState>{IceState::kFailed});
  EXPECT_EQ(agent_->failure(), "no check from the peer in time");

  Make();  // checks arrive, but no path is ever nominated
  states_.clear();
  agent_->StartConnectTimer();
  auto link = UdpPath("198.51.100.7", 40000);
  for (int i = 0; i < 29; ++i) {
    // Checks move the state to checking but do not extend the connect time, so the tick at 30 s
    // fails the agent all the same.
    Check(link);
    Advance(1000ms);
  }
  EXPECT_EQ(agent_->state(), IceState::kChecking);
  Advance(1000ms);
  EXPECT_EQ(agent_->state(), IceState::kFailed);
}

TEST_F(IceAgentTest, KeepalivesOnlyWhenNothingElseWasSent) {
  auto link = UdpPath("198.51.100.7", 40000);
  Check(link, true);
  link->TakeSent();
  for (int i = 0; i < 3; ++i) {
    Deliver(*agent_, *link, PacketKind::kRtp, std::vector<uint8_t>(kRtpPacket));  // keep the path alive
    Advance(1000ms);
  }
  // Ticks at 1 s, 2 s and 3 s: the one at 2 s sent an indication.
  auto sent = link->TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  auto ind = stun::Message::Parse(sent[0]);
  ASSERT_TRUE(ind.has_value());
  EXPECT_EQ(ind->cls(), stun::Class::kIndication);
  EXPECT_EQ(ind->method(), stun::kBindingMethod);
  EXPECT_TRUE(ind->has_fingerprint());

  ASSERT_TRUE(agent_->Send(kRtpPacket));  // media went out: no keepalive needed at 4 s
  Advance(1000ms);
  // The one packet is the media itself. The tick saw the send count move and skipped the
  // indication.
  EXPECT_EQ(link->TakeSent().size(), 1u);
  Advance(2000ms);
  EXPECT_EQ(link->TakeSent().size(), 1u) << "idle again: keepalive at 6 s";
}

TEST_F(IceAgentTest, PathsAreLimitedAndTheQuietestMakesRoom) {
  options_.max_paths = 2;
  Make();
  std::vector<std::shared_ptr<FakeLink>> links;
  // Checks fall at 0, 1 and 2 s, so when the third path needs room, the first is the one with the
  // oldest check.
  for (uint16_t port = 40000; port < 40003; ++port) {
    links.push_back(UdpPath("198.51.100.7", port));
    Check(links.back());
    Advance(1s);
  }
  // The third path replaced the one longest without a check.
  EXPECT_TRUE(links[0]->closed());
  EXPECT_TRUE(links[1]->attached() && links[2]->attached());
  EXPECT_EQ(links[2]->TakeSent().size(), 1u) << "the check on the new path is answered";

  // A client that changes networks again and again is never locked out, and
  // the selected path keeps its place even when it is the quietest.
  Check(links[1], true);
  for (uint16_t port = 41000; port < 41040; ++port) {
    Advance(1s);
    Check(links[1]);  // the selected path stays in use
    auto next = UdpPath("198.51.100.7", port);
    // Both places are taken and the selected path is exempt, so from the second round on each new
    // path replaces the one from the round before.
    Check(next);
    ASSERT_TRUE(next->attached()) << port;
    links.push_back(next);
  }
  EXPECT_FALSE(links[1]->closed());
  EXPECT_EQ(agent_->selected()->link.get(), links[1].get());

  // A closed path frees its place without costing another.
  links.back()->Close();
  auto after_close = UdpPath("198.51.100.7", 42000);
  // Pruning runs before the limit is tested, so the closed path is gone by then and one path
  // remains of the two allowed.
  Check(after_close);
  EXPECT_TRUE(after_close->attached());
  EXPECT_FALSE(links[1]->closed());
}

TEST_F(IceAgentTest, PathsWithoutChecksArePruned) {
  auto selected = UdpPath("198.51.100.7", 40000);
  auto backup = UdpPath("198.51.100.7", 40001);
  auto gone = UdpPath("198.51.100.7", 40002);
  Check(selected, true);
  Check(backup);
  Check(gone);
  for (int i = 0; i < 31; ++i) {
    Advance(1s);
    Check(selected);  // consent checks on the selected path
    // Rounds 0 and 20 check the backup at 1 s and 21 s. The second is needed: without it the tick
    // at 31 s would find 30 s passed and close the path. The path called gone, last checked at 0
    // s, is dropped at 30 s.
    if (i % 20 == 0) Check(backup);  // a browser pings its backup pair now and then
  }
  EXPECT_TRUE(gone->closed()) << "no check for the consent time-out";
  EXPECT_FALSE(backup->closed());
  EXPECT_FALSE(selected->closed());
  EXPECT_EQ(agent_->state(), IceState::kConnected);
}

TEST_F(IceAgentTest, CloseReleasesEveryPath) {
  auto a = UdpPath("198.51.100.7", 40000);
  auto b = UdpPath("198.51.100.7", 40001);
  Check(a, true);
  Check(b);
  agent_->Close();
  agent_->Close();
  EXPECT_TRUE(a->closed() && b->closed());
  EXPECT_FALSE(agent_->Send(kRtpPacket));
  EXPECT_FALSE(agent_->selected().has_value());
  EXPECT_EQ(States(), (std::vector<IceState>{IceState::kChecking, IceState::kConnected, IceState::kClosed}));
  auto c = UdpPath("198.51.100.7", 40002);
  Check(c, true);
  EXPECT_FALSE(c->attached());
  // Tick returns early for a closed agent; otherwise this much silence would turn it to failed.
  Advance(60s);
  EXPECT_EQ(agent_->state(), IceState::kClosed);
}

// The agent behind a real UDP mux on loopback, as a peer connection uses it.
TEST(IceAgentOverUdp, ConnectsAndCarriesMedia) {
  std::vector<UdpSocket> sockets;
  // Port 0 lets the system choose a free port, so the address has to be read back before the
  // sockets move into the mux.
  sockets.push_back(UdpSocket::Bind({make_address("127.0.0.1"), 0}).value());
  const Endpoint server = sockets[0].local();
  UdpMux mux(std::move(sockets));

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> media;
  IceAgentOptions options;
  options.local_candidates = HostCandidates({.udp = mux.LocalAddresses()});
  options.on_packet = [&](Link&, PacketKind, std::span<uint8_t> p) {
    // The callback can run on another thread while the test waits, so the list is locked and the
    // waiter woken.
    std::lock_guard lock(mu);
    media.emplace_back(p.begin(), p.end());
    cv.notify_all();
  };
  auto agent = IceAgent::Create(options).value();
  const auto& creds = agent->local_credentials();
  ASSERT_TRUE(mux.Register(creds.ufrag, agent).has_value());
  ASSERT_EQ(agent->local_candidates().size(), 1u);
  EXPECT_EQ(agent->local_candidates()[0].address, server);

  UdpClient client;
  const auto request = BindingRequest(creds.ufrag + ":client", creds.pwd, /*nominate=*/true);
  client.SendTo(server, request);
  auto reply = client.Receive();
  ASSERT_TRUE(reply.has_value());
  auto response = stun::Message::Parse(*reply);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->cls(), stun::Class::kSuccess);
  EXPECT_EQ(response->xor_mapped_address(), client.local());
  EXPECT_TRUE(response->CheckIntegrity(creds.pwd));
  // No wait is needed: the agent sets the state before it sends the answer the client has just
  // received.
  EXPECT_EQ(agent->state(), IceState::kConnected);

  client.SendTo(server, kDtlsRecord);
  {
    std::unique_lock lock(mu);
    // Unlike a check, a DTLS record brings no answer here, so the test waits for the callback; the
    // predicate covers a packet that came before the wait began.
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return !media.empty(); }));
    EXPECT_EQ(media[0], kDtlsRecord);
  }
  ASSERT_TRUE(agent->Send(kRtpPacket));
  EXPECT_EQ(client.Receive(), kRtpPacket);

  mux.Unregister(creds.ufrag);
  agent->Close();
  client.SendTo(server, kRtpPacket);
  client.SendTo(server, request);
  EXPECT_FALSE(client.Receive(100ms).has_value()) << "a closed agent's tuple is forgotten";
}

// The same over ICE-TCP: the selected path is a framed TCP connection.
TEST(IceAgentOverTcp, ConnectsAndCarriesMedia) {
  namespace asio = boost::asio;
  asio::io_context ctx;
  // Keeps ctx.run() from returning while no operation is pending.
  auto work = asio::make_work_guard(ctx);
  TcpMux mux(ctx.get_executor());
  const Endpoint server = mux.Listen({make_address("127.0.0.1"), 0}).value();
  std::thread io([&] { ctx.run(); });

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> media;
  IceAgentOptions options;
  options.local_candidates = HostCandidates({.tcp = {server}});
  options.on_packet = [&](Link&, PacketKind, std::span<uint8_t> p) {
    std::lock_guard lock(mu);
    media.emplace_back(p.begin(), p.end());
    cv.notify_all();
  };
  auto agent = IceAgent::Create(options).value();
  const auto& creds = agent->local_credentials();
  ASSERT_TRUE(mux.Register(creds.ufrag, agent).has_value());
  EXPECT_EQ(agent->local_candidates()[0].tcp_type, TcpType::kPassive);

  asio::io_context client_ctx;
  asio::ip::tcp::socket client(client_ctx);
  client.connect({server.address, server.port});
  // Puts the length ahead of the packet as two bytes, high byte first: 300 bytes give 0x01 0x2C.
  // TCP has no packet borders, so the receiver needs it to cut the stream.
  const auto frame = [](std::span<const uint8_t> p) {
    std::vector<uint8_t> out = {static_cast<uint8_t>(p.size() >> 8), static_cast<uint8_t>(p.size())};
    out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Undoes frame: reads exactly two bytes, then as many as they say, 0x01 0x2C giving 256 + 44 =
  // 300. The calls block, so client_ctx need not be run.
  const auto read_frame = [&] {
    uint8_t header[2];
    asio::read(client, asio::buffer(header));
    std::vector<uint8_t> body((size_t{header[0]} << 8) | header[1]);
    asio::read(client, asio::buffer(body));
    return body;
  };
  asio::write(client, asio::buffer(frame(BindingRequest(creds.ufrag + ":client", creds.pwd, true))));
  const auto reply = read_frame();
  auto response = stun::Message::Parse(reply);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->cls(), stun::Class::kSuccess);
  const auto mapped = response->xor_mapped_address();
  ASSERT_TRUE(mapped.has_value());
  EXPECT_EQ(mapped->port, client.local_endpoint().port());
  EXPECT_EQ(agent->state(), IceState::kConnected);
  EXPECT_EQ(agent->selected()->link->transport(), Transport::kTcp);

  asio::write(client, asio::buffer(frame(kDtlsRecord)));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return !media.empty(); }));
    EXPECT_EQ(media[0], kDtlsRecord);
  }
  ASSERT_TRUE(agent->Send(kRtpPacket));
  EXPECT_EQ(read_frame(), kRtpPacket);

  mux.Unregister(creds.ufrag);
  agent->Close();
  boost::system::error_code ec;
  uint8_t byte;
  // With an error code passed in, the read reports the end of the stream instead of throwing; it
  // blocks until the agent's close reaches the client.
  asio::read(client, asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof) << "closing the agent closes its connection";
  mux.Close();
  // With the guard still in place, run() would not return and join() would wait forever.
  work.reset();
  io.join();
}

}  // namespace
}  // namespace vorlane::rtc
