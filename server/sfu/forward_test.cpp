/*
 * Drives the voice forwarding path in memory and checks what each receiver gets, how it is
 * numbered and what is counted. A test builds a Room of sessions, sets routes and sends upstream
 * packets; each one is laid into wire form, parsed and given to the sender's Forwarder, and the
 * copies end in FakeSinks that parse them back. The Room keeps one Forwarder and one set of
 * counters per session, so limiter tokens and resolved targets carry over from send to send. Time
 * is passed in as fixed points, so refills and timestamps are exact. The limiter and listener list
 * tests call their types directly, and the queue tests run an io_context by hand to decide when
 * queued packets leave.
 */
#include "sfu/forward.hpp"

#include <map>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "log/capture.hpp"
#include "metrics/testparse.hpp"

namespace vorlane::sfu {
namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t UpExtID = 3;
// Differs from UpExtID on purpose: an upstream extension copied through unchanged would not be
// found under this id, and the ext checks would fail.
constexpr std::uint8_t DownExtID = 5;

// What a receiver got, read back from the wire form of each packet.
struct Received {
  bool marker = false;
  std::uint8_t payloadType = 0;
  std::uint16_t seq = 0;
  std::uint32_t ts = 0;
  // Stays empty when the packet has no extension under DownExtID.
  std::vector<std::uint8_t> ext;  // the audio-meta bytes
  // Counts the elements of whatever id, so a test can show that the audio-meta element is the only
  // one.
  std::size_t extensions = 0;
  std::size_t payloadSize = 0;
};

// Writes each packet out and parses it again, so the tests judge the bytes a receiver would see
// and not the fields of the RtpPacket. It keeps only copied values, because the payload is merely
// referenced during Send.
class FakeSink final : public AudioSink {
 public:
  bool Send(const rtc::RtpPacket& packet) override {
    std::array<std::uint8_t, 1600> buf{};
    auto n = packet.WriteTo(buf);
    EXPECT_TRUE(n.has_value());
    if (!n) return false;
    auto view = rtc::RtpView::Parse(std::span<const std::uint8_t>(buf.data(), *n));
    EXPECT_TRUE(view.has_value());
    Received r;
    r.marker = view->marker();
    r.payloadType = view->payload_type();
    r.seq = view->sequence();
    r.ts = view->timestamp();
    if (auto e = view->Extension(DownExtID)) r.ext.assign(e->begin(), e->end());
    for (auto it = view->extensions(); it.Next();) ++r.extensions;
    r.payloadSize = view->payload().size();
    std::lock_guard lock(mu);
    got.push_back(r);
    // The packet is recorded before the answer is given, so a sink with accept false still shows
    // that a send was tried.
    return accept;
  }
  std::vector<Received> packets() {
    std::lock_guard lock(mu);
    return got;
  }

