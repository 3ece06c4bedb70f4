#include "vorlane/rtc/udp_mux.hpp"

#include <gtest/gtest.h>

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
    EXPECT_EQ(ClassifyPacket(c.bytes), c.want) << (c.bytes.empty() ? -1 : int{c.bytes[0]});
  }
}

TEST(TargetUfrag, ReadsTheLocalPartOfUsername) {
  EXPECT_EQ(TargetUfrag(BindingRequest("abcd:wxyz", "pw")), "abcd");
  EXPECT_EQ(TargetUfrag(BindingRequest("nocolon", "pw")), "nocolon");
  stun::Builder ind(stun::Class::kIndication, stun::kBindingMethod, stun::NewTransactionId());
  ind.AddUsername("abcd:wxyz").AddFingerprint();
  EXPECT_EQ(TargetUfrag(ind.bytes()), "") << "only requests are routed by ufrag";
  EXPECT_EQ(TargetUfrag(kDtlsRecord), "");
}

class UdpMuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<UdpSocket> sockets;
    sockets.push_back(UdpSocket::Bind({make_address("127.0.0.1"), 0}).value());
    port_ = sockets[0].local().port;
    auto v6 = UdpSocket::Bind({make_address("::1"), port_});
    if (v6) sockets.push_back(std::move(*v6));
    mux_ = std::make_unique<UdpMux>(std::move(sockets), options_);
  }

  Endpoint v4() const { return {make_address("127.0.0.1"), port_}; }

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
  EXPECT_NE(taken.error().text().find("udp bind 127.0.0.1:"), std::string::npos) << taken.error().text();
}

TEST_F(UdpMuxTest, UnknownTuplesReachOnlyRegisteredUfrags) {
  auto sink = std::make_shared<RecordingSink>(/*attach=*/false);
  ASSERT_TRUE(mux_->Register("ufragA", sink).has_value());
  EXPECT_FALSE(mux_->Register("ufragA", sink).has_value()) << "a ufrag belongs to one sink";

  UdpClient client;
  client.SendTo(v4(), kDtlsRecord);                        // not STUN: dropped
  client.SendTo(v4(), kRtpPacket);                         // not STUN: dropped
  client.SendTo(v4(), BindingRequest("other:x", "pw"));    // unregistered ufrag: dropped
  client.SendTo(v4(), BindingRequest("ufragA:x", "pw"));   // offered to the sink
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
  EXPECT_EQ(mux_->stats().dropped_unknown, 4u);

  mux_->Unregister("ufragA");
  client.SendTo(v4(), BindingRequest("ufragA:x", "pw"));
  client.SendTo(v4(), kDtlsRecord);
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
  for (size_t i = 1; i < ev.size(); ++i) EXPECT_EQ(ev[i].raw, path->link.get());

  ASSERT_TRUE(path->link->Send(kRtpPacket));
  EXPECT_EQ(client.Receive(), kRtpPacket);

  // A second client is a different tuple: not attached.
  UdpClient other;
  other.SendTo(v4(), kRtpPacket);
  client.SendTo(v4(), kRtpPacket);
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
  client.SendTo(v4(), BindingRequest("gen2:x", "pw"));
  auto new_path = new_owner->Wait(1);
  ASSERT_TRUE(new_path && new_path->attached);
  EXPECT_TRUE(old_path->link->closed());
  EXPECT_FALSE(old_path->link->Send(kRtpPacket)) << "the superseded link no longer sends";

  client.SendTo(v4(), kRtpPacket);
  ASSERT_TRUE(new_owner->Wait(2).has_value());
  EXPECT_EQ(new_owner->events()[1].raw, new_path->link.get());
  EXPECT_EQ(old_owner->count(), 3u);

  // Closing the superseded link does not disturb the new owner's tuple.
  old_path->link->Close();
  client.SendTo(v4(), kRtpPacket);
  ASSERT_TRUE(new_owner->Wait(3).has_value());
}

TEST(UdpMuxTakeover, AQuietTupleMovesToAnotherRegisteredUfrag) {
  auto socket = UdpSocket::Bind({make_address("127.0.0.1"), 0}).value();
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
    auto ev = sink->Wait(static_cast<size_t>(i) + 1);
    ASSERT_TRUE(ev && ev->attached);
    links.push_back(ev->link);
  }
  std::vector<std::vector<uint8_t>> payloads;
  for (int i = 0; i < 5; ++i) payloads.push_back({0x80, 111, 0, static_cast<uint8_t>(i), 1, 2, 3, 4, 5, 6, 7, 8});

  UdpMux::Batch batch(3);  // smaller than the number of packets: Add flushes on its own
  for (int i = 0; i < 5; ++i) batch.Add(*links[i], payloads[i]);
  EXPECT_EQ(batch.Flush(), 2u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(clients[i]->Receive(), payloads[i]) << i;
  EXPECT_EQ(batch.Flush(), 0u);

  links[0]->Close();
  batch.Add(*links[0], payloads[0]);
  batch.Add(*links[1], payloads[1]);
  EXPECT_EQ(batch.Flush(), 1u) << "closed links are skipped";
  EXPECT_EQ(clients[1]->Receive(), payloads[1]);
}

TEST_F(UdpMuxTest, OversizeDatagramsAreDropped) {
  options_.max_datagram = 200;
  mux_.reset();
  SetUp();
  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE(mux_->Register("ufragA", sink).has_value());
  UdpClient client;
  client.SendTo(v4(), BindingRequest("ufragA:x", "pw"));
  ASSERT_TRUE(sink->Wait(1).has_value());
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
  mux_->Close();
  EXPECT_TRUE(path->link->closed());
  EXPECT_FALSE(path->link->Send(kRtpPacket));
  EXPECT_FALSE(mux_->Register("ufragB", sink).has_value());
  mux_.reset();
  // The port is free again once the mux and its links are gone.
  path.reset();
  sink.reset();
  EXPECT_TRUE(UdpSocket::Bind(v4()).has_value());
}

}  // namespace
}  // namespace vorlane::rtc
