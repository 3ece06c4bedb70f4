// UDP mux throughput on loopback (127.0.0.1 only):
//   Receive: datagrams from many client tuples read by the mux's receive thread
//            (recvmmsg batches), classified and handed to the attached sink;
//            packets/s end to end, the clients' sendmmsg included.
//   Send:    RTP-sized datagrams to many attached tuples, one sendto per
//            packet (Link::Send) against one sendmmsg per batch (UdpMux::Batch).
// Items/s is packets per second.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "vorlane/rtc/stun.hpp"
#include "vorlane/rtc/udp_mux.hpp"

namespace {

using namespace vorlane::rtc;
using boost::asio::ip::make_address;

constexpr size_t kPacket = 112;  // an Opus voice frame with RTP header and SRTP tag
constexpr int kTuples = 32;

class CountingSink : public PacketSink, public std::enable_shared_from_this<CountingSink> {
 public:
  void OnPacket(Link&, PacketKind, std::span<uint8_t> p) override {
    bytes_.fetch_add(p.size(), std::memory_order_relaxed);
    packets_.fetch_add(1, std::memory_order_release);
  }
  void OnNewPath(const std::shared_ptr<Link>& link, std::span<uint8_t>) override {
    if (link->Attach(shared_from_this())) {
      std::lock_guard lock(mu_);
      links_.push_back(link);
    }
  }
  uint64_t packets() const { return packets_.load(std::memory_order_acquire); }
  std::vector<std::shared_ptr<Link>> links() {
    std::lock_guard lock(mu_);
    return links_;
  }

 private:
  std::atomic<uint64_t> packets_{0}, bytes_{0};
  std::mutex mu_;
  std::vector<std::shared_ptr<Link>> links_;
};

struct Client {
  int fd = -1;
  sockaddr_in to{};
};

// A mux on 127.0.0.1 with kTuples client sockets attached to one sink.
struct Setup {
  std::unique_ptr<UdpMux> mux;
  std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();
  std::vector<Client> clients;

  Setup() {
    std::vector<UdpSocket> sockets;
    sockets.push_back(UdpSocket::Bind({make_address("127.0.0.1"), 0}).value());
    const uint16_t port = sockets[0].local().port;
    mux = std::make_unique<UdpMux>(std::move(sockets));
    (void)mux->Register("bench", sink);
    for (int i = 0; i < kTuples; ++i) {
      auto s = UdpSocket::Bind({make_address("127.0.0.1"), 0}).value();
      Client c;
      c.fd = s.release();
      c.to.sin_family = AF_INET;
      c.to.sin_port = htons(port);
      c.to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      stun::Builder b(stun::Class::kRequest, stun::kBindingMethod, stun::NewTransactionId());
      b.AddUsername("bench:client").AddFingerprint();
      ::sendto(c.fd, b.bytes().data(), b.bytes().size(), 0, reinterpret_cast<sockaddr*>(&c.to), sizeof(c.to));
      clients.push_back(c);
    }
    while (sink->links().size() < clients.size()) std::this_thread::yield();
  }
  ~Setup() {
    for (auto& c : clients) ::close(c.fd);
    mux->Close();
  }
};

void Receive(benchmark::State& state) {
  Setup setup;
  constexpr int kBurst = 32;  // per client and iteration, below what the socket buffers hold
  std::vector<uint8_t> packet(kPacket, 0);
  packet[0] = 0x80;
  packet[1] = 111;
  std::vector<mmsghdr> msgs(kBurst);
  std::vector<iovec> iov(kBurst);
  uint64_t expected = setup.sink->packets();
  for (auto _ : state) {
    for (auto& c : setup.clients) {
      for (int i = 0; i < kBurst; ++i) {
        iov[i] = {packet.data(), packet.size()};
        msgs[i].msg_hdr = {};
        msgs[i].msg_hdr.msg_name = &c.to;
        msgs[i].msg_hdr.msg_namelen = sizeof(c.to);
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      ::sendmmsg(c.fd, msgs.data(), kBurst, 0);
      expected += kBurst;
    }
    // Wait until the receive thread has delivered them all (loopback does not
    // lose datagrams while the buffers have room).
    while (setup.sink->packets() < expected) std::this_thread::yield();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kTuples * kBurst);
  state.counters["dropped"] = static_cast<double>(setup.mux->stats().dropped_unknown);
}
BENCHMARK(Receive)->UseRealTime();

void Send(benchmark::State& state) {
  Setup setup;
  const bool batched = state.range(0) != 0;
  state.SetLabel(batched ? "sendmmsg batches of 32" : "one sendto per packet");
  auto links = setup.sink->links();
  std::vector<uint8_t> packet(kPacket, 0x80);
  UdpMux::Batch batch(32);
  uint64_t rounds = 0;
  for (auto _ : state) {
    for (auto& link : links) {
      if (batched) {
        batch.Add(*link, packet);
      } else {
        link->Send(packet);
      }
    }
    if (batched) batch.Flush();
    // Drain the clients now and then so that their buffers do not fill.
    if (++rounds % 64 == 0) {
      uint8_t buf[2048];
      for (auto& c : setup.clients) {
        while (::recv(c.fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
        }
      }
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(links.size()));
}
BENCHMARK(Send)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
