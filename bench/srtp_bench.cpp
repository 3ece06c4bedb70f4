// SRTP throughput per core: protect and unprotect of a 40-byte RTP packet (an
// Opus voice frame: 12-byte header, 28-byte payload) and a 1200-byte one (a
// video packet) with AEAD_AES_128_GCM and AES_CM_128_HMAC_SHA1_80, through our
// SrtpSession and through Debian's libsrtp2 (NSS underneath) driven directly,
// next to OpenSSL's raw AES-128-GCM seal of the same payload (the cipher alone,
// without SRTP's bookkeeping). Items/s is packets per second on one core.
//
//   build/release/bench/srtp_bench [--benchmark_filter=Protect]
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "srtp_oracle.hpp"
#include "vorlane/rtc/rtp.hpp"
#include "vorlane/rtc/srtp.hpp"

namespace {

using namespace vorlane::rtc;
using vorlane::rtc::testing::LibSrtp;

constexpr size_t kMaxPacket = 1200;

// Benchmark arguments: profile (0 GCM, 1 CM), packet size, implementation (0 ours, 1 libsrtp2).
SrtpProfile ProfileArg(const benchmark::State& state) {
  return state.range(0) == 0 ? SrtpProfile::kAeadAes128Gcm : SrtpProfile::kAes128CmHmacSha1_80;
}
size_t SizeArg(const benchmark::State& state) { return static_cast<size_t>(state.range(1)); }
bool LibSrtpArg(const benchmark::State& state) { return state.range(2) == 1; }

void Label(benchmark::State& state) {
  state.SetLabel(std::string(LibSrtpArg(state) ? "libsrtp2 " : "ours ") + std::string(ToString(ProfileArg(state))) +
                 " " + std::to_string(SizeArg(state)) + " B");
}

std::vector<uint8_t> Master(SrtpProfile profile, uint8_t seed) {
  std::vector<uint8_t> m(SrtpMasterKeyLength(profile) + SrtpMasterSaltLength(profile));
  for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(i * 13 + seed);
  return m;
}

// Writes an RTP packet of `size` bytes with the given sequence number into `buf`.
size_t WritePacket(std::span<uint8_t> buf, size_t size, uint32_t seq) {
  static const std::array<uint8_t, kMaxPacket> payload{};
  RtpPacket p;
  p.payload_type = 111;
  p.sequence = static_cast<uint16_t>(seq);
  p.timestamp = seq * 960;
  p.ssrc = 0x11223344;
  p.payload = std::span(payload).first(size - kRtpFixedHeaderSize);
  return p.WriteTo(buf).value();
}

// One side of a call through either implementation.
class Endpoint {
 public:
  Endpoint(bool libsrtp, SrtpProfile profile, std::span<const uint8_t> local, std::span<const uint8_t> remote) {
    if (libsrtp) {
      libsrtp_ = std::make_unique<LibSrtp>(profile, local, remote);
    } else {
      ours_ = SrtpSession::Create(profile, local, remote).value();
    }
  }
  size_t Protect(std::span<uint8_t> buf, size_t len) {
    if (ours_) return ours_->ProtectRtp(buf, len).value_or(0);
    return libsrtp_->ProtectRtp(buf, len) == srtp_err_status_ok ? len : 0;
  }
  size_t Unprotect(std::span<uint8_t> packet) {
    if (ours_) return ours_->UnprotectRtp(packet).value_or(0);
    size_t len = packet.size();
    return libsrtp_->UnprotectRtp(packet, len) == srtp_err_status_ok ? len : 0;
  }

 private:
  std::unique_ptr<SrtpSession> ours_;
  std::unique_ptr<LibSrtp> libsrtp_;
};

void Protect(benchmark::State& state) {
  Label(state);
  const SrtpProfile profile = ProfileArg(state);
  Endpoint sender(LibSrtpArg(state), profile, Master(profile, 5), Master(profile, 9));
  std::array<uint8_t, kMaxPacket + kSrtpMaxTrailer> buf{};
  uint32_t seq = 0;
  for (auto _ : state) {
    const size_t len = WritePacket(buf, SizeArg(state), seq++);
    benchmark::DoNotOptimize(sender.Protect(buf, len));
  }
  state.SetItemsProcessed(state.iterations());
}

void Unprotect(benchmark::State& state) {
  Label(state);
  const SrtpProfile profile = ProfileArg(state);
  const auto a = Master(profile, 5);
  const auto b = Master(profile, 9);
  Endpoint sender(false, profile, a, b);
  // Packets protected in advance; replay protection refuses a second pass, so a
  // fresh receiver takes each pass (outside the timing).
  constexpr size_t kPackets = 1 << 14;
  constexpr size_t kStride = kMaxPacket + kSrtpMaxTrailer;
  std::vector<uint8_t> wire(kPackets * kStride);
  std::vector<size_t> sizes(kPackets);
  for (size_t i = 0; i < kPackets; ++i) {
    std::span<uint8_t> slot(wire.data() + i * kStride, kStride);
    sizes[i] = sender.Protect(slot, WritePacket(slot, SizeArg(state), static_cast<uint32_t>(i)));
  }
  std::vector<uint8_t> work(kStride);
  std::unique_ptr<Endpoint> receiver;
  size_t i = kPackets;
  for (auto _ : state) {
    if (i == kPackets) {
      state.PauseTiming();
      receiver = std::make_unique<Endpoint>(LibSrtpArg(state), profile, b, a);
      i = 0;
      state.ResumeTiming();
    }
    std::memcpy(work.data(), wire.data() + i * kStride, sizes[i]);  // unprotect works in place
    const size_t n = receiver->Unprotect(std::span(work.data(), sizes[i]));
    if (n == 0) state.SkipWithError("unprotect failed");
    benchmark::DoNotOptimize(n);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

void Shapes(benchmark::internal::Benchmark* b) {
  for (int64_t profile : {0, 1}) {
    for (int64_t size : {40, 1200}) {
      for (int64_t impl : {1, 0}) b->Args({profile, size, impl});
    }
  }
}
BENCHMARK(Protect)->Apply(Shapes);
BENCHMARK(Unprotect)->Apply(Shapes);

// OpenSSL's AES-128-GCM sealing the payload with a 12-byte header as AAD.
void OpenSslAesGcm(benchmark::State& state) {
  state.SetLabel(std::to_string(state.range(0)) + " B");
  const size_t payload = static_cast<size_t>(state.range(0)) - 12;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::array<uint8_t, 16> key{};
  std::array<uint8_t, 12> iv{};
  std::array<uint8_t, 12> aad{};
  std::array<uint8_t, kMaxPacket> in{};
  std::array<uint8_t, kMaxPacket + 16> out{};
  std::array<uint8_t, 16> tag{};
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), nullptr);
  uint32_t counter = 0;
  for (auto _ : state) {
    std::memcpy(iv.data() + 8, &counter, sizeof(counter));
    ++counter;
    int len = 0;
    EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, iv.data());
    EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size()));
    EVP_EncryptUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(payload));
    EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data());
    benchmark::DoNotOptimize(tag);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(OpenSslAesGcm)->Arg(40)->Arg(1200);

}  // namespace

BENCHMARK_MAIN();
