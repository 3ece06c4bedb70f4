/*
 * Checks how datagrams arriving on shared UDP ports are classified and routed to sinks, mostly by
 * sending real packets over loopback. A STUN binding request offers an unknown address pair to the
 * sink registered under its ufrag. If the sink attaches the offered link, later packets from that
 * pair reach the sink through the same link until the link is closed or the tuple moves. Delivery
 * happens asynchronously, so the tests wait on a sink or a client socket before they check
 * results. Where something must not arrive, they usually send a later packet that must arrive and
 * wait for that one, which relies on datagrams from one client being handled in send order.
 */
#include "vorlane/rtc/udp_mux.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "test_util.hpp"

namespace vorlane::rtc {
namespace {

using namespace vorlane::rtc::testing;
using boost::asio::ip::make_address;

TEST(ClassifyPacket, FollowsRfc7983Ranges) {
  struct Case {
    std::vector<uint8_t> bytes;
    PacketKind want;
  };
  // The first byte is tested on both sides of each boundary: 3/4, 19/20, 63/64, 127/128 and
  // 191/192. Within 128 to 191 the second byte separates RTCP from RTP: 0xC8 to 0xDF must be RTCP,
  // while the neighbours 0xBF and 0xE0 must stay RTP. A lone 0x80 has no second byte and still
  // counts as RTP.
  const Case cases[] = {
      {{}, PacketKind::kOther},
      {{0}, PacketKind::kStun},
      {{3}, PacketKind::kStun},
      {{4}, PacketKind::kOther},
      {{16}, PacketKind::kOther},  // ZRTP
      {{19}, PacketKind::kOther},
      {{20}, PacketKind::kDtls},
      {{63}, PacketKind::kDtls},
      {{64}, PacketKind::kOther},  // TURN channel
      {{127}, PacketKind::kOther},
      {{0x80}, PacketKind::kRtp},
      {{0x80, 111}, PacketKind::kRtp},
      {{0x80, 0xE0}, PacketKind::kRtp},   // marker bit set, payload type 96
      {{0x80, 0xBF}, PacketKind::kRtp},   // marker bit set, payload type 63
      {{0x80, 0xC8}, PacketKind::kRtcp},  // SR
      {{0x81, 0xC9}, PacketKind::kRtcp},  // RR
      {{0x8F, 0xCE}, PacketKind::kRtcp},  // PSFB
      {{0x80, 0xDF}, PacketKind::kRtcp},
      {{191, 0}, PacketKind::kRtp},
      {{192, 0}, PacketKind::kOther},
      {{255}, PacketKind::kOther},
  };
  for (const auto& c : cases) {
    // The cast to int makes a failure print the first byte as a number rather than a character.
    // The empty case prints -1 because it has no byte to index.
    EXPECT_EQ(ClassifyPacket(c.bytes), c.want) << (c.bytes.empty() ? -1 : int{c.bytes[0]});
  }
}

TEST(TargetUfrag, ReadsTheLocalPartOfUsername) {
  EXPECT_EQ(TargetUfrag(BindingRequest("abcd:wxyz", "pw")), "abcd");
  EXPECT_EQ(TargetUfrag(BindingRequest("nocolon", "pw")), "nocolon");
  // Carries the same username as the first case, so the empty result must come from the message
  // class and not from a missing attribute.
  stun::Builder ind(stun::Class::kIndication, stun::kBindingMethod, stun::NewTransactionId());
  ind.AddUsername("abcd:wxyz").AddFingerprint();
  EXPECT_EQ(TargetUfrag(ind.bytes()), "") << "only requests are routed by ufrag";
  EXPECT_EQ(TargetUfrag(kDtlsRecord), "");
}

class UdpMuxTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, which the IPv6 socket then has to share. The IPv4
  // socket goes in first, and tests rely on it being the mux's first local address.
  void SetUp() override {
    std::vector<UdpSocket> sockets;
    sockets.push_back(UdpSocket::Bind({make_address("127.0.0.1"), 0}).value());
    port_ = sockets[0].local().port;
    // This bind may fail, for instance on a host without IPv6 loopback. The mux then runs on IPv4
    // alone, and the test that needs both sockets skips itself.
    auto v6 = UdpSocket::Bind({make_address("::1"), port_});
    if (v6) sockets.push_back(std::move(*v6));
    mux_ = std::make_unique<UdpMux>(std::move(sockets), options_);
  }

