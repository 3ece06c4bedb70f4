// Screen video sessions on a real engine bound to 127.0.0.1: the API's
// checks and the controller's state machine driven step by step with a
// made-up clock, then a publisher and a viewer (the peer connection's test
// client) through real connections on loopback.
#include <chrono>
#include <list>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "log/capture.hpp"
#include "metrics/metrics.hpp"

// The client header expects the ICE unit to be included before it.
#include "vorlane/rtc/ice.hpp"
// clang-format off
#include "../../rtc/src/peer_test_client.hpp"
// clang-format on
#include "sfu/engine.hpp"
#include "sfu/video.hpp"
#include "sfu/testutil.hpp"
#include "vorlane/rtc/nack.hpp"

namespace vorlane::sfu {
namespace {

using namespace std::chrono_literals;
using rtc::testing::TestClient;

using testing::eventually;

// What one session was sent on "video.down.offer".
struct Offers {
  std::mutex mu;
  std::vector<proto::VideoSDP> got;
  Signal signal() {
    return [this](std::string_view type, const SignalRecord& r) {
      EXPECT_EQ(type, "video.down.offer");
      std::lock_guard lock(mu);
      got.push_back(std::get<proto::VideoSDP>(r));
    };
  }
  std::optional<proto::VideoSDP> last() {
    std::lock_guard lock(mu);
    if (got.empty()) return std::nullopt;
    return got.back();
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

// A client's up offer with the given section kinds.
std::string upOffer(const std::vector<std::string>& kinds, bool fingerprint = true) {
  rtc::SessionDescription o;
  o.session_id = 1;
  o.session_version = 1;
  if (fingerprint) o.fingerprint = rtc::DtlsCertificate::Generate().value()->fingerprint();
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    rtc::SdpMedia m;
    m.kind = kinds[i];
    m.mid = std::to_string(i);
    m.formats = {"102"};
    m.codecs = {{102, "H264", 90000, 0, std::string(H264Fmtp), {}}};
    m.direction = rtc::SdpDirection::kSendOnly;
    m.rtcp_mux = true;
    m.ice_ufrag = "abcd";
    m.ice_pwd = "abcdefghijklmnopqrstuvwx";
    m.setup = rtc::SdpSetup::kActpass;
    o.media.push_back(std::move(m));
  }
  return o.ToString();
}

// A viewer answering H.264 as a browser does.
rtc::testing::TestClientOptions viewerOptions() {
  rtc::testing::TestClientOptions o;
  o.codec = rtc::SdpCodec{102, "H264", 90000, 0, std::string(H264Fmtp), {"nack", "nack pli"}};
  o.direction = rtc::SdpDirection::kRecvOnly;
  return o;
}

class VideoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = std::thread([this] { io_.run(); });
    EngineConfig c;
    c.ListenIP = "127.0.0.1";
    c.Executor = io_.get_executor();
    c.Logger = log_.logger();
    c.Metrics = &metrics_;
    auto e = New(std::move(c));
    ASSERT_TRUE(e) << e.error().text();
    engine_ = *e;
  }
  void TearDown() override {
    for (auto& c : clients_) c.Stop();
    if (engine_) {
      EXPECT_TRUE(engine_->Close());
    }
    work_.reset();
    thread_.join();
  }

  std::shared_ptr<VideoSession> session(SessionID id) { return engine_->video()->session(id, false).value(); }

  // A viewer's answer to a down offer (the client keeps its transport across renegotiations).
  std::string answer(TestClient& client, const proto::VideoSDP& offer) { return client.Answer(offer.Description); }

