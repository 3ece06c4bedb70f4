#include "sfu/screen.hpp"

#include <gtest/gtest.h>

#include "log/capture.hpp"

namespace vorlane::sfu {
namespace {

using namespace std::chrono_literals;

// Time that moves only when the test says so; timers fire as it passes them.
class FakeScheduler final : public Scheduler {
 public:
  struct FakeTimer final : Timer {
    Clock::time_point when;
    std::function<void()> fn;
    bool cancelled = false;
    void cancel() override { cancelled = true; }
  };

  Clock::time_point now() override { return now_; }
  std::shared_ptr<Timer> after(Clock::duration delay, std::function<void()> fn) override {
    auto t = std::make_shared<FakeTimer>();
    t->when = now_ + delay;
    t->fn = std::move(fn);
    timers_.push_back(t);
    return t;
  }
  void post(std::function<void()> fn) override { posted_.push_back(std::move(fn)); }

  void runPosted() {
    auto fns = std::move(posted_);
    posted_.clear();
    for (auto& f : fns) f();
  }
  void advance(Clock::duration d) {
    const auto until = now_ + d;
    for (;;) {
      std::shared_ptr<FakeTimer> next;
      for (const auto& t : timers_) {
        if (!t->cancelled && t->when <= until && (!next || t->when < next->when)) next = t;
      }
      if (!next) break;
      now_ = next->when;
      std::erase(timers_, next);
      next->fn();
    }
    now_ = until;
  }
  std::size_t pending() const {
    return std::count_if(timers_.begin(), timers_.end(), [](const auto& t) { return !t->cancelled; });
  }

 private:
  Clock::time_point now_ = Clock::now();
  std::vector<std::shared_ptr<FakeTimer>> timers_;
  std::vector<std::function<void()>> posted_;
};

struct Events final : VideoEvents {
  std::vector<ShareID> live, gone;
  void ScreenGone(ShareID s) override { gone.push_back(s); }
  void ScreenLive(ShareID s) override { live.push_back(s); }
};

TEST(ScreenLimit, FollowsTheBitrateCap) {
  struct Case {
    std::int64_t kbps;
    UpstreamLimit want;
  };
  const Case cases[] = {
      {0, {60000, 120000, 52428800, 104857600}},
      {-5, {60000, 120000, 52428800, 104857600}},
      {4000, {2500, 5000, 750000, 1500000}},
      {800, {2000, 4000, 150000, 300000}},  // the packet-rate floor
  };
  for (const auto& c : cases) EXPECT_EQ(screenLimit(c.kbps), c.want) << c.kbps;
}

struct ScreenTest : ::testing::Test {
  static constexpr ShareID Share = 9;
  std::shared_ptr<FakeScheduler> sched = std::make_shared<FakeScheduler>();
  std::shared_ptr<Events> events = std::make_shared<Events>();
  log::Capture logs;
  std::shared_ptr<Screen> scr = std::make_shared<Screen>(Share, 4, 0, sched, [this] { return events; }, 3s, logs.logger());
  int keyframeAsks = 0;

  std::shared_ptr<UpSource> source(std::uint32_t ssrc) {
    return std::make_shared<UpSource>(ssrc, [this] {
      ++keyframeAsks;
      return true;
    });
  }

  // One upstream packet with an extension, a CSRC and padding, as a browser may send.
  void send(UpSource& src, std::uint16_t seq, std::uint32_t ts, std::size_t payload = 10, std::uint8_t pt = H264PayloadType) {
    std::vector<std::uint8_t> body(payload, 0x41);
    rtc::RtpPacket p;
    p.payload_type = pt;
    p.sequence = seq;
    p.timestamp = ts;
    p.ssrc = src.ssrc();
    p.marker = true;
    p.payload = body;
    p.padding = payload == 0 ? 0 : 4;
    const std::uint8_t ext[] = {1, 2};
    EXPECT_TRUE(p.SetExtension(3, ext));
    const std::uint32_t csrc[] = {77};
    EXPECT_TRUE(p.SetCsrcs(csrc));
    std::array<std::uint8_t, 1500> wire{};
    const auto n = p.WriteTo(wire).value();
    scr->forward(src, rtc::RtpView::Parse(std::span(wire).first(n)).value(), H264PayloadType, sched->now());
  }