  Endpoint v4() const { return {make_address("127.0.0.1"), port_}; }

  // Read only when SetUp builds the mux, so a test that changes a field has to rebuild the mux
  // afterwards.
  UdpMuxOptions options_;
  uint16_t port_ = 0;
  std::unique_ptr<UdpMux> mux_;
};

TEST_F(UdpMuxTest, BindsEverySocketOnOnePort) {
  auto addrs = mux_->LocalAddresses();
  ASSERT_GE(addrs.size(), 1u);
  for (const auto& a : addrs) EXPECT_EQ(a.port, port_);
  EXPECT_EQ(addrs[0].address, make_address("127.0.0.1"));

  auto taken = UdpSocket::Bind(v4());
  ASSERT_FALSE(taken.has_value());
  // Matches only up to the colon because the port differs from run to run.
  EXPECT_NE(taken.error().text().find("udp bind 127.0.0.1:"), std::string::npos) << taken.error().text();
}

TEST_F(UdpMuxTest, UnknownTuplesReachOnlyRegisteredUfrags) {
  // This sink is told of new paths but leaves them unattached, so the tuple stays unknown after
  // each offer.
  auto sink = std::make_shared<RecordingSink>(/*attach=*/false);
  ASSERT_TRUE(mux_->Register("ufragA", sink).has_value());
  EXPECT_FALSE(mux_->Register("ufragA", sink).has_value()) << "a ufrag belongs to one sink";

  UdpClient client;
  client.SendTo(v4(), kDtlsRecord);                        // not STUN: dropped
  client.SendTo(v4(), kRtpPacket);                         // not STUN: dropped
  client.SendTo(v4(), BindingRequest("other:x", "pw"));    // unregistered ufrag: dropped
  client.SendTo(v4(), BindingRequest("ufragA:x", "pw"));   // offered to the sink
  // The three unroutable datagrams were sent first, so a wrongly delivered one would show up here
  // as the first event.
  auto first = sink->Wait(1);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->new_path);
  EXPECT_EQ(first->link->remote(), client.local());
  EXPECT_EQ(first->link->local(), v4());
  EXPECT_EQ(first->link->transport(), Transport::kUdp);

  // The sink did not attach the tuple: media from it is still dropped, the next request offered again.
  client.SendTo(v4(), kDtlsRecord);
  client.SendTo(v4(), BindingRequest("ufragA:x", "pw"));
  ASSERT_TRUE(sink->Wait(2).has_value());
  EXPECT_TRUE(sink->events()[1].new_path);
  // Three drops before the first offer plus the DTLS record sent after it. Waiting for the second
  // offer first ensures that record has already been counted.
  EXPECT_EQ(mux_->stats().dropped_unknown, 4u);

  mux_->Unregister("ufragA");
  client.SendTo(v4(), BindingRequest("ufragA:x", "pw"));
  client.SendTo(v4(), kDtlsRecord);
  // The marker request is sent last, so once it arrives the two packets before it have been
  // handled. That lets the count below prove an absence without sleeping.
  auto marker = std::make_shared<RecordingSink>();
  ASSERT_TRUE(mux_->Register("marker", marker).has_value());
  client.SendTo(v4(), BindingRequest("marker:x", "pw"));
  ASSERT_TRUE(marker->Wait(1).has_value());
  EXPECT_EQ(sink->count(), 2u) << "nothing reaches an unregistered sink";
}