  std::mutex mu;
  std::vector<Received> got;
  bool accept = true;
};

// The defaults describe a valid packet; a test names only the fields it is about. A null meta
// means no extension at all, which is a different case from an extension that is too short.
struct UpPacket {
  std::uint8_t pt = OpusPayloadType;
  std::uint16_t seq = 1000;
  std::uint32_t ts = 96000;
  bool marker = false;
  std::optional<std::vector<std::uint8_t>> meta = std::nullopt;  // upstream extension data
  std::size_t payload = 20;
};

// An upstream packet in wire form, and a view of it.
struct Wire {
  // The view reads from this buffer, so the two live in one heap object whose address stays the
  // same when wire() returns it.
  std::array<std::uint8_t, 1600> buf{};
  std::vector<std::uint8_t> payload;
  rtc::RtpView view;
};
std::unique_ptr<Wire> wire(const UpPacket& u) {
  // The payload is stored in the Wire first because the RtpPacket only refers to it until WriteTo
  // has copied it into buf.
  auto w = std::make_unique<Wire>();
  w->payload.assign(u.payload, 0xAB);
  rtc::RtpPacket p;
  p.payload_type = u.pt;
  p.sequence = u.seq;
  p.timestamp = u.ts;
  p.marker = u.marker;
  p.ssrc = 0x1234;
  p.payload = w->payload;
  if (u.meta) {
    EXPECT_TRUE(p.SetExtension(UpExtID, *u.meta));
  }
  auto n = p.WriteTo(w->buf);
  EXPECT_TRUE(n.has_value());
  w->view = rtc::RtpView::Parse(std::span<const std::uint8_t>(w->buf.data(), *n)).value();
  return w;
}

// Sessions with downstreams into fake sinks, and forwarders for senders.
class Room {
 public:
  explicit Room(std::vector<SessionID> ids, UpstreamLimit limit = {}, log::Logger log = {})
      : limit_(limit), log_(std::move(log)) {
    // The default member initialisers, registry_ among them, have already run here, so add() can
    // publish at once.
    for (auto id : ids) add(id);
  }
  // A receiver whose queue (once started) counts into `media` as it is then.
  void add(SessionID id) {
    auto s = std::make_shared<SessionState>(id);
    auto sink = std::make_shared<FakeSink>();
    // Fixed numbering makes results predictable: the first packet gets sequence number 100, and
    // one sent at t0 + 1s gets timestamp 5000 + 48000 = 53000.
    s->down.store(std::make_shared<Downstream>(sink, DownExtID, counters(id), t0, 100, 5000, media));
    sessions_[id] = s;
    sinks_[id] = sink;
    // The registry holds a copy of the map, so a change to sessions_ reaches the forwarders only
    // once it is published.
    registry_->publish(sessions_);
  }
  // Made on first use and then shared by the session's downstream and its forwarder, so one record
  // shows both what the session sent and what it received.
  std::shared_ptr<PeerCounters> counters(SessionID id) {
    auto& c = counters_[id];
    if (!c) c = std::make_shared<PeerCounters>();
    return c;
  }
  void routes(SessionID id, Routes r) {
    // Routes pass through cleanRoutes because the forwarder expects cleaned lists. Storing them
    // moves the routing generation, which makes senders resolve their targets again.
    sessions_.at(id)->routes.store(std::make_shared<const Routes>(cleanRoutes(id, r)));
  }
  // Creates the forwarder at the first call and keeps it, so its token buckets and resolved
  // targets last for the whole test. It takes the value of media at that moment; setting media
  // later does not change an existing sender.
  Forwarder& sender(SessionID id) {
    auto& f = forwarders_[id];
    if (!f) f = std::make_unique<Forwarder>(sessions_.at(id), registry_, limit_, counters(id), log_, media);
    return *f;
  }
  // Without an explicit time all packets arrive at the same instant, so repeated sends use up the
  // burst with no refill between them. An extID of 0 means that no upstream extension was
  // negotiated.
  void send(SessionID from, const UpPacket& u, Clock::time_point at = t0 + 1s, std::uint8_t extID = UpExtID) {
    auto w = wire(u);
    sender(from).Forward(w->view, extID, OpusPayloadType, at);
  }
  std::vector<Received> got(SessionID id) { return sinks_.at(id)->packets(); }
  SessionState& session(SessionID id) { return *sessions_.at(id); }
  // Removes the session from the table only. Its sink stays, so got() still works for this id,
  // while session() and routes() would throw.
  void leave(SessionID id) {
    sessions_.erase(id);
    registry_->publish(sessions_);
  }

  std::shared_ptr<MediaMetrics> media;  // for senders and receivers made from now on

  // Not zero, because a lastAudio of 0 means that no audio ever arrived.
  static inline const Clock::time_point t0 = Clock::time_point(100s);

