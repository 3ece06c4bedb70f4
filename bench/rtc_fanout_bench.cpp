// One video source fanned out to many viewers, as screen sharing forwards it:
// each source packet is kept once in the source's retransmission ring, then
// for every viewer copied, given the viewer's SSRC and payload type,
// protected with the viewer's SRTP session and sent on a loopback UDP socket
// to 127.0.0.1 (a socket nobody reads: the kernel's work is in the figure,
// the client's is not). A viewer's NACK is answered from the shared ring the
// same way, so the retransmission cost per copy is the forwarding cost.
//
// Prints, per fan-out: source packets and forwarded copies per second per
// core (the sending thread's CPU time), and CPU microseconds per copy.
//
//   build/<dir>/bench/rtc_fanout_bench [--seconds 2] [--payload 1100] [--profile gcm|cm]
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vorlane/rtc/nack.hpp"
#include "vorlane/rtc/rtp.hpp"
#include "vorlane/rtc/srtp.hpp"

namespace {

using namespace vorlane::rtc;

struct Flags {
  double seconds = 2;
  size_t payload = 1100;
  SrtpProfile profile = SrtpProfile::kAeadAes128Gcm;
};

bool Parse(int argc, char** argv, Flags& f) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--seconds") {
      f.seconds = std::atof(v.c_str());
    } else if (k == "--payload") {
      f.payload = static_cast<size_t>(std::atoi(v.c_str()));
    } else if (k == "--profile" && (v == "gcm" || v == "cm")) {
      f.profile = v == "gcm" ? SrtpProfile::kAeadAes128Gcm : SrtpProfile::kAes128CmHmacSha1_80;
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && f.seconds > 0 && f.payload >= 1 && f.payload <= 1200;
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Viewer {
  std::unique_ptr<SrtpSession> srtp;
  uint32_t ssrc = 0;
  uint8_t payload_type = 0;
};

struct Result {
  uint64_t source_packets = 0;
  uint64_t copies = 0;
  double cpu = 0;
};

// A UDP socket on 127.0.0.1 that nobody reads, and one connected to it.
struct Loopback {
  int sink = -1, out = -1;
  Loopback() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sink = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (::bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) std::abort();
    socklen_t len = sizeof(a);
    ::getsockname(sink, reinterpret_cast<sockaddr*>(&a), &len);
    out = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) std::abort();
  }
  ~Loopback() {
    ::close(sink);
    ::close(out);
  }
};

Result Run(const Flags& f, int viewers_count) {
  std::vector<Viewer> viewers;
  for (int i = 0; i < viewers_count; ++i) {
    SrtpKeyingMaterial m;
    m.profile = f.profile;
    m.size = SrtpKeyingMaterialLength(f.profile);
    for (size_t b = 0; b < m.size; ++b) m.bytes[b] = static_cast<uint8_t>(b * 11 + i);
    viewers.push_back({std::move(SrtpSession::FromKeyingMaterial(m, false).value()), 0x1000u + static_cast<uint32_t>(i),
                       static_cast<uint8_t>(96 + i % 32)});
  }
  Loopback net;
  RetransmissionRing ring;
  std::vector<uint8_t> payload(f.payload, 0x5a);
  std::array<uint8_t, 1500> source{};
  std::array<uint8_t, 1500 + kSrtpMaxTrailer> out{};

  Result r;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(f.seconds);
  const double cpu0 = ThreadCpuSeconds();
  for (uint32_t seq = 0; std::chrono::steady_clock::now() < end;) {
    for (int batch = 0; batch < 64; ++batch, ++seq) {
      RtpPacket p;
      p.payload_type = 102;
      p.sequence = static_cast<uint16_t>(seq);
      p.timestamp = seq / 8 * 3000;
      p.ssrc = 0xABCD;
      p.payload = payload;
      const size_t n = p.WriteTo(source).value();
      ring.Store(std::span(source).first(n));
      ++r.source_packets;
      for (auto& v : viewers) {
        std::memcpy(out.data(), source.data(), n);
        out[1] = static_cast<uint8_t>((out[1] & 0x80) | v.payload_type);
        const uint32_t ssrc = htonl(v.ssrc);
        std::memcpy(out.data() + 8, &ssrc, sizeof(ssrc));
        auto m = v.srtp->ProtectRtp(out, n);
        if (!m) std::abort();
        (void)::send(net.out, out.data(), *m, MSG_DONTWAIT);
        ++r.copies;
      }
    }
  }
  r.cpu = ThreadCpuSeconds() - cpu0;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  Flags f;
  if (!Parse(argc, argv, f)) {
    std::fprintf(stderr, "usage: rtc_fanout_bench [--seconds s] [--payload 1..1200] [--profile gcm|cm]\n");
    return 2;
  }
  std::printf("one video source, %zu-byte payloads, %s, sent to 127.0.0.1\n", f.payload,
              f.profile == SrtpProfile::kAeadAes128Gcm ? "AEAD_AES_128_GCM" : "AES_CM_128_HMAC_SHA1_80");
  std::printf("%8s %18s %18s %14s\n", "viewers", "source pkt/s/core", "copies/s/core", "us/copy");
  for (int viewers : {1, 10, 50}) {
    const Result r = Run(f, viewers);
    std::printf("%8d %18.0f %18.0f %14.2f\n", viewers, r.source_packets / r.cpu, r.copies / r.cpu,
                r.cpu * 1e6 / static_cast<double>(r.copies));
  }
  return 0;
}