TEST_F(UdpMuxTest, AttachedTupleGetsClassifiedPacketsAndReplies) {
  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE(mux_->Register("ufragA", sink).has_value());
  UdpClient client;
  client.SendTo(v4(), BindingRequest("ufragA:x", "pw"));
  auto path = sink->Wait(1);
  ASSERT_TRUE(path && path->attached);

  client.SendTo(v4(), kDtlsRecord);
  client.SendTo(v4(), kRtpPacket);
  // The second byte, 0xC9, is what makes this RTCP; the first byte is the same 0x80 that RTP uses.
  const std::vector<uint8_t> rtcp = {0x80, 0xC9, 0, 1, 0, 0, 0, 1};
  client.SendTo(v4(), rtcp);
  client.SendTo(v4(), BindingRequest("ufragA:x", "pw"));
  ASSERT_TRUE(sink->Wait(5).has_value());
  auto ev = sink->events();
  EXPECT_EQ(ev[1].kind, PacketKind::kDtls);
  EXPECT_EQ(ev[1].data, kDtlsRecord);
  EXPECT_EQ(ev[2].kind, PacketKind::kRtp);
  EXPECT_EQ(ev[3].kind, PacketKind::kRtcp);
  EXPECT_EQ(ev[4].kind, PacketKind::kStun);
  EXPECT_FALSE(ev[4].new_path) << "a request on an attached tuple is an ordinary packet";
  // Starts at 1 because event 0 is the new-path offer. Comparing pointers shows that packets are
  // delivered on the very link that was attached, not on an equal copy.
  for (size_t i = 1; i < ev.size(); ++i) EXPECT_EQ(ev[i].raw, path->link.get());

  ASSERT_TRUE(path->link->Send(kRtpPacket));
  EXPECT_EQ(client.Receive(), kRtpPacket);

  // A second client is a different tuple: not attached.
  UdpClient other;
  other.SendTo(v4(), kRtpPacket);
  client.SendTo(v4(), kRtpPacket);
  // The stranger's packet went out before this one, so when event six arrives the drop has been
  // counted. Had the stranger's packet been delivered, it would have taken this place and carried
  // the wrong link.
  ASSERT_TRUE(sink->Wait(6).has_value());
  EXPECT_EQ(sink->events()[5].raw, path->link.get());
  EXPECT_EQ(mux_->stats().dropped_unknown, 1u);
}

TEST_F(UdpMuxTest, EachSocketKeepsItsOwnTuples) {
  if (mux_->LocalAddresses().size() < 2) GTEST_SKIP() << "no IPv6 loopback";
  const Endpoint v6{make_address("::1"), port_};
  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE(mux_->Register("ufragA", sink).has_value());
  UdpClient c4;
  UdpClient c6("::1");
  // The IPv4 client attaches first, so the sink already owns a tuple on the same port number when
  // the IPv6 request comes in. The second event must still be a new path, bound to the IPv6
  // socket.
  c4.SendTo(v4(), BindingRequest("ufragA:x", "pw"));
  ASSERT_TRUE(sink->Wait(1).has_value());
  c6.SendTo(v6, BindingRequest("ufragA:x", "pw"));
  auto p6 = sink->Wait(2);
  ASSERT_TRUE(p6 && p6->attached);
  EXPECT_EQ(p6->link->local(), v6);
  EXPECT_EQ(p6->link->remote(), c6.local());

  c6.SendTo(v6, kRtpPacket);
  auto media = sink->Wait(3);
  ASSERT_TRUE(media.has_value());
  EXPECT_EQ(media->raw, p6->link.get());
  ASSERT_TRUE(p6->link->Send(kDtlsRecord));
  EXPECT_EQ(c6.Receive(), kDtlsRecord);
}

