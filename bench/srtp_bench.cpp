// SRTP throughput: protect and unprotect of 112-byte RTP packets (a 100-byte
// payload, roughly an Opus voice frame) with AEAD_AES_128_GCM and
// AES_CM_128_HMAC_SHA1_80 through our SrtpSession (libsrtp2), next to OpenSSL's
// raw AES-128-GCM on the same sizes for comparison. Items/s is packets per second
// on one core.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "vorlane/rtc/rtp.hpp"
#include "vorlane/rtc/srtp.hpp"

namespace {

using namespace vorlane::rtc;

constexpr size_t kPayload = 100;

SrtpKeyingMaterial Material(SrtpProfile profile) {
  SrtpKeyingMaterial m;
  m.profile = profile;
  m.size = SrtpKeyingMaterialLength(profile);
  for (size_t i = 0; i < m.size; ++i) m.bytes[i] = static_cast<uint8_t>(i * 13 + 5);
  return m;
}

// Writes an RTP packet with the given sequence number into `buf`; returns its size.
size_t WritePacket(std::span<uint8_t> buf, uint32_t seq) {
  static const std::array<uint8_t, kPayload> payload{};
  RtpPacket p;
  p.payload_type = 111;
  p.sequence = static_cast<uint16_t>(seq);
  p.timestamp = seq * 960;
  p.ssrc = 0x11223344;
  p.payload = payload;
  return p.WriteTo(buf).value();
}

SrtpProfile ProfileArg(const benchmark::State& state) {
  return state.range(0) == 0 ? SrtpProfile::kAeadAes128Gcm : SrtpProfile::kAes128CmHmacSha1_80;
}

void Protect(benchmark::State& state) {
  const SrtpProfile profile = ProfileArg(state);
  state.SetLabel(std::string(ToString(profile)));
  auto session = SrtpSession::FromKeyingMaterial(Material(profile), true).value();
  std::array<uint8_t, 12 + kPayload + kSrtpMaxTrailer> buf{};
  uint32_t seq = 0;
  for (auto _ : state) {
    const size_t len = WritePacket(buf, seq++);
    auto n = session->ProtectRtp(buf, len);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Protect)->Arg(0)->Arg(1);

void Unprotect(benchmark::State& state) {
  const SrtpProfile profile = ProfileArg(state);
  state.SetLabel(std::string(ToString(profile)));
  const auto material = Material(profile);
  auto sender = SrtpSession::FromKeyingMaterial(material, true).value();
  // Packets protected in advance; replay protection refuses a second pass, so a
  // fresh receiver takes each pass (outside the timing).
  constexpr size_t kPackets = 1 << 15;
  constexpr size_t kStride = 12 + kPayload + kSrtpMaxTrailer;
  std::vector<uint8_t> wire(kPackets * kStride);
  std::vector<size_t> sizes(kPackets);
  for (size_t i = 0; i < kPackets; ++i) {
    std::span<uint8_t> slot(wire.data() + i * kStride, kStride);
    sizes[i] = sender->ProtectRtp(slot, WritePacket(slot, static_cast<uint32_t>(i))).value();
  }
  std::vector<uint8_t> work(kStride);
  std::unique_ptr<SrtpSession> receiver;
  size_t i = kPackets;
  for (auto _ : state) {
    if (i == kPackets) {
      state.PauseTiming();
      receiver = SrtpSession::FromKeyingMaterial(material, false).value();
      i = 0;
      state.ResumeTiming();
    }
    std::memcpy(work.data(), wire.data() + i * kStride, sizes[i]);  // unprotect works in place
    auto n = receiver->UnprotectRtp(std::span(work.data(), sizes[i]));
    benchmark::DoNotOptimize(n);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Unprotect)->Arg(0)->Arg(1);

// OpenSSL's AES-128-GCM sealing the same payload with a 12-byte header as AAD:
// the cost of the cipher alone, without SRTP's bookkeeping.
void OpenSslAesGcm(benchmark::State& state) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::array<uint8_t, 16> key{};
  std::array<uint8_t, 12> iv{};
  std::array<uint8_t, 12> aad{};
  std::array<uint8_t, kPayload> in{};
  std::array<uint8_t, kPayload + 16> out{};
  std::array<uint8_t, 16> tag{};
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), nullptr);
  uint32_t counter = 0;
  for (auto _ : state) {
    std::memcpy(iv.data() + 8, &counter, sizeof(counter));
    ++counter;
    int len = 0;
    EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, iv.data());
    EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size()));
    EVP_EncryptUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data());
    benchmark::DoNotOptimize(tag);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(OpenSslAesGcm);

}  // namespace

BENCHMARK_MAIN();