  // The outgoing packet with this number, as viewers get it.
  std::optional<rtc::RtpPacket> out(std::uint16_t seq) {
    auto n = scr->ring()->Load(seq, buf_);
    if (!n) return std::nullopt;
    auto v = rtc::RtpView::Parse(std::span(buf_).first(*n)).value();
    EXPECT_FALSE(v.has_extension());
    EXPECT_EQ(v.csrc_count(), 0);
    EXPECT_FALSE(v.padding());
    EXPECT_TRUE(v.marker());
    return rtc::RtpPacket::FromView(v).value();
  }
  std::array<std::uint8_t, 1500> buf_{};
};

TEST_F(ScreenTest, ForwardsTheCurrentSourceStrippedAndReportsLiveOnce) {
  auto a = source(0xA);
  scr->attach(a);
  EXPECT_EQ(keyframeAsks, 0);  // a first source of a share that never went live
  send(*a, 100, 9000);
  send(*a, 101, 12000, 0);                     // padding only: skipped
  send(*a, 102, 12000, 10, 96);                // another payload type: skipped
  send(*a, 103, 15000);
  ASSERT_TRUE(out(100));
  EXPECT_EQ(out(100)->timestamp, 9000u);  // the first source keeps its numbers
  // The skipped ones keep their numbers as padding-only packets: no gap.
  for (const std::uint16_t skipped : {101, 102}) {
    auto n = scr->ring()->Load(skipped, buf_);
    ASSERT_TRUE(n) << skipped;
    auto v = rtc::RtpView::Parse(std::span(buf_).first(*n)).value();
    EXPECT_TRUE(v.payload().empty());
    EXPECT_TRUE(v.padding());
    EXPECT_EQ(v.payload_type(), H264PayloadType);
  }
  EXPECT_TRUE(out(103));
  EXPECT_EQ(scr->packets(), 2u);
  EXPECT_EQ(scr->bytes(), 20u);
  EXPECT_TRUE(events->live.empty());  // posted, not called on the packet path
  sched->runPosted();
  EXPECT_EQ(events->live, std::vector<ShareID>{Share});

  // A foreign source (not attached) is read and dropped.
  auto b = source(0xB);
  send(*b, 500, 1);
  EXPECT_FALSE(out(500));
  sched->runPosted();
  EXPECT_EQ(events->live.size(), 1u);
}

TEST_F(ScreenTest, NumberingContinuesAcrossASourceChange) {
  auto a = source(0xA);
  scr->attach(a);
  send(*a, 65534, 4294967000u);
  send(*a, 65535, 4294967290u);
  sched->advance(50ms);
  auto b = source(0xB);
  scr->attach(b);
  EXPECT_EQ(keyframeAsks, 1);  // the new upstream is asked for a keyframe
  send(*b, 7, 1000);
  // Next number after 65535, and 50 ms of 90 kHz time later.
  auto p = out(0);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->timestamp, 4294967290u + 4500u);
  send(*b, 8, 4000);
  ASSERT_TRUE(out(1));
  EXPECT_EQ(out(1)->timestamp, 4294967290u + 4500u + 3000u);
  // A late packet of b maps by the same offset and does not move the reference.
  send(*b, 6, 500);
  ASSERT_TRUE(out(65535));
  EXPECT_EQ(out(65535)->timestamp, 4294967290u + 4500u - 500u);
  // The old source's packets are dropped now.
  send(*a, 0, 1);
  EXPECT_EQ(scr->packets(), 5u);