// Walks one client tuple through its ownership rules: requests for an unregistered ufrag, then for
// a different registered one, then the same request after the owner has unregistered. Only the
// last may move the tuple.
TEST_F(UdpMuxTest, RequestForAnotherUfragMovesTheTuple) {
  auto old_owner = std::make_shared<RecordingSink>();
  auto new_owner = std::make_shared<RecordingSink>();
  ASSERT_TRUE(mux_->Register("gen1", old_owner).has_value());
  ASSERT_TRUE(mux_->Register("gen2", new_owner).has_value());
  UdpClient client;
  client.SendTo(v4(), BindingRequest("gen1:x", "pw"));
  auto old_path = old_owner->Wait(1);
  ASSERT_TRUE(old_path && old_path->attached);

  // A request naming an unregistered ufrag stays with the current owner (which answers it).
  client.SendTo(v4(), BindingRequest("gone:x", "pw"));
  ASSERT_TRUE(old_owner->Wait(2).has_value());
  EXPECT_FALSE(old_owner->events()[1].new_path);

  // While its owner is registered and hears from the tuple, a request for
  // another ufrag is the owner's: a live tuple cannot be taken.
  client.SendTo(v4(), BindingRequest("gen2:x", "pw"));
  ASSERT_TRUE(old_owner->Wait(3).has_value());
  EXPECT_FALSE(old_owner->events()[2].new_path);
  EXPECT_EQ(new_owner->count(), 0u);

  // Once the owner is gone, the tuple moves.
  mux_->Unregister("gen1");
  // The same request the old owner received a moment ago; only the registration of gen1 has
  // changed.
  client.SendTo(v4(), BindingRequest("gen2:x", "pw"));
  auto new_path = new_owner->Wait(1);
  ASSERT_TRUE(new_path && new_path->attached);
  EXPECT_TRUE(old_path->link->closed());
  EXPECT_FALSE(old_path->link->Send(kRtpPacket)) << "the superseded link no longer sends";

  client.SendTo(v4(), kRtpPacket);
  ASSERT_TRUE(new_owner->Wait(2).has_value());
  EXPECT_EQ(new_owner->events()[1].raw, new_path->link.get());
  // The three events are the first offer and the two requests that stayed with the old owner.
  // Nothing sent after the move may add to them.
  EXPECT_EQ(old_owner->count(), 3u);

  // Closing the superseded link does not disturb the new owner's tuple.
  old_path->link->Close();
  // If closing the old link removed the tuple by address alone, this packet would be unknown and
  // the wait below would time out.
  client.SendTo(v4(), kRtpPacket);
  ASSERT_TRUE(new_owner->Wait(3).has_value());
}

// Builds its own mux instead of using the fixture because the silence period has to be set before
// construction.
TEST(UdpMuxTakeover, AQuietTupleMovesToAnotherRegisteredUfrag) {
  auto socket = UdpSocket::Bind({make_address("127.0.0.1"), 0}).value();
  // Read before the socket is moved into the vector.
  const Endpoint at = socket.local();
  std::vector<UdpSocket> sockets;
  sockets.push_back(std::move(socket));
  UdpMux mux(std::move(sockets), UdpMuxOptions{.takeover_silence = std::chrono::milliseconds(300)});
  auto old_owner = std::make_shared<RecordingSink>();
  auto new_owner = std::make_shared<RecordingSink>();
  ASSERT_TRUE(mux.Register("gen1", old_owner).has_value());
  ASSERT_TRUE(mux.Register("gen2", new_owner).has_value());
  UdpClient client;
  client.SendTo(at, BindingRequest("gen1:x", "pw"));
  auto old_path = old_owner->Wait(1);
  ASSERT_TRUE(old_path && old_path->attached);
  client.SendTo(at, BindingRequest("gen2:x", "pw"));
  ASSERT_TRUE(old_owner->Wait(2).has_value()) << "the live owner keeps its tuple";

  // 400 ms exceeds the 300 ms takeover silence by 100 ms. The sleep starts after the old owner has
  // received its last packet, so the whole of it counts as quiet time. gen1 stays registered,
  // which leaves silence as the only reason for the move.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  client.SendTo(at, BindingRequest("gen2:x", "pw"));
  auto new_path = new_owner->Wait(1);
  ASSERT_TRUE(new_path && new_path->attached) << "a tuple quiet for the takeover silence moves";
  EXPECT_TRUE(old_path->link->closed());
}

TEST_F(UdpMuxTest, ClosedLinkForgetsTheTuple) {
  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE(mux_->Register("ufragA", sink).has_value());
  UdpClient client;
  client.SendTo(v4(), BindingRequest("ufragA:x", "pw"));
  auto path = sink->Wait(1);
  ASSERT_TRUE(path && path->attached);
  path->link->Close();
  EXPECT_FALSE(path->link->Send(kRtpPacket));
  EXPECT_FALSE(path->link->Attach(sink)) << "a closed link cannot be attached again";

  client.SendTo(v4(), kRtpPacket);  // dropped: the tuple is unknown again
  client.SendTo(v4(), BindingRequest("ufragA:x", "pw"));
  auto again = sink->Wait(2);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->new_path);
  // The old link is still held by `path`, so its address cannot be reused and differing pointers
  // really mean a new object.
  EXPECT_NE(again->link.get(), path->link.get());
  EXPECT_EQ(mux_->stats().dropped_unknown, 1u);
}