  metrics::Registry metrics_;  // outlives the engine
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  log::Capture log_;
  std::shared_ptr<Engine> engine_;
  std::list<TestClient> clients_;
};

TEST(VideoIDs, WatchListsAndGenerations) {
  EXPECT_EQ(sortedIDs({5, 3, 3, 0}), (std::vector<ShareID>{3, 5}));
  EXPECT_TRUE(sortedIDs({0, 0}).empty());
  EXPECT_EQ(nextGen(1), 2u);
  EXPECT_EQ(nextGen(4294967295u), 1u);
}

TEST(VideoUpOffer, InspectionRefusesWhatIsNoScreenOffer) {
  const struct {
    std::string sdp;
    std::string err;
  } cases[] = {
      {"garbage", "sfu: parse offer: "},
      {upOffer({}), "sfu: offer has no media section"},
      {upOffer({"video", "audio"}), "sfu: only video media sections are accepted"},
      {upOffer(std::vector<std::string>(65, "video")), "sfu: offer has more than 64 media sections"},
      {upOffer({"video"}, false), "sfu: offer has no DTLS fingerprint"},
  };
  for (const auto& c : cases) {
    auto r = inspectUpOffer(c.sdp);
    ASSERT_FALSE(r) << c.err;
    EXPECT_TRUE(r.error().text().starts_with(c.err)) << r.error().text();
  }
  auto ok = inspectUpOffer(upOffer(std::vector<std::string>(64, "video")));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_TRUE(ok->starts_with("sha-256 ")) << *ok;
  EXPECT_EQ(*ok, [s = *ok]() mutable {
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  }());
}

TEST_F(VideoTest, AddScreenChecksItsArguments) {
  EXPECT_EQ(engine_->AddScreen(0, 5, 0).error().text(), "sfu: invalid share");
  EXPECT_EQ(engine_->AddScreen(1, 0, 0).error().text(), "sfu: invalid share");
  ASSERT_TRUE(engine_->AddScreen(1, 5, 2500));
  EXPECT_EQ(engine_->AddScreen(2, 5, 0).error().text(), "sfu: share 5 exists");
  engine_->RemoveScreen(5);
  EXPECT_TRUE(engine_->AddScreen(2, 5, 0));
  // The hub finds the video side of its engine this way.
  EngineAPI* api = engine_.get();
  EXPECT_NE(dynamic_cast<VideoAPI*>(api), nullptr);
  ASSERT_TRUE(engine_->Close());
  EXPECT_TRUE(engine_->AddScreen(1, 6, 0).error().is(ErrClosed));
  EXPECT_TRUE(engine_->VideoUpOffer(1, upOffer({"video"})).error().is(ErrClosed));
}

TEST_F(VideoTest, WatchingNothingMakesNoSessionAndAnswersNeedAnOffer) {
  engine_->SetWatch(3, {}, nullptr);
  EXPECT_FALSE(engine_->video()->session(3, false));
  EXPECT_EQ(engine_->VideoDownAnswer(3, 1, "v=0").error().text(), "sfu: no video connection");
}

TEST_F(VideoTest, TheControllerOffersRenegotiatesAndRebuildsWithinItsBudget) {
  engine_->video()->driveByHandForTest();
  ASSERT_TRUE(engine_->AddScreen(1, 5, 0));
  ASSERT_TRUE(engine_->AddScreen(1, 6, 0));
  Offers offers;
  engine_->SetWatch(2, {6, 5, 5, 0}, offers.signal());
  auto vs = session(2);
  auto t0 = Clock::now();

  // First reconcile: one offer of generation 1 with both shares.
  auto offer = vs->step(t0);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->gen, 1u);
  EXPECT_EQ(vs->downView().senders, 2u);
  vs->sendOffer(*offer);
  ASSERT_EQ(offers.count(), 1u);
  EXPECT_EQ(offers.last()->Type, "offer");
  EXPECT_NE(offers.last()->Description.find("msid:vorlane-screen-1 s5"), std::string::npos) << offers.last()->Description;
  // Outstanding: nothing more until it is answered.
  EXPECT_FALSE(vs->step(t0 + 1s));
  EXPECT_EQ(engine_->VideoDownAnswer(2, 2, "v=0").error().text(), "sfu: answer does not belong to the outstanding video offer");

  TestClient& viewer = clients_.emplace_back(viewerOptions());
  ASSERT_TRUE(engine_->VideoDownAnswer(2, 1, answer(viewer, *offers.last())));
  EXPECT_TRUE(vs->downView().answered);
  EXPECT_FALSE(vs->step(t0 + 2s));  // nothing changed

  // A watch change renegotiates the same connection; a superseded offer is never sent.
  engine_->SetWatch(2, {5}, nullptr);
  offer = vs->step(t0 + 3s);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->gen, 2u);
  EXPECT_EQ(vs->downView().dead, 1u);
  vs->sendOffer({1, "stale"});
  EXPECT_EQ(offers.count(), 1u);

  // Unanswered for 10 s while the wish still matches: it waits.
  EXPECT_FALSE(vs->step(t0 + 14s));
  EXPECT_TRUE(vs->downView().offered);
  // The wish changed meanwhile: rebuilt, with a new generation.
  engine_->SetWatch(2, {5, 6}, nullptr);
  offer = vs->step(t0 + 14s);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->gen, 3u);
  EXPECT_EQ(vs->downView().dead, 0u);
  EXPECT_TRUE(log_.contains("sfu: video offer was not answered, rebuilding the down connection"));

  // Losses: three rebuilds a minute, then hold until the next watch change.
  auto t = t0 + 20s;
  for (int i = 0; i < 3; ++i) {
    vs->failDownForTest();
    t += 1s;
    ASSERT_TRUE(vs->step(t)) << i;
  }
  vs->failDownForTest();
  EXPECT_FALSE(vs->step(t + 1s));
  EXPECT_TRUE(vs->held());
  EXPECT_FALSE(vs->downView().exists);
  EXPECT_FALSE(vs->step(t + 2s));
  EXPECT_TRUE(log_.contains("sfu: video down connection failed repeatedly; waiting for the next watch change"));
  engine_->SetWatch(2, {5, 6}, nullptr);
  EXPECT_FALSE(vs->held());
  // The budget is still spent within the minute, so this one is not a rebuild
  // after a loss: the connection was already gone.
  offer = vs->step(t + 3s);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->gen, 7u);
}

