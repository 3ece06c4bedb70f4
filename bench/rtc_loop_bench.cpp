// The media forwarding loop over loopback UDP (127.0.0.1 only): SRTP packets from
// N client sockets arrive at one UdpMux socket; on the mux's receive thread each
// packet is unprotected with its sender's session, copied, given the receiving
// stream's SSRC and sequence number, protected with the receiver's session and
// sent to the next client. The figure that matters is packets per second per
// core of that thread (forwarded packets over the thread's own CPU time), next
// to the same work without the network (SRTP only) and OpenSSL's raw AES-128-GCM
// open + seal of the same packet, all measured in this run.
//
//   build/<dir>/bench/rtc_loop_bench [--seconds 3] [--tuples 16] [--payload 100]
//                                    [--profile gcm|cm] [--window 256]
#include <netinet/in.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vorlane/rtc/rtp.hpp"
#include "vorlane/rtc/srtp.hpp"
#include "vorlane/rtc/stun.hpp"
#include "vorlane/rtc/udp_mux.hpp"

namespace {

using namespace vorlane::rtc;
using Clock = std::chrono::steady_clock;

constexpr size_t kHeader = 12;
constexpr size_t kSlot = 1500 + kSrtpMaxTrailer;

struct Flags {
  double seconds = 3;
  int tuples = 16;
  size_t payload = 100;
  SrtpProfile profile = SrtpProfile::kAeadAes128Gcm;
  // Packets in flight between the clients and back; the socket buffers (capped by
  // net.core.rmem_max) must hold them all, or loopback drops the excess.
  uint64_t window = 256;
};

bool parse(int argc, char** argv, Flags& f) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--seconds") {
      f.seconds = std::atof(v.c_str());
    } else if (k == "--tuples") {
      f.tuples = std::atoi(v.c_str());
    } else if (k == "--payload") {
      f.payload = static_cast<size_t>(std::atoi(v.c_str()));
    } else if (k == "--window") {
      f.window = static_cast<uint64_t>(std::atoll(v.c_str()));
    } else if (k == "--profile" && (v == "gcm" || v == "cm")) {
      f.profile = v == "gcm" ? SrtpProfile::kAeadAes128Gcm : SrtpProfile::kAes128CmHmacSha1_80;
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && f.seconds > 0 && f.tuples >= 2 && f.tuples <= 256 && f.payload >= 1 &&
         f.payload <= 1200 && f.window >= 1;
}

// Distinct keys per client: the client side is the DTLS client.
SrtpKeyingMaterial material(SrtpProfile profile, int client) {
  SrtpKeyingMaterial m;
  m.profile = profile;
  m.size = SrtpKeyingMaterialLength(profile);
  for (size_t i = 0; i < m.size; ++i) m.bytes[i] = static_cast<uint8_t>(i * 13 + 5 + client * 7);
  return m;
}