TEST_F(UdpMuxTest, BatchSendsToManyLinks) {
  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE(mux_->Register("ufragA", sink).has_value());
  std::vector<std::unique_ptr<UdpClient>> clients;
  std::vector<std::shared_ptr<Link>> links;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<UdpClient>());
    clients.back()->SendTo(v4(), BindingRequest("ufragA:x", "pw"));
    // Attaching one client at a time keeps `links[i]` paired with `clients[i]`, which the payload
    // checks below depend on.
    auto ev = sink->Wait(static_cast<size_t>(i) + 1);
    ASSERT_TRUE(ev && ev->attached);
    links.push_back(ev->link);
  }
  std::vector<std::vector<uint8_t>> payloads;
  // Byte 3 carries the client's index, so a packet sent to the wrong link shows up as a mismatch.
  for (int i = 0; i < 5; ++i) payloads.push_back({0x80, 111, 0, static_cast<uint8_t>(i), 1, 2, 3, 4, 5, 6, 7, 8});

  UdpMux::Batch batch(3);  // smaller than the number of packets: Add flushes on its own
  for (int i = 0; i < 5; ++i) batch.Add(*links[i], payloads[i]);
  // Flush reports only what was still queued: of five packets, three already went out when the
  // batch of 3 filled, leaving 2.
  EXPECT_EQ(batch.Flush(), 2u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(clients[i]->Receive(), payloads[i]) << i;
  // An empty batch sends nothing, which also shows that the previous flush cleared the queue.
  EXPECT_EQ(batch.Flush(), 0u);

  links[0]->Close();
  batch.Add(*links[0], payloads[0]);
  batch.Add(*links[1], payloads[1]);
  EXPECT_EQ(batch.Flush(), 1u) << "closed links are skipped";
  EXPECT_EQ(clients[1]->Receive(), payloads[1]);
}

// Attaches every new path and forwards each packet of the first path to all
// later ones, `copies` numbered copies each, as a fan-out does.
class FanOutSink : public PacketSink, public std::enable_shared_from_this<FanOutSink> {
 public:
  explicit FanOutSink(int copies) : copies_(copies) {}

  // Links are kept in the order they attach, so the first client to attach becomes the source and
  // later ones the receivers. Attach needs a shared pointer to this sink, so the sink must itself
  // be owned by a `shared_ptr`.
  void OnNewPath(const std::shared_ptr<Link>& link, std::span<uint8_t>) override {
    std::lock_guard lock(mu_);
    if (link->Attach(shared_from_this())) links_.push_back(link);
    cv_.notify_all();
  }
  // Copies the target list under the lock and sends after releasing it. The packet must be at
  // least 4 bytes long, since byte 3 is overwritten with the copy number.
  void OnPacket(Link& link, PacketKind, std::span<uint8_t> packet) override {
    std::vector<std::shared_ptr<Link>> targets;
    {
      std::lock_guard lock(mu_);
      // Only packets from the first attached link are fanned out; those from receivers are
      // ignored.
      if (links_.empty() || links_[0].get() != &link) return;
      targets.assign(links_.begin() + 1, links_.end());
    }
    std::vector<uint8_t> copy(packet.begin(), packet.end());
    for (int i = 0; i < copies_; ++i) {
      copy[3] = static_cast<uint8_t>(i);  // the copy's number; the buffer is reused for the next one
      for (auto& t : targets) sent_ += t->Send(copy) ? 1 : 0;
    }
  }
  // Returns false if fewer than `n` links have attached when kWait runs out.
  bool WaitLinks(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return links_.size() >= n; });
  }
  int sent() const { return sent_; }

 private:
  const int copies_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Link>> links_;
  // Atomic because it is incremented without holding `mu_` and read from the test thread.
  std::atomic<int> sent_{0};
};