TEST_F(VideoTest, TheDownConnectionIsRebuiltAfterTooManyInactiveSectionsOrWithoutShares) {
  engine_->video()->driveByHandForTest();
  std::vector<ShareID> first;
  for (ShareID id = 1; id <= 17; ++id) {
    ASSERT_TRUE(engine_->AddScreen(9, id, 0));
    first.push_back(id);
  }
  ASSERT_TRUE(engine_->AddScreen(9, 18, 0));
  Offers offers;
  engine_->SetWatch(2, first, offers.signal());
  auto vs = session(2);
  vs->setGenForTest(4294967295u);
  const auto t0 = Clock::now();
  TestClient& viewer = clients_.emplace_back(viewerOptions());

  auto offer = vs->step(t0);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->gen, 1u);  // after 4294967295, skipping 0
  ASSERT_TRUE(vs->downAnswer(offer->gen, viewer.Answer(offer->sdp)));

  engine_->SetWatch(2, {18}, nullptr);
  offer = vs->step(t0 + 1s);
  ASSERT_TRUE(offer);
  EXPECT_EQ(vs->downView().dead, 17u);
  ASSERT_TRUE(vs->downAnswer(offer->gen, viewer.Answer(offer->sdp)));
  offer = vs->step(t0 + 2s);
  ASSERT_TRUE(offer);  // a fresh connection with one section
  EXPECT_EQ(vs->downView().dead, 0u);
  EXPECT_EQ(vs->downView().senders, 1u);

  // The only watched share goes before the first answer: the connection is dropped.
  engine_->RemoveScreen(18);
  EXPECT_FALSE(vs->step(t0 + 3s));  // its offer is still outstanding
  EXPECT_FALSE(vs->step(t0 + 13s));
  EXPECT_FALSE(vs->downView().exists);
}

TEST_F(VideoTest, ADroppedUpConnectionIsRefusedAndANewOneAccepted) {
  engine_->video()->driveByHandForTest();
  ASSERT_TRUE(engine_->AddScreen(1, 5, 0));
  TestClient& first = clients_.emplace_back(rtc::testing::TestClientOptions{});
  const auto offer = first.Offer({"5"});
  auto answer = engine_->VideoUpOffer(1, offer);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_NE(answer->find("a=recvonly"), std::string::npos) << *answer;
  // The same connection renegotiates.
  ASSERT_TRUE(engine_->VideoUpOffer(1, first.Offer({"5"})));

  auto vs = session(1);
  vs->failUpForTest();
  EXPECT_FALSE(vs->step(Clock::now()));
  EXPECT_FALSE(vs->hasUp());
  auto refused = engine_->VideoUpOffer(1, first.Offer({"5"}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrVideoUpDropped));
  EXPECT_EQ(refused.error().text(), "sfu: this video up connection was dropped; offer from a new PeerConnection");

  TestClient& second = clients_.emplace_back(rtc::testing::TestClientOptions{});
  EXPECT_TRUE(engine_->VideoUpOffer(1, second.Offer({"5"})));
  EXPECT_TRUE(vs->hasUp());
}

// Publisher and viewer through real connections: the viewer's stream is the
// publisher's packets, continuously numbered; a new viewer brings one PLI to
// the publisher; a viewer's NACK is answered from the share's ring.
struct Recorder final : VideoEvents {
  std::atomic<int> live{0}, gone{0};
  void ScreenGone(ShareID) override { ++gone; }
  void ScreenLive(ShareID) override { ++live; }
};

std::size_t plisIn(const std::vector<std::vector<std::uint8_t>>& rtcp, std::uint32_t ssrc) {
  std::size_t n = 0;
  for (const auto& c : rtcp) n += rtc::AsksForKeyframe(c, ssrc) ? 1 : 0;
  return n;
}

