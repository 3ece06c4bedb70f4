// What reaches a DTLS server from an unauthenticated address: any datagrams, before
// and during a handshake (forged ClientHellos, truncated and oversized records,
// records of every content type). The transport screens them and hands the rest to
// OpenSSL; it must never crash, and a failure must leave it failed, not stuck.
//
// Input: datagrams, each preceded by its length in two bytes (big-endian).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "vorlane/rtc/dtls.hpp"

namespace {

std::shared_ptr<const vorlane::rtc::DtlsCertificate> certificate() {
  static const auto cert = [] {
    auto c = vorlane::rtc::DtlsCertificate::Generate();
    if (!c) std::abort();
    return *c;
  }();
  return cert;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorlane::rtc;
  DtlsConfig config;
  config.role = DtlsRole::kServer;
  config.remote_fingerprint = certificate()->fingerprint();  // any would do: no handshake completes
  auto transport = DtlsTransport::Create(certificate(), config, [](std::span<const uint8_t>) {});
  if (!transport) std::abort();
  auto now = DtlsTransport::Clock::now();
  (*transport)->Start(now);
  std::span<const uint8_t> in(data, size);
  while (in.size() >= 2) {
    const size_t n = std::min<size_t>((size_t{in[0]} << 8) | in[1], in.size() - 2);
    (*transport)->HandleDatagram(in.subspan(2, n), now);
    in = in.subspan(2 + n);
    now += std::chrono::milliseconds(100);
    (*transport)->HandleTimeout(now);
  }
  (*transport)->Close();
  return 0;
}