 private:
  UpstreamLimit limit_;
  log::Logger log_;
  SessionMap sessions_;
  std::map<SessionID, std::shared_ptr<FakeSink>> sinks_;
  std::map<SessionID, std::shared_ptr<PeerCounters>> counters_;
  std::map<SessionID, std::unique_ptr<Forwarder>> forwarders_;
  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
};

// The upstream form has two bytes, the flags and the whisper list index; the downstream form is
// the 11-byte one that names the speaker.
std::vector<std::uint8_t> meta(std::uint8_t flags, std::uint8_t index = 0) { return {flags, index}; }

TEST(Forward, DownstreamExtensionCarriesSpeakerAndItsNumbering) {
  Room room({7, 8});
  room.routes(7, {.Channel = {8}});
  room.send(7, {.seq = 1000, .ts = 96000, .meta = meta(2)});
  auto got = room.got(8);
  ASSERT_EQ(got.size(), 1u);
  // In order: the flags byte, the speaker 7 in four bytes, the speaker's sequence number 0x03E8 =
  // 1000 and its timestamp 0x00017700 = 96000, all with the high byte first.
  EXPECT_EQ(got[0].ext, (std::vector<std::uint8_t>{0x02, 0, 0, 0, 7, 0x03, 0xE8, 0x00, 0x01, 0x77, 0x00}));
  EXPECT_EQ(got[0].extensions, 1u);
  EXPECT_EQ(got[0].payloadType, OpusPayloadType);
  EXPECT_EQ(got[0].seq, 100);
  // One second after the downstream started: 48000 ticks past the base.
  EXPECT_EQ(got[0].ts, 5000u + 48000u);
}

// Which receivers hear one packet, and with which flags byte.
struct RouteCase {
  const char* name;
  Routes routes;
  std::optional<std::vector<std::uint8_t>> meta;
  std::map<SessionID, std::uint8_t> heard;  // receiver -> flags byte; others hear nothing
};

TEST(Forward, RoutingRules) {
  // Has a channel list and echo beside its whisper list, so a whisper that leaked to receiver 2 or
  // back to the speaker would show.
  Routes whisper3;
  whisper3.Whisper[3] = {3};
  whisper3.Channel = {2};
  whisper3.Echo = true;
  Routes echoWhisper0;
  echoWhisper0.Whisper[0] = {3};
  echoWhisper0.Echo = true;
  // Bit 0 marks a whisper, the low three bits are forwarded and an echo adds bit 3. So 0xFE has
  // bit 0 clear and is ordinary voice: 0xFE & 0x07 = 0x06, and 0x06 | 0x08 = 0x0E on the echo.
  // 0xFF is a whisper to list 0 with flags 0x07. The lone extension byte 0x07 would mean a whisper
  // if it were read, but a short extension counts as flags 0.
  const std::vector<RouteCase> cases = {
      {"self listed in channel is removed", {.Channel = {1, 2}}, std::nullopt, {{2, 0}}},
      {"duplicates deliver once", {.Channel = {2, 2, 3, 2}}, std::nullopt, {{2, 0}, {3, 0}}},
      {"echo copies carry bit 3", {.Channel = {1, 2}, .Echo = true}, meta(0), {{1, 0x08}, {2, 0}}},
      {"blocked forwards nothing", {.Channel = {2}, .Echo = true, .Blocked = true}, std::nullopt, {}},
      {"whisper goes to its list only, without echo", whisper3, meta(1, 3), {{3, 0x01}}},
      {"whisper index 8 is dropped", whisper3, meta(1, 8), {}},
      {"whisper to an empty list reaches nobody", whisper3, meta(1, 5), {}},
      {"flags 0xFE forward as 0x06, echo as 0x0E", {.Channel = {2}, .Echo = true}, meta(0xFE), {{1, 0x0E}, {2, 0x06}}},
      {"flags 0xFF is a whisper: 0x07, no echo", echoWhisper0, meta(0xFF, 0), {{3, 0x07}}},
      {"one byte of extension counts as flags 0", {.Channel = {2}}, std::vector<std::uint8_t>{0x07}, {{2, 0}}},
      {"no extension: ordinary voice", {.Channel = {2, 3}}, std::nullopt, {{2, 0}, {3, 0}}},
      {"unknown receiver is skipped", {.Channel = {2, 99}}, std::nullopt, {{2, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Room room({1, 2, 3});
    room.routes(1, c.routes);
    room.send(1, {.meta = c.meta});
    // Goes through all three sessions, the speaker included, so a copy that went to the wrong one
    // fails the case as well as a missing one.
    for (SessionID id : {1u, 2u, 3u}) {
      const auto got = room.got(id);
      const auto want = c.heard.find(id);
      if (want == c.heard.end()) {
        EXPECT_TRUE(got.empty()) << "receiver " << id;
        continue;
      }
      ASSERT_EQ(got.size(), 1u) << "receiver " << id;
      ASSERT_EQ(got[0].ext.size(), proto::DownMetaSize);
      EXPECT_EQ(got[0].ext[0], want->second) << "receiver " << id;
      // Byte 4 is the low byte of the speaker's id, which is enough for ids this small.
      EXPECT_EQ(got[0].ext[4], 1) << "speaker of receiver " << id;
    }
  }
}

// Every speaker of a channel holds the one list of its listeners, itself
// included: each hears the others and never itself, except as its echo, also
// after its targets were resolved again.
TEST(Forward, SpeakersSharingTheirChannelsListNeverHearThemselves) {
  Room room({1, 2, 3});
  // Copies of a ListenerList share their storage, so the three routes below hold the same list,
  // and cleanRoutes leaves the sender in it. Skipping the sender is therefore up to the forwarder.
  const ListenerList channel{1, 2, 3};
  room.routes(1, {.Channel = channel, .Echo = true});
  room.routes(2, {.Channel = channel});
  room.routes(3, {.Channel = channel});
  // Receiver -> (speaker, flags byte) of everything it got, in order.
  using Heard = std::map<SessionID, std::vector<std::pair<int, int>>>;
  const auto heard = [&] {
    Heard out;
    for (SessionID id : {1u, 2u, 3u}) {
      for (const auto& p : room.got(id)) out[id].emplace_back(p.ext.at(4), p.ext.at(0));
    }
    return out;
  };
  for (SessionID from : {1u, 2u, 3u}) room.send(from, {.meta = meta(0)});
  EXPECT_EQ(heard(), (Heard{{1, {{1, 0x08}, {2, 0}, {3, 0}}}, {2, {{1, 0}, {3, 0}}}, {3, {{1, 0}, {2, 0}}}}));

  // A routes change moves the generation: every sender resolves again.
  room.routes(3, {.Channel = {1, 3}});
  for (SessionID from : {1u, 2u, 3u}) room.send(from, {.meta = meta(0)});
  // The results add up over both rounds. In the second, speaker 3 reaches only 1, so receiver 2
  // gains just the packet of speaker 1; receivers 1 and 3 get the same as before.
  EXPECT_EQ(heard(), (Heard{{1, {{1, 0x08}, {2, 0}, {3, 0}, {1, 0x08}, {2, 0}, {3, 0}}},
                            {2, {{1, 0}, {3, 0}, {1, 0}}},
                            {3, {{1, 0}, {2, 0}, {1, 0}, {2, 0}}}}));
}

TEST(ListenerList, SortedWithoutDuplicatesAndEqualByIds) {
  const auto ids = [](const ListenerList& l) { return std::vector<SessionID>(l.begin(), l.end()); };
  struct Case {
    std::vector<SessionID> in;
    std::vector<SessionID> want;
  };
  // Input that is already strictly ascending, input out of order and repeated ids must all end in
  // the same form, since equality compares the ids in order.
  const Case cases[] = {
      {{}, {}},
      {{5}, {5}},
      {{1, 2, 9}, {1, 2, 9}},
      {{9, 3, 5, 3, 4}, {3, 4, 5, 9}},
      {{2, 2}, {2}},
      {{1, 2, 2, 3}, {1, 2, 3}},  // ascending but not strictly
  };
  for (const auto& c : cases) {
    const ListenerList l(c.in);
    EXPECT_EQ(ids(l), c.want);
    EXPECT_EQ(l.size(), c.want.size());
    EXPECT_EQ(l.empty(), c.want.empty());
  }
  const ListenerList a{3, 1, 2};
  const ListenerList copy = a;
  // sameAs asks whether two lists share one storage, while == compares ids. A copy shares; a list
  // built separately from the same ids is equal but not the same.
  EXPECT_TRUE(copy.sameAs(a));
  EXPECT_EQ(a, (ListenerList{1, 2, 3}));
  EXPECT_FALSE((ListenerList{1, 2, 3}).sameAs(a));
  EXPECT_NE(a, (ListenerList{1, 2}));
  EXPECT_NE(a, (ListenerList{1, 2, 4}));
  EXPECT_EQ(ListenerList{}, ListenerList(std::vector<SessionID>{}));
}

TEST(Forward, UpstreamWithoutNegotiatedExtensionIsOrdinaryVoice) {
  Routes r{.Channel = {2}, .Echo = true};
  r.Whisper[0] = {3};
  Room room({1, 2, 3});
  room.routes(1, r);
  // The packet carries whisper bytes under an id the answer never agreed on.
  room.send(1, {.meta = meta(0x03, 0)}, Room::t0 + 1s, 0);
  // Flags 0x03 would mean talk and whisper to list 0. With an extID of 0 they are not read, so the
  // packet goes to the channel with flags 0, is echoed, and the talk bit does not raise the
  // marker.
  ASSERT_EQ(room.got(2).size(), 1u);
  EXPECT_EQ(room.got(2)[0].ext[0], 0);
  EXPECT_FALSE(room.got(2)[0].marker);
  EXPECT_EQ(room.got(1).size(), 1u);  // the echo copy
  EXPECT_TRUE(room.got(3).empty());
}

TEST(Forward, SessionWithoutRoutesSendsNowhere) {
  Room room({1, 2});
  // No routes were ever stored for session 1, so its record is null; both sessions are in the
  // table, which leaves the missing routes as the only reason for silence.
  room.send(1, {});
  EXPECT_TRUE(room.got(2).empty());
}

TEST(Forward, MarkerIsPacketMarkerOrTalkFlag) {
  struct Case {
    bool marker;
    std::uint8_t flags;
    bool want;
  };
  // Flag value 2 is the talk bit and raises the marker even when the packet has none; value 4
  // leaves the marker alone.
  for (const auto& c : std::vector<Case>{{false, 0, false}, {true, 0, true}, {false, 2, true}, {false, 4, false}}) {
    Room room({1, 2});
    room.routes(1, {.Channel = {2}});
    room.send(1, {.marker = c.marker, .meta = meta(c.flags)});
    auto got = room.got(2);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].marker, c.want) << "marker " << c.marker << " flags " << int(c.flags);
  }
}

TEST(Forward, DeafReceiverHearsNothingButDeafSenderIsHeard) {
  Room room({1, 2, 3});
  room.routes(1, {.Channel = {2, 3}});
  // The flag is a plain atomic read for each packet, so setting it takes no new resolving of
  // targets. It is checked on the receiver's record; the sender's own does not stop its voice.
  room.session(2).deaf = true;
  room.session(1).deaf = true;
  room.send(1, {});
  EXPECT_TRUE(room.got(2).empty());
  EXPECT_EQ(room.got(3).size(), 1u);
}

TEST(Forward, ReceiverWithoutDownstreamHearsNothing) {
  Room room({1, 2, 3});
  room.routes(1, {.Channel = {2, 3}});
  // The session stays in the table and in the routes; only its downstream is gone, and that must
  // not keep the packet from receiver 3.
  room.session(2).down.store(nullptr);
  room.send(1, {});
  EXPECT_EQ(room.got(3).size(), 1u);
}

TEST(Forward, PayloadSizeAndTypeChecks) {
  struct Case {
    std::uint8_t pt;
    std::size_t size;
    bool forwarded;
  };
  // 1276 bytes is the largest payload accepted and 1277 the first refused. An empty payload is
  // forwarded, and type 96 fails because the negotiated type is 111.
  for (const auto& c : std::vector<Case>{{111, 1276, true}, {111, 1277, false}, {96, 20, false}, {111, 0, true}}) {
    Room room({1, 2});
    room.routes(1, {.Channel = {2}});
    room.send(1, {.pt = c.pt, .payload = c.size});
    const auto got = room.got(2);
    EXPECT_EQ(got.size(), c.forwarded ? 1u : 0u) << "pt " << int(c.pt) << " size " << c.size;
    if (c.forwarded && !got.empty()) {
      EXPECT_EQ(got[0].payloadSize, c.size);
    }
  }
}

TEST(Forward, ReceiversNumberIndependently) {
  Room room({1, 2, 3});
  room.routes(1, {.Channel = {2, 3}});
  // Receiver 3 starts elsewhere and later than 2.
  auto sink3 = std::make_shared<FakeSink>();
  // Starts just below both limits: the sequence runs 65534, 65535, 0, 1. The first packet comes
  // 500 ms after the start, which is 24000 ticks, and 0xFFFFFF00 + 24000 wraps to 23744. The null
  // counters mean that nothing is counted for this receiver.
  room.session(3).down.store(std::make_shared<Downstream>(sink3, DownExtID, nullptr, Room::t0 + 500ms, 65534, 0xFFFFFF00));
  for (int i = 0; i < 4; ++i) room.send(1, {.seq = static_cast<std::uint16_t>(10 + i)}, Room::t0 + 1s + i * 20ms);
  const auto a = room.got(2);
  const auto b = sink3->packets();
  ASSERT_EQ(a.size(), 4u);
  ASSERT_EQ(b.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(a[i].seq, 100 + i);
    EXPECT_EQ(b[i].seq, static_cast<std::uint16_t>(65534 + i));  // wraps after 65535
    // Packets 20 ms apart are 48000 * 0.02 = 960 ticks apart.
    EXPECT_EQ(a[i].ts, 5000u + 48000u + 960u * i);
    EXPECT_EQ(b[i].ts, static_cast<std::uint32_t>(0xFFFFFF00u + 24000u + 960u * i));  // wraps modulo 2^32
  }
}

// A sender resolves its targets once and keeps them: every later change of
// routes, downstreams, deaf flags and the session table must still reach the
// very next packet.
TEST(Forward, ChangesAfterTheFirstPacketTakeEffectAtOnce) {
  Room room({1, 2, 3, 4});
  room.routes(1, {.Channel = {2, 3}});
  // Totals since the start for receivers 2, 3 and 4, so an entry that does not grow means the last
  // packet did not reach that receiver.
  const auto heard = [&] {
    std::vector<std::size_t> n;
    for (SessionID id : {2, 3, 4}) n.push_back(room.got(id).size());
    return n;
  };
  using Heard = std::vector<std::size_t>;
  room.send(1, {});
  EXPECT_EQ(heard(), (Heard{1, 1, 0}));
  room.routes(1, {.Channel = {3, 4}});
  room.send(1, {});
  EXPECT_EQ(heard(), (Heard{1, 2, 1}));
  auto sink4 = std::make_shared<FakeSink>();
  // Replaces the downstream while the sender holds the old one resolved. room.got(4) goes on
  // reading the old sink, so its count must stay at 1 and the next packet must turn up in sink4.
  room.session(4).down.store(std::make_shared<Downstream>(sink4, DownExtID, nullptr, Room::t0, 1, 0));
  room.session(3).deaf = true;
  room.send(1, {});
  EXPECT_EQ(heard(), (Heard{1, 2, 1}));
  EXPECT_EQ(sink4->packets().size(), 1u);
  room.session(3).deaf = false;
  room.leave(4);
  room.send(1, {});
  // Receiver 3 hears again once it is no longer deaf. The routes still name 4, but it has left the
  // table, so neither of its sinks gains a packet.
  EXPECT_EQ(heard(), (Heard{1, 3, 1}));
  EXPECT_EQ(sink4->packets().size(), 1u);
  room.routes(1, {.Channel = {2, 3}, .Blocked = true});
  room.send(1, {});
  EXPECT_EQ(heard(), (Heard{1, 3, 1}));
}

TEST(Forward, OperatorCountersByKindAndCause) {
  metrics::Registry reg;
  // Three packets pass the token bucket at one instant; the fourth is refused.
  Room room({1, 2, 3}, UpstreamLimit{1, 3, 0, 0});
  // Set before the first send, when the sender is made. The downstreams already exist with null
  // media, so the two outgoing copies counted below come from the sender's side.
  room.media = std::make_shared<MediaMetrics>(&reg);
  room.routes(1, {.Channel = {2, 3}});
  // The wrong type and the oversized payload are refused ahead of the limiter and take no token.
  // The three tokens go to this packet, the whisper to list 9 and the first blocked packet, so the
  // last one is over the limit. The whisper counts as received and also as malformed.
  room.send(1, {.meta = meta(2)});                           // forwarded to two
  room.send(1, {.pt = 96});                                  // wrong payload type
  room.send(1, {.payload = MaxOpusPayload + 1});             // too large
  room.send(1, {.meta = meta(proto::MetaWhisper, 9)});      // no such whisper list
  room.routes(1, {.Channel = {2, 3}, .Blocked = true});
  room.send(1, {.meta = meta(2)});                           // blocked: no route
  room.send(1, {.meta = meta(2)});                           // over the limit
  ASSERT_EQ(room.got(2).size(), 1u);

  auto parsed = metrics::test::ParseExposition(reg.render());
  const bool readable = std::holds_alternative<std::map<std::string, double>>(parsed);
  ASSERT_TRUE(readable) << std::get<std::string>(parsed);
  const auto& m = std::get<std::map<std::string, double>>(parsed);
  // A missing series gives -1, so an expected 0 also proves that the series is exported.
  const auto at = [&](const std::string& series) { return m.count(series) ? m.at(series) : -1; };
  // Past the limiter: three packets of 12 header + 8 extension + 20 payload bytes.
  EXPECT_EQ(at("vorlane_media_packets_total{kind=\"voice\",direction=\"in\"}"), 3);
  // The extension block is a 4-byte header, one element byte and 2 data bytes, padded from 7 to 8;
  // 12 + 8 + 20 = 40.
  EXPECT_EQ(at("vorlane_media_bytes_total{kind=\"voice\",direction=\"in\"}"), 3 * 40);
  // Two copies of 12 header + 16 extension + 20 payload bytes.
  EXPECT_EQ(at("vorlane_media_packets_total{kind=\"voice\",direction=\"out\"}"), 2);
  // Going out, the block is 4 + 1 + 11 = 16 bytes and needs no padding; 12 + 16 + 20 = 48.
  EXPECT_EQ(at("vorlane_media_bytes_total{kind=\"voice\",direction=\"out\"}"), 2 * 48);
  EXPECT_EQ(at("vorlane_media_dropped_packets_total{kind=\"voice\",cause=\"malformed\"}"), 3);
  EXPECT_EQ(at("vorlane_media_dropped_packets_total{kind=\"voice\",cause=\"no_route\"}"), 1);
  EXPECT_EQ(at("vorlane_media_dropped_packets_total{kind=\"voice\",cause=\"rate_limit\"}"), 1);
  EXPECT_EQ(at("vorlane_media_packets_total{kind=\"video\",direction=\"in\"}"), 0);
}

TEST(Forward, OneReceiverHearingTwoSpeakersGetsOneGaplessSequence) {
  Room room({1, 2, 3});
  room.routes(1, {.Channel = {3}});
  room.routes(2, {.Channel = {3}});
  for (int i = 0; i < 10; ++i) {
    // Speaker 2 sends packets 0, 3, 6 and 9 and speaker 1 the rest, so the receiver's numbering
    // has to run on across changes of speaker.
    room.send(i % 3 == 0 ? 2 : 1, {.seq = static_cast<std::uint16_t>(500 + i)}, Room::t0 + 1s + i * 10ms);
  }
  const auto got = room.got(3);
  ASSERT_EQ(got.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(got[i].seq, 100 + i);
    EXPECT_EQ(got[i].ext[4], i % 3 == 0 ? 2 : 1);
    // The speaker's own sequence number travels in the extension.
    EXPECT_EQ((got[i].ext[5] << 8) | got[i].ext[6], 500 + i);
  }
}

TEST(Forward, CountersOfSenderAndReceiver) {
  Room room({1, 2});
  room.routes(1, {.Channel = {2}});
  room.send(1, {.meta = meta(0), .payload = 50});
  const auto up = room.counters(1);
  const auto down = room.counters(2);
  EXPECT_EQ(up->packetsUp.load(), 1u);
  EXPECT_EQ(up->bytesUp.load(), 12u + 8u + 50u);  // header, extension block of one 2-byte element, payload
  // The arrival time passed to Forward, 101 s on the steady clock, in nanoseconds.
  EXPECT_EQ(up->lastAudio.load(), std::chrono::nanoseconds((Room::t0 + 1s).time_since_epoch()).count());
  EXPECT_EQ(down->packetsDown.load(), 1u);
  EXPECT_EQ(down->bytesDown.load(), 12u + 16u + 50u);  // header, 11-byte extension padded, payload
}

TEST(Forward, FailedSendIsNotCounted) {
  auto sink = std::make_shared<FakeSink>();
  sink->accept = false;
  auto counters = std::make_shared<PeerCounters>();
  Downstream d(sink, DownExtID, counters, Room::t0, 1, 1);
  std::array<std::uint8_t, 10> payload{};
  d.Write(payload, false, 0, 1, 1, 1, Room::t0);
  // The sink was reached and refused the packet, so the zeros below are due to the failed send and
  // not to a write that never happened.
  EXPECT_EQ(sink->packets().size(), 1u);
  EXPECT_EQ(counters->packetsDown.load(), 0u);
  EXPECT_EQ(counters->bytesDown.load(), 0u);
}

TEST(Limiter, BurstAtOneInstantThenRefill) {
  log::Capture log;
  Room room({1, 2}, {}, log.logger());
  room.routes(1, {.Channel = {2}});
  const auto at = Room::t0 + 10s;
  // The default limit allows a burst of 200 packets, so 50 of the 250 are refused. It refills 200
  // a second, which gives 0.1 * 200 = 20 tokens for the second round.
  for (int i = 0; i < 250; ++i) room.send(1, {.seq = static_cast<std::uint16_t>(i), .payload = 20}, at);
  EXPECT_EQ(room.got(2).size(), 200u);
  EXPECT_EQ(room.sender(1).limiter().droppedPackets(), 50u);
  EXPECT_EQ(log.count("sfu: sender exceeds the upstream rate limit, dropping packets"), 1);
  EXPECT_EQ(log.count("dropped=1"), 1);  // the first refusal warns, with the total so far
  // A tenth of a second later 20 more tokens are there.
  for (int i = 0; i < 30; ++i) room.send(1, {.payload = 20}, at + 100ms);
  EXPECT_EQ(room.got(2).size(), 220u);
}

TEST(Limiter, WarningCadence) {
  // One token, refilled once a second, with the byte bucket off: after the packet below each step
  // depends on the time alone.
  UpLimiter lim({.PacketsPerSec = 1, .PacketBurst = 1, .BytesPerSec = 0, .ByteBurst = 0});
  const auto t = Room::t0;
  EXPECT_TRUE(lim.allow(10, t).allowed);
  struct Step {
    Clock::duration at;
    bool allowed;
    bool warn;
  };
  // Refusals at one instant warn once; the next warning waits a minute.
  const std::vector<Step> steps = {
      {0s, false, true}, {0s, false, false}, {500ms, false, false}, {1s, true, false},
      {1s, false, false}, {60s, true, false}, {60s, false, true}, {61s, true, false},
  };
  // The refusal at 500 ms leaves the half token in place, so a whole one is there at 1 s. At 60 s
  // the bucket holds one token, not 59, so the second packet is refused, and it warns because the
  // last warning was at 0 s. The five refusals are at 0, 0, 0.5, 1 and 60 s.
  for (const auto& s : steps) {
    const auto v = lim.allow(10, t + s.at);
    EXPECT_EQ(v.allowed, s.allowed) << std::chrono::duration<double>(s.at).count();
    EXPECT_EQ(v.warn, s.warn) << std::chrono::duration<double>(s.at).count();
  }
  EXPECT_EQ(lim.droppedPackets(), 5u);
}

TEST(Limiter, ByteBucket) {
  struct Case {
    const char* name;
    UpstreamLimit lim;
    std::size_t size;
    int allowed;  // of 10 packets at one instant
  };
  // The limits are packet rate, packet burst, byte rate and byte burst. With 1000 bytes, three
  // packets of 300 pass and the remaining 100 do not cover a fourth. A byte rate of 0 turns off
  // only the byte bucket, but a packet rate of 0 turns off the whole limiter, even with a byte
  // burst of 1.
  const std::vector<Case> cases = {
      {"bytes run out first", {100, 100, 1000, 1000}, 300, 3},
      {"byte bucket off", {100, 100, 0, 0}, 300, 10},
      {"limiter off", {0, 0, 1, 1}, 300, 10},
      {"packet bucket runs out first", {100, 4, 100000, 100000}, 300, 4},
  };
  for (const auto& c : cases) {
    UpLimiter lim(c.lim);
    int n = 0;
    for (int i = 0; i < 10; ++i) n += lim.allow(c.size, Room::t0).allowed ? 1 : 0;
    EXPECT_EQ(n, c.allowed) << c.name;
  }
}

TEST(Limiter, ClockGoingBackDoesNotRefill) {
  UpLimiter lim({.PacketsPerSec = 10, .PacketBurst = 1, .BytesPerSec = 0, .ByteBurst = 0});
  EXPECT_TRUE(lim.allow(1, Room::t0 + 1s).allowed);
  EXPECT_FALSE(lim.allow(1, Room::t0).allowed);
  // Were the limiter's last time moved back to t0 by the call before, this one would see a second
  // gone by and be allowed. The next token comes 100 ms after the first packet, at 10 a second.
  EXPECT_FALSE(lim.allow(1, Room::t0 + 1s).allowed);
  EXPECT_TRUE(lim.allow(1, Room::t0 + 1100ms).allowed);
}

TEST(Routes, CleanedListsAreSortedUniqueWithoutSelf) {
  Routes in;
  // The sender 4 is in all three lists given here: it stays in the channel's, and is taken out of
  // the whisper lists, which leaves list 7 empty.
  in.Channel = {9, 3, 5, 3, 4};
  in.Whisper[2] = {4, 4, 1};
  in.Whisper[7] = {4};
  in.Echo = true;
  const auto out = cleanRoutes(4, in);
  // The channel's list is sorted when made and shared as it is, sender included.
  EXPECT_EQ(std::vector<SessionID>(out.Channel.begin(), out.Channel.end()),
            (std::vector<SessionID>{3, 4, 5, 9}));
  EXPECT_TRUE(out.Channel.sameAs(in.Channel));
  EXPECT_EQ(out.Whisper[2], (std::vector<SessionID>{1}));
  EXPECT_TRUE(out.Whisper[7].empty());
  EXPECT_TRUE(out.Echo);
  EXPECT_FALSE(out.Blocked);
}

TEST(Queue, TcpReceiverQueuesAtMost64AndDoesNotSlowOthers) {
  boost::asio::io_context io;  // not run yet: the queued receiver "stopped reading"
  metrics::Registry reg;
  Room room({1, 3});
  room.media = std::make_shared<MediaMetrics>(&reg);
  // Added after media is set, because a downstream keeps the metrics it was made with and this
  // one's queue has to count what it sends and drops.
  room.add(2);
  room.routes(1, {.Channel = {2, 3}});
  auto slow = room.session(2).down.load();
  ASSERT_TRUE(slow->StartQueue(io.get_executor()));
  EXPECT_FALSE(slow->StartQueue(io.get_executor()));  // once
  EXPECT_TRUE(slow->queued());
  // All at one instant, yet within the default burst of 200, so the limiter refuses none and the
  // losses below come from the queue alone.
  for (int i = 0; i < 100; ++i) room.send(1, {.seq = static_cast<std::uint16_t>(i)});
  EXPECT_EQ(room.got(3).size(), 100u);  // the direct receiver got everything at once
  EXPECT_TRUE(room.got(2).empty());
  // Runs the queue's task on this thread and returns when no work is left. The wire buffers of the
  // sends are gone by now, so the packets must come from the queue's own copies.
  io.run();
  const auto got = room.got(2);
  ASSERT_EQ(got.size(), Downstream::QueueCapacity);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].seq, 100 + i);  // numbered before queueing, in order
    // The speaker's numbers 0 to 63 show that a full queue refuses the newest packets and keeps
    // those already waiting.
    EXPECT_EQ((got[i].ext[5] << 8) | got[i].ext[6], static_cast<int>(i));
    EXPECT_EQ(got[i].payloadSize, 20u);
  }
  // A queued packet is counted when it is sent, not when it is queued, so the 36 dropped ones do
  // not appear here.
  EXPECT_EQ(room.counters(2)->packetsDown.load(), Downstream::QueueCapacity);

  // The operators' page: the direct copies and what the queue sent are out, what
  // did not fit in it is dropped as queue_full.
  const auto parsed = metrics::test::ParseExposition(reg.render());
  const auto* m = std::get_if<std::map<std::string, double>>(&parsed);
  ASSERT_NE(m, nullptr) << std::get<std::string>(parsed);
  EXPECT_EQ(m->at("vorlane_media_packets_total{kind=\"voice\",direction=\"out\"}"),
            100 + Downstream::QueueCapacity);
  EXPECT_EQ(m->at("vorlane_media_dropped_packets_total{kind=\"voice\",cause=\"queue_full\"}"),
            100 - Downstream::QueueCapacity);
}

TEST(Queue, StoppedQueueDropsWhatWaits) {
  boost::asio::io_context io;
  Room room({1, 2});
  room.routes(1, {.Channel = {2}});
  auto d = room.session(2).down.load();
  ASSERT_TRUE(d->StartQueue(io.get_executor()));
  room.send(1, {});
  // One packet is waiting at this point and another is written after the stop. Neither may reach
  // the sink when the executor runs, although the task may already have been posted to it.
  d->Stop();
  room.send(1, {});
  io.run();
  EXPECT_TRUE(room.got(2).empty());
}

}  // namespace
}  // namespace vorlane::sfu