TEST_F(VideoTest, APublishersVideoReachesItsViewerContinuouslyWithKeyframesAndRetransmissions) {
  auto events = std::make_shared<Recorder>();
  engine_->SetVideoEvents(events);
  ASSERT_TRUE(engine_->AddScreen(1, 5, 0));

  // The publisher offers share 5 (mid "5", track "s5").
  TestClient& pub = clients_.emplace_back(rtc::testing::TestClientOptions{});
  auto upAnswer = engine_->VideoUpOffer(1, pub.Offer({"5"}));
  ASSERT_TRUE(upAnswer) << upAnswer.error().text();
  pub.TakeAnswer(*upAnswer);
  pub.Start();
  ASSERT_TRUE(pub.WaitConnected());
  const auto pubSSRC = pub.SsrcOf("5");
  std::uint16_t seq = 40000;
  std::uint32_t ts = 1000;
  auto publish = [&](int n) {
    for (int i = 0; i < n; ++i) {
      const std::uint8_t payload[] = {0x41, static_cast<std::uint8_t>(seq), 7, 7};
      rtc::RtpPacket p;
      p.payload_type = 106;  // the publisher's own number for H.264
      p.sequence = seq++;
      p.timestamp = ts += 3000;
      p.marker = true;
      p.payload = payload;
      ASSERT_TRUE(pub.SendRtp(p, pubSSRC));
    }
  };
  publish(3);
  ASSERT_TRUE(eventually([&] { return events->live.load() == 1; }));

  // The viewer watches; its offer arrives through the signal.
  Offers offers;
  engine_->SetWatch(2, {5}, offers.signal());
  ASSERT_TRUE(eventually([&] { return offers.count() == 1; }));
  // The network loses two packets on their way to the viewer.
  const std::uint16_t lost[] = {40010, 40015};
  auto lossy = viewerOptions();
  lossy.lose_first = [lost](std::uint16_t s) { return s == lost[0] || s == lost[1]; };
  TestClient& viewer = clients_.emplace_back(lossy);
  const auto offer = *offers.last();
  ASSERT_TRUE(engine_->VideoDownAnswer(2, offer.Gen, viewer.Answer(offer.Description)));
  viewer.Start();
  ASSERT_TRUE(viewer.WaitConnected());

  // Connected: one keyframe request reaches the publisher.
  ASSERT_TRUE(eventually([&] { return plisIn(pub.rtcp(), pubSSRC) == 1; }));
  // For operators: the upload and the download, both connected.
  EXPECT_NE(metrics_.render().find("vorlane_video_peers{state=\"connected\"} 2\n"), std::string::npos)
      << metrics_.render();
  publish(20);  // 40003 to 40022
  ASSERT_TRUE(viewer.WaitRtp(18));
  std::this_thread::sleep_for(50ms);
  const auto got = viewer.rtp();
  ASSERT_EQ(got.size(), 18u);
  std::vector<std::uint16_t> seqs;
  std::uint32_t viewerSSRC = 0;
  for (const auto& bytes : got) {
    auto v = rtc::RtpView::Parse(bytes).value();
    EXPECT_EQ(v.payload_type(), 102);
    EXPECT_EQ(v.payload().size(), 4u);
    EXPECT_EQ(v.payload()[1], static_cast<std::uint8_t>(v.sequence()));  // the publisher's packet, its number kept
    seqs.push_back(v.sequence());
    viewerSSRC = v.ssrc();
  }
  EXPECT_EQ(seqs.front(), 40003);
  EXPECT_EQ(seqs.back(), 40022);

  // Its NACK for the two lost ones: both come again, from the share's ring.
  std::array<std::uint8_t, 200> nack{};
  const auto n = rtc::WriteNackCompound(nack, viewer.ssrc(), viewerSSRC, lost);
  ASSERT_GT(n, 0u);
  ASSERT_TRUE(viewer.SendRtcp(std::span(nack).first(n)));
  ASSERT_TRUE(viewer.WaitRtp(20)) << log_.text();
  const auto again = viewer.rtp();
  EXPECT_EQ(rtc::RtpView::Parse(again[18]).value().sequence(), lost[0]);
  EXPECT_EQ(rtc::RtpView::Parse(again[19]).value().sequence(), lost[1]);
  // Together: every number from the first to the last, none twice.
  seqs.push_back(lost[0]);
  seqs.push_back(lost[1]);
  std::sort(seqs.begin(), seqs.end());
  for (std::size_t i = 1; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], seqs[i - 1] + 1);

  // A PLI from the viewer reaches the publisher (after the throttle's interval).
  std::array<std::uint8_t, 100> pli{};
  const auto m = rtc::WritePliCompound(pli, viewer.ssrc(), viewerSSRC);
  std::this_thread::sleep_for(Screen::PLIInterval);
  ASSERT_TRUE(viewer.SendRtcp(std::span(pli).first(m)));
  EXPECT_TRUE(eventually([&] { return plisIn(pub.rtcp(), pubSSRC) == 2; }));
  EXPECT_EQ(events->live.load(), 1);

  // The publisher leaves: its share and both connections go, and nothing is reported gone.
  engine_->RemovePeer(1);
  EXPECT_FALSE(engine_->video()->screenByID(5));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events->gone.load(), 0);
}

}  // namespace
}  // namespace vorlane::sfu