TEST_F(UdpMuxTest, FanOutFromTheReceiveThreadArrivesCompleteAndInOrder) {
  // 3 receivers x 50 copies: more than one deferred batch fills up.
  constexpr int kCopies = 50;
  auto sink = std::make_shared<FanOutSink>(kCopies);
  ASSERT_TRUE(mux_->Register("ufragA", sink).has_value());
  std::vector<std::unique_ptr<UdpClient>> clients;
  for (size_t i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<UdpClient>());
    clients.back()->SendTo(v4(), BindingRequest("ufragA:x", "pw"));
    // Waiting after each request makes `clients[0]` the first link, and so the source of the
    // fan-out.
    ASSERT_TRUE(sink->WaitLinks(i + 1));
  }
  clients[0]->SendTo(v4(), kRtpPacket);
  for (size_t r = 1; r < clients.size(); ++r) {
    for (int i = 0; i < kCopies; ++i) {
      auto got = clients[r]->Receive();
      ASSERT_TRUE(got.has_value()) << "receiver " << r << " copy " << i;
      auto want = kRtpPacket;
      want[3] = static_cast<uint8_t>(i);
      // Comparing with the exact copy number catches loss, reordering and a reused buffer that
      // leaked a later number into an earlier packet.
      ASSERT_EQ(*got, want) << "receiver " << r << " copy " << i;
    }
  }
  // One incoming packet becomes 150 accepted sends, 50 for each of the 3 receivers.
  EXPECT_EQ(sink->sent(), 3 * kCopies);
  EXPECT_EQ(mux_->stats().send_failed, 0u);
}

TEST_F(UdpMuxTest, DeferSendsHoldsSendsUntilTheOutermostScopeEnds) {
  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE(mux_->Register("ufragA", sink).has_value());
  UdpClient a, b;
  a.SendTo(v4(), BindingRequest("ufragA:x", "pw"));
  auto la = sink->Wait(1);
  b.SendTo(v4(), BindingRequest("ufragA:x", "pw"));
  auto lb = sink->Wait(2);
  ASSERT_TRUE(la && la->attached && lb && lb->attached);
  {
    const UdpMux::DeferSends outer;
    std::vector<uint8_t> buf = kRtpPacket;
    EXPECT_TRUE(la->link->Send(buf));
    buf[3] = 2;  // the caller's buffer may change at once
    EXPECT_TRUE(lb->link->Send(buf));
    {
      // Ending a nested scope must not release the queued sends; the receive check that follows
      // would see the packet if it did.
      const UdpMux::DeferSends inner;
    }
    EXPECT_FALSE(a.Receive(50ms).has_value()) << "held while a scope is open";
    // Closing after a send was accepted must not discard it, while a new send on the same link
    // fails even though the outer scope is still open.
    lb->link->Close();
    EXPECT_FALSE(lb->link->Send(buf)) << "a closed link refuses at once";
  }
  EXPECT_EQ(a.Receive(), kRtpPacket);
  auto second = kRtpPacket;
  second[3] = 2;
  EXPECT_EQ(b.Receive(), second) << "queued before its link closed";
}