  // A change within the same instant still moves the timestamp by one tick.
  auto c = source(0xC);
  scr->attach(c);
  send(*c, 100, 0);
  ASSERT_TRUE(out(2));
  EXPECT_EQ(out(2)->timestamp, 4294967290u + 4500u + 3000u + 1u);
}

TEST_F(ScreenTest, ReportsGoneOnlyAfterTheGraceAndOnlyForALiveShare) {
  // Never live: nothing.
  auto a = source(0xA);
  scr->attach(a);
  scr->detach(a);
  sched->advance(5s);
  sched->runPosted();
  EXPECT_TRUE(events->gone.empty());

  // Live, then the track ends and a new one comes within 3 s: nothing, and
  // no second live report.
  auto b = source(0xB);
  scr->attach(b);
  send(*b, 1, 1);
  sched->runPosted();
  scr->detach(b);
  sched->advance(2900ms);
  auto c = source(0xC);
  scr->attach(c);
  send(*c, 1, 1);
  sched->advance(5s);
  sched->runPosted();
  EXPECT_TRUE(events->gone.empty());
  EXPECT_EQ(events->live.size(), 1u);

  // A detach of a source that is no longer current changes nothing.
  scr->detach(b);
  sched->advance(5s);
  EXPECT_TRUE(events->gone.empty());

  // 3 s without upstream: exactly one report.
  scr->detach(c);
  sched->advance(2999ms);
  EXPECT_TRUE(events->gone.empty());
  sched->advance(10s);
  EXPECT_EQ(events->gone, std::vector<ShareID>{Share});
  EXPECT_TRUE(logs.contains("sfu: share lost its upstream"));
}

TEST_F(ScreenTest, ClosingStopsTimersAndReportsNothing) {
  auto a = source(0xA);
  scr->attach(a);
  send(*a, 1, 1);
  scr->detach(a);
  scr->close();
  sched->advance(10s);
  EXPECT_TRUE(events->gone.empty());
  EXPECT_EQ(sched->pending(), 0u);
  scr->requestKeyframe();
  EXPECT_EQ(scr->plis(), 0u);
  EXPECT_TRUE(logs.contains("sfu: share closed"));
}

TEST_F(ScreenTest, KeyframeRequestsAreThrottledAndCoalesced) {
  scr->requestKeyframe();  // no upstream: nothing sent, nothing remembered
  EXPECT_EQ(scr->plis(), 0u);
  auto a = source(0xA);
  scr->attach(a);

  // Five requests within 100 ms: one PLI at once, one more once the interval
  // (350 ms) has passed.
  for (int i = 0; i < 5; ++i) {
    scr->requestKeyframe();
    sched->advance(20ms);
  }
  EXPECT_EQ(keyframeAsks, 1);
  sched->advance(249ms);
  EXPECT_EQ(keyframeAsks, 1);
  sched->advance(1ms);
  EXPECT_EQ(keyframeAsks, 2);
  EXPECT_EQ(scr->plis(), 2u);

  // After a quiet interval a request goes out at once.
  sched->advance(Screen::PLIInterval);
  scr->requestKeyframe();
  EXPECT_EQ(keyframeAsks, 3);
}

TEST_F(ScreenTest, CountsUpstreamLossAndReportsItEvery10s) {
  auto a = source(0xA);
  scr->attach(a);
  for (const std::uint16_t s : {10, 11, 15, 13}) send(*a, s, s);
  EXPECT_FALSE(logs.contains("sfu: share upstream lost packets"));
  sched->advance(10s);
  send(*a, 16, 16);
  EXPECT_EQ(logs.count("sfu: share upstream lost packets"), 1);
  EXPECT_TRUE(logs.contains("missing=3")) << logs.text();
  EXPECT_TRUE(logs.contains("recovered=1")) << logs.text();
  EXPECT_TRUE(logs.contains("rate_limited=0")) << logs.text();
  // Nothing new: no report.
  sched->advance(11s);
  send(*a, 17, 17);
  EXPECT_EQ(logs.count("sfu: share upstream lost packets"), 1);
}

TEST_F(ScreenTest, TheRateLimitDropsAndWarns) {
  metrics::Registry reg;
  auto small = std::make_shared<Screen>(Share, 4, 800, sched, [this] { return events; }, 3s, logs.logger(),
                                        std::make_shared<MediaMetrics>(&reg));
  scr = small;
  auto a = source(0xA);
  scr->attach(a);
  // 800 kbit/s: bursts of 300000 payload bytes, 250 packets of 1200.
  for (int i = 0; i < 300; ++i) send(*a, static_cast<std::uint16_t>(i), 0, 1200);
  EXPECT_EQ(scr->packets(), 250u);
  // The refused ones go out as fillers: the outgoing numbers stay continuous.
  auto n = scr->ring()->Load(299, buf_);
  ASSERT_TRUE(n);
  EXPECT_TRUE(rtc::RtpView::Parse(std::span(buf_).first(*n)).value().payload().empty());
  EXPECT_EQ(logs.count("sfu: share exceeds the upstream rate limit, dropping packets"), 1);

  // For operators: what went in, and what was dropped and why.
  send(*a, 300, 0, 10, 96);
  const std::string page = reg.render();
  for (const std::string line : {
           R"(vorlane_media_packets_total{kind="video",direction="in"} 250)",
           // 24 header bytes each (12, a CSRC, the extension block), the payload; padding is not counted
           R"(vorlane_media_bytes_total{kind="video",direction="in"} 306000)",
           R"(vorlane_media_dropped_packets_total{kind="video",cause="rate_limit"} 50)",
           R"(vorlane_media_dropped_packets_total{kind="video",cause="malformed"} 1)",
       }) {
    EXPECT_NE(page.find(line + "\n"), std::string::npos) << line << "\n" << page;
  }
}

}  // namespace
}  // namespace vorlane::sfu