double threadSeconds(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Writes an RTP packet of the client's stream into buf; returns its size.
size_t writeRtp(std::span<uint8_t> buf, uint32_t ssrc, uint32_t seq, std::span<const uint8_t> payload) {
  RtpPacket p;
  p.payload_type = 111;
  p.sequence = static_cast<uint16_t>(seq);
  p.timestamp = seq * 960;
  p.ssrc = ssrc;
  p.payload = payload;
  return p.WriteTo(buf).value();
}

// One receiving stream of the forwarder: the receiver's session, its SSRC and
// numbering, and the path to it.
struct Downstream {
  SrtpSession* session = nullptr;
  uint32_t ssrc = 0;
  uint16_t seq = 0;
  std::shared_ptr<Link> link;
};

// Forwards one sender's packets to one receiver, as the media engine's read
// path does: unprotect, copy, renumber, protect, send.
class Forwarder final : public PacketSink {
 public:
  explicit Forwarder(SrtpSession& inbound) : inbound_(inbound) {}
  Downstream to;  // set before traffic starts

  void OnPacket(Link&, PacketKind kind, std::span<uint8_t> packet) override {
    if (kind != PacketKind::kRtp) return;
    if (cpuClock_.load(std::memory_order_relaxed) == 0) {
      clockid_t id;
      if (pthread_getcpuclockid(pthread_self(), &id) == 0) cpuClock_.store(static_cast<long>(id) + 1);
    }
    auto n = inbound_.UnprotectRtp(packet);
    if (!n || *n < kHeader) {
      failed_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    std::memcpy(out_.data(), packet.data(), *n);
    const uint16_t seq = htons(to.seq++);
    const uint32_t ssrc = htonl(to.ssrc);
    std::memcpy(out_.data() + 2, &seq, sizeof seq);
    std::memcpy(out_.data() + 8, &ssrc, sizeof ssrc);
    auto m = to.session->ProtectRtp(out_, *n);
    if (!m || !to.link->Send(std::span<const uint8_t>(out_.data(), *m))) {
      failed_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    forwarded.fetch_add(1, std::memory_order_relaxed);
  }
  void OnNewPath(const std::shared_ptr<Link>&, std::span<uint8_t>) override {}

  std::atomic<uint64_t> forwarded{0};
  uint64_t failed() const { return failed_.load(); }
  // The CPU clock of the thread that delivers this sink's packets, once known.
  static std::optional<clockid_t> cpuClock() {
    const long v = cpuClock_.load();
    if (v == 0) return std::nullopt;
    return static_cast<clockid_t>(v - 1);
  }

 private:
  SrtpSession& inbound_;
  std::array<uint8_t, kSlot> out_{};
  std::atomic<uint64_t> failed_{0};
  static inline std::atomic<long> cpuClock_{0};
};

// Accepts each client's first binding request and attaches the client's
// forwarder to that path, in the order the clients announce themselves.
class Registrar final : public PacketSink {
 public:
  explicit Registrar(std::vector<std::shared_ptr<Forwarder>> forwarders) : forwarders_(std::move(forwarders)) {}
  void OnPacket(Link&, PacketKind, std::span<uint8_t>) override {}
  void OnNewPath(const std::shared_ptr<Link>& link, std::span<uint8_t> stun) override {
    // The username "loop:<index>" says which client this is.
    const std::string_view user = usernameOf(stun);
    const auto colon = user.find(':');
    if (colon == std::string_view::npos) return;
    const int index = std::atoi(std::string(user.substr(colon + 1)).c_str());
    if (index < 0 || index >= static_cast<int>(forwarders_.size())) return;
    if (link->Attach(forwarders_[static_cast<size_t>(index)])) {
      std::lock_guard lock(mu_);
      links_.resize(forwarders_.size());
      links_[static_cast<size_t>(index)] = link;
    }
  }
  std::vector<std::shared_ptr<Link>> links() {
    std::lock_guard lock(mu_);
    return links_;
  }

 private:
  static std::string_view usernameOf(std::span<uint8_t> stun) {
    auto msg = stun::Message::Parse(stun);
    if (!msg) return {};
    auto user = msg->username();
    return user ? *user : std::string_view{};
  }
  std::vector<std::shared_ptr<Forwarder>> forwarders_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Link>> links_;
};

struct LoopResult {
  uint64_t forwarded = 0, received = 0, failed = 0, lost = 0;
  double wallSeconds = 0, serverCpuSeconds = 0, clientCpuSeconds = 0;
};

LoopResult runLoop(const Flags& f) {
  const int n = f.tuples;
  // Server side: one session per client (unprotects what it sends, protects
  // what it receives) and one forwarder per sender, to the next client.
  std::vector<std::unique_ptr<SrtpSession>> serverSessions, clientSessions;
  std::vector<std::shared_ptr<Forwarder>> forwarders;
  for (int i = 0; i < n; ++i) {
    serverSessions.push_back(SrtpSession::FromKeyingMaterial(material(f.profile, i), false).value());
    clientSessions.push_back(SrtpSession::FromKeyingMaterial(material(f.profile, i), true).value());
    forwarders.push_back(std::make_shared<Forwarder>(*serverSessions.back()));
  }
  auto registrar = std::make_shared<Registrar>(forwarders);

  std::vector<UdpSocket> sockets;
  sockets.push_back(UdpSocket::Bind({boost::asio::ip::make_address("127.0.0.1"), 0}).value());
  const uint16_t port = sockets[0].local().port;
  UdpMux mux(std::move(sockets));
  (void)mux.Register("loop", registrar);

  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    auto s = UdpSocket::Bind({boost::asio::ip::make_address("127.0.0.1"), 0}).value();
    fds.push_back(s.release());
    stun::Builder b(stun::Class::kRequest, stun::kBindingMethod, stun::NewTransactionId());
    b.AddUsername("loop:" + std::to_string(i)).AddFingerprint();
    ::sendto(fds.back(), b.bytes().data(), b.bytes().size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
  }
  std::vector<std::shared_ptr<Link>> links;
  for (auto deadline = Clock::now() + std::chrono::seconds(5); Clock::now() < deadline;) {
    links = registrar->links();
    if (links.size() == static_cast<size_t>(n) && std::all_of(links.begin(), links.end(), [](auto& l) { return l; })) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int i = 0; i < n; ++i) {
    if (!links[static_cast<size_t>(i)]) {
      std::fprintf(stderr, "rtc_loop: client %d was not attached\n", i);
      std::exit(1);
    }
  }
  for (int i = 0; i < n; ++i) {
    const int next = (i + 1) % n;
    auto& d = forwarders[static_cast<size_t>(i)]->to;
    d.session = serverSessions[static_cast<size_t>(next)].get();
    d.ssrc = 0x20000000u + static_cast<uint32_t>(next);
    d.link = links[static_cast<size_t>(next)];
  }

  // Client side, on this thread: bursts of protected packets per client while
  // fewer than `window` are in flight, and draining of what comes back.
  constexpr int kBurst = 16;
  const std::vector<uint8_t> payload(f.payload, 0x42);
  std::vector<std::array<uint8_t, kSlot>> bufs(kBurst);
  std::vector<mmsghdr> msgs(kBurst);
  std::vector<iovec> iov(kBurst);
  std::vector<uint32_t> seqs(static_cast<size_t>(n), 0);
  uint64_t sent = 0, received = 0;
  std::array<uint8_t, kSlot> sink{};
  auto drain = [&] {
    for (int fd : fds) {
      while (::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT) > 0) ++received;
    }
  };
  auto totalForwarded = [&] {
    uint64_t t = 0;
    for (auto& fw : forwarders) t += fw->forwarded.load(std::memory_order_relaxed);
    return t;
  };

  const auto warmup = std::chrono::milliseconds(300);
  const auto started = Clock::now();
  const auto measureFrom = started + warmup;
  const auto measureUntil = measureFrom + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(f.seconds));
  bool measuring = false;
  LoopResult r;
  uint64_t forwardedAtStart = 0, receivedAtStart = 0;
  double serverCpuAtStart = 0, clientCpuAtStart = 0;
  std::optional<clockid_t> serverClock;
  // Packets given up on: sent, yet neither back nor refused by the forwarder
  // after a pause in which nothing came back (dropped by a full socket buffer).
  uint64_t lost = 0;
  Clock::time_point stalledSince{};
  auto inFlight = [&] {
    uint64_t failed = 0;
    for (auto& fw : forwarders) failed += fw->failed();
    const uint64_t settled = received + failed + lost;
    return sent > settled ? sent - settled : 0;
  };
  while (true) {
    const auto now = Clock::now();
    if (!measuring && now >= measureFrom) {
      serverClock = Forwarder::cpuClock();
      if (!serverClock) {
        std::fprintf(stderr, "rtc_loop: no packet was forwarded during the warm-up\n");
        std::exit(1);
      }
      measuring = true;
      forwardedAtStart = totalForwarded();
      receivedAtStart = received;
      serverCpuAtStart = threadSeconds(*serverClock);
      clientCpuAtStart = threadSeconds(CLOCK_THREAD_CPUTIME_ID);
    }
    if (measuring && now >= measureUntil) {
      r.forwarded = totalForwarded() - forwardedAtStart;
      r.received = received - receivedAtStart;
      r.serverCpuSeconds = threadSeconds(*serverClock) - serverCpuAtStart;
      r.clientCpuSeconds = threadSeconds(CLOCK_THREAD_CPUTIME_ID) - clientCpuAtStart;
      r.wallSeconds = std::chrono::duration<double>(now - measureFrom).count();
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (inFlight() >= f.window) break;
      for (int k = 0; k < kBurst; ++k) {
        auto& b = bufs[static_cast<size_t>(k)];
        const size_t len = writeRtp(b, 0x10000000u + static_cast<uint32_t>(i), seqs[static_cast<size_t>(i)]++, payload);
        const size_t wire = clientSessions[static_cast<size_t>(i)]->ProtectRtp(b, len).value();
        iov[static_cast<size_t>(k)] = {b.data(), wire};
        msgs[static_cast<size_t>(k)].msg_hdr = {};
        msgs[static_cast<size_t>(k)].msg_hdr.msg_name = &server;
        msgs[static_cast<size_t>(k)].msg_hdr.msg_namelen = sizeof server;
        msgs[static_cast<size_t>(k)].msg_hdr.msg_iov = &iov[static_cast<size_t>(k)];
        msgs[static_cast<size_t>(k)].msg_hdr.msg_iovlen = 1;
      }
      const int out = ::sendmmsg(fds[static_cast<size_t>(i)], msgs.data(), kBurst, 0);
      if (out > 0) sent += static_cast<uint64_t>(out);
    }
    const uint64_t before = received;
    drain();
    if (const uint64_t out = inFlight(); out >= f.window) {
      if (received != before) {
        stalledSince = Clock::time_point{};
      } else if (stalledSince == Clock::time_point{}) {
        stalledSince = now;
      } else if (now - stalledSince > std::chrono::seconds(1)) {
        lost += out;
        stalledSince = Clock::time_point{};
      }
      std::this_thread::yield();  // give the receive thread the core
    }
  }
  r.lost = lost;
  for (auto& fw : forwarders) r.failed += fw->failed();
  mux.Close();
  for (int fd : fds) ::close(fd);
  return r;
}

// The loop's work without the network: unprotect, copy, renumber, protect.
double srtpOnlyPerSecond(const Flags& f, double& cpuSeconds) {
  constexpr uint32_t kPackets = 1 << 15;
  const std::vector<uint8_t> payload(f.payload, 0x42);
  auto client = SrtpSession::FromKeyingMaterial(material(f.profile, 0), true).value();
  std::vector<std::array<uint8_t, kSlot>> wire(kPackets);
  std::vector<size_t> sizes(kPackets);
  for (uint32_t i = 0; i < kPackets; ++i) {
    sizes[i] = client->ProtectRtp(wire[i], writeRtp(wire[i], 0x1000, i, payload)).value();
  }
  std::array<uint8_t, kSlot> in{}, out{};
  uint64_t done = 0;
  cpuSeconds = 0;
  while (cpuSeconds < 1.0) {
    auto inbound = SrtpSession::FromKeyingMaterial(material(f.profile, 0), false).value();
    auto outbound = SrtpSession::FromKeyingMaterial(material(f.profile, 1), false).value();
    const double t0 = threadSeconds(CLOCK_THREAD_CPUTIME_ID);
    uint16_t seq = 0;
    for (uint32_t i = 0; i < kPackets; ++i) {
      std::memcpy(in.data(), wire[i].data(), sizes[i]);
      const size_t n = inbound->UnprotectRtp(std::span(in.data(), sizes[i])).value();
      std::memcpy(out.data(), in.data(), n);
      const uint16_t s = htons(seq++);
      std::memcpy(out.data() + 2, &s, sizeof s);
      (void)outbound->ProtectRtp(out, n).value();
    }
    cpuSeconds += threadSeconds(CLOCK_THREAD_CPUTIME_ID) - t0;
    done += kPackets;
  }
  return static_cast<double>(done) / cpuSeconds;
}

// OpenSSL's AES-128-GCM alone: open one packet and seal it again, with the RTP
// header as associated data, per iteration.
double rawGcmPerSecond(size_t payloadBytes) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> enc(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> dec(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::array<uint8_t, 16> key{};
  std::array<uint8_t, 12> iv{};
  std::array<uint8_t, kHeader> aad{};
  std::vector<uint8_t> plain(payloadBytes, 0x42), sealed(payloadBytes), opened(payloadBytes);
  std::array<uint8_t, 16> tag{};
  EVP_EncryptInit_ex(enc.get(), EVP_aes_128_gcm(), nullptr, key.data(), nullptr);
  EVP_DecryptInit_ex(dec.get(), EVP_aes_128_gcm(), nullptr, key.data(), nullptr);
  auto seal = [&](const uint8_t* in, uint8_t* out) {
    int len = 0;
    EVP_EncryptInit_ex(enc.get(), nullptr, nullptr, nullptr, iv.data());
    EVP_EncryptUpdate(enc.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size()));
    EVP_EncryptUpdate(enc.get(), out, &len, in, static_cast<int>(payloadBytes));
    EVP_EncryptFinal_ex(enc.get(), out + len, &len);
    EVP_CIPHER_CTX_ctrl(enc.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data());
  };
  auto open = [&](const uint8_t* in, uint8_t* out) {
    int len = 0;
    EVP_DecryptInit_ex(dec.get(), nullptr, nullptr, nullptr, iv.data());
    EVP_DecryptUpdate(dec.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size()));
    EVP_DecryptUpdate(dec.get(), out, &len, in, static_cast<int>(payloadBytes));
    EVP_CIPHER_CTX_ctrl(dec.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag.data());
    return EVP_DecryptFinal_ex(dec.get(), out + len, &len) == 1;
  };
  // One sealed packet to open again and again; each opened copy is sealed anew.
  seal(plain.data(), sealed.data());
  const std::array<uint8_t, 16> sealedTag = tag;
  std::vector<uint8_t> resealed(payloadBytes);
  uint64_t done = 0, bad = 0;
  uint32_t counter = 1;
  const double t0 = threadSeconds(CLOCK_THREAD_CPUTIME_ID);
  double elapsed = 0;
  while (elapsed < 1.0) {
    for (int i = 0; i < 4096; ++i) {
      std::memset(iv.data(), 0, iv.size());
      tag = sealedTag;
      if (!open(sealed.data(), opened.data())) ++bad;
      std::memcpy(iv.data() + 8, &counter, sizeof counter);
      ++counter;
      seal(opened.data(), resealed.data());
    }
    done += 4096;
    elapsed = threadSeconds(CLOCK_THREAD_CPUTIME_ID) - t0;
  }
  if (bad != 0) std::fprintf(stderr, "rtc_loop: %llu raw GCM packets failed to open\n", static_cast<unsigned long long>(bad));
  return static_cast<double>(done) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  Flags f;
  if (!parse(argc, argv, f)) {
    std::fprintf(stderr,
                 "usage: rtc_loop_bench [--seconds s] [--tuples 2..256] [--payload 1..1200] [--profile gcm|cm] "
                 "[--window n]\n");
    return 2;
  }
  const size_t wire = kHeader + f.payload + (f.profile == SrtpProfile::kAeadAes128Gcm ? 16 : 10);
#if defined(__SANITIZE_ADDRESS__)
  std::printf("note: built with AddressSanitizer; figures are lower than in a release build\n");
#endif
  std::printf("packet          %zu-byte RTP payload, %zu bytes on the wire, %s, %d clients on 127.0.0.1\n", f.payload,
              wire, std::string(ToString(f.profile)).c_str(), f.tuples);

  const LoopResult loop = runLoop(f);
  std::printf("forwarding loop %.0f packets/s per core of the receive thread (%.0f packets/s wall, %.2f s CPU in %.2f s)\n",
              loop.serverCpuSeconds > 0 ? static_cast<double>(loop.forwarded) / loop.serverCpuSeconds : 0.0,
              static_cast<double>(loop.forwarded) / loop.wallSeconds, loop.serverCpuSeconds, loop.wallSeconds);
  std::printf("                %llu forwarded, %llu back at the clients, %llu refused by the forwarder, %llu given up "
              "(nothing back for 1 s); "
              "client thread %.2f s CPU\n",
              static_cast<unsigned long long>(loop.forwarded), static_cast<unsigned long long>(loop.received),
              static_cast<unsigned long long>(loop.failed), static_cast<unsigned long long>(loop.lost),
              loop.clientCpuSeconds);

  double srtpCpu = 0;
  const double srtpOnly = srtpOnlyPerSecond(f, srtpCpu);
  std::printf("SRTP only       %.0f packets/s per core (unprotect, copy, renumber, protect; no sockets)\n", srtpOnly);
  const double raw = rawGcmPerSecond(f.payload);
  std::printf("OpenSSL GCM     %.0f packets/s per core (raw AES-128-GCM open + seal of the same payload)\n", raw);
  return 0;
}