TEST(UdpSocketGroup, SpreadsClientsOverItsSocketsAndKeepsEachOnOne) {
  // Asks for four sockets that share one address and one system-chosen port.
  auto group = UdpSocket::BindGroup({make_address("127.0.0.1"), 0}, 4);
  ASSERT_TRUE(group.has_value()) << group.error().text();
  ASSERT_EQ(group->size(), 4u);
  const Endpoint at = (*group)[0].local();
  for (const auto& s : *group) EXPECT_EQ(s.local(), at);
  EXPECT_FALSE(UdpSocket::Bind(at).has_value()) << "the group holds its port";

  // Records on which receive thread each client's packets arrive.
  struct ThreadSink : PacketSink, std::enable_shared_from_this<ThreadSink> {
    std::mutex mu;
    std::condition_variable cv;
    // Keyed by raw pointer, which stays valid because `links` holds a shared pointer to each link.
    std::map<Link*, std::set<std::thread::id>> threads;
    std::map<Link*, int> packets;
    std::vector<std::shared_ptr<Link>> links;
    void OnNewPath(const std::shared_ptr<Link>& link, std::span<uint8_t>) override {
      std::lock_guard lock(mu);
      if (!link->Attach(shared_from_this())) return;
      links.push_back(link);
      // The offering thread is recorded as well, so the later check covers the request along with
      // the media.
      threads[link.get()].insert(std::this_thread::get_id());
      cv.notify_all();
    }
    void OnPacket(Link& link, PacketKind, std::span<uint8_t>) override {
      std::lock_guard lock(mu);
      threads[&link].insert(std::this_thread::get_id());
      ++packets[&link];
      link.Send(kDtlsRecord);  // answered from the socket that holds the tuple
      cv.notify_all();
    }
  };
  UdpMux mux(std::move(*group));
  auto sink = std::make_shared<ThreadSink>();
  ASSERT_TRUE(mux.Register("ufragG", sink).has_value());

  constexpr size_t kClients = 32, kEach = 5;
  std::vector<std::unique_ptr<UdpClient>> clients;
  for (size_t i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<UdpClient>());
    clients.back()->SendTo(at, BindingRequest("ufragG:x", "pw"));
  }
  {
    std::unique_lock lock(sink->mu);
    // Media sent before a client is attached would be dropped as unknown, so wait for the full set
    // of 32 links first.
    ASSERT_TRUE(sink->cv.wait_for(lock, kWait, [&] { return sink->links.size() == kClients; }));
  }
  for (size_t k = 0; k < kEach; ++k) {
    // Sends in rounds, so packets of different clients interleave instead of arriving as one burst
    // per client.
    for (auto& c : clients) c->SendTo(at, kRtpPacket);
  }
  for (auto& c : clients) {
    // Each packet is counted before it is answered, so once a client has its five replies, its
    // entries in the sink are complete.
    for (size_t k = 0; k < kEach; ++k) EXPECT_EQ(c->Receive(), kDtlsRecord);
  }
  std::lock_guard lock(sink->mu);
  std::set<std::thread::id> used;
  for (const auto& link : sink->links) {
    EXPECT_EQ(sink->packets[link.get()], static_cast<int>(kEach)) << "every packet reached the client's own link";
    EXPECT_EQ(sink->threads[link.get()].size(), 1u) << "a client stays on one socket";
    used.insert(*sink->threads[link.get()].begin());
  }
  // Asks for two threads rather than four because the spread of clients over sockets is not fixed.
  EXPECT_GE(used.size(), 2u) << "32 clients on one socket of four";
  EXPECT_EQ(mux.stats().dropped_unknown, 0u);
}

TEST_F(UdpMuxTest, OversizeDatagramsAreDropped) {
  options_.max_datagram = 200;
  // The limit applies only to a newly built mux, so the one from the fixture is discarded. Calling
  // SetUp again binds afresh and updates `port_`, which keeps `v4()` pointing at the live mux.
  mux_.reset();
  SetUp();
  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE(mux_->Register("ufragA", sink).has_value());
  UdpClient client;
  client.SendTo(v4(), BindingRequest("ufragA:x", "pw"));
  ASSERT_TRUE(sink->Wait(1).has_value());
  // One byte over the limit of 200, and next to it exactly the limit, which must still pass. The
  // oversize one goes first, so it has been dropped by the time the other is delivered.
  std::vector<uint8_t> big(201, 0x80);
  std::vector<uint8_t> fits(200, 0x80);
  client.SendTo(v4(), big);
  client.SendTo(v4(), fits);
  auto got = sink->Wait(2);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->data.size(), 200u);
  EXPECT_EQ(mux_->stats().dropped_oversize, 1u);
}

TEST_F(UdpMuxTest, CloseStopsEverything) {
  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE(mux_->Register("ufragA", sink).has_value());
  UdpClient client;
  client.SendTo(v4(), BindingRequest("ufragA:x", "pw"));
  auto path = sink->Wait(1);
  ASSERT_TRUE(path && path->attached);

  mux_->Close();
  // A second Close must be harmless.
  mux_->Close();
  EXPECT_TRUE(path->link->closed());
  EXPECT_FALSE(path->link->Send(kRtpPacket));
  EXPECT_FALSE(mux_->Register("ufragB", sink).has_value());
  // `path` still holds a link here, so the link outlives its mux.
  mux_.reset();
  // The port is free again once the mux and its links are gone.
  path.reset();
  // Recorded events hold shared pointers to the link too, so the sink has to go before the port
  // can be expected to be free.
  sink.reset();
  EXPECT_TRUE(UdpSocket::Bind(v4()).has_value());
}

}  // namespace
}  // namespace vorlane::rtc
