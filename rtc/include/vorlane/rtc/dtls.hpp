// DTLS 1.2 for DTLS-SRTP (RFC 5763/5764) on OpenSSL, without sockets.
//
// A DtlsCertificate is the process's identity: one self-signed ECDSA P-256
// certificate whose SHA-256 fingerprint goes into every SDP we write. A
// DtlsTransport runs one handshake in either role: the caller hands it each
// received DTLS datagram, it emits datagrams (never larger than the MTU, one
// record flight piece per datagram) through a callback, and the caller's event
// loop drives retransmission through NextTimeout/HandleTimeout. The peer's
// certificate is accepted only if it matches the fingerprint from its SDP. Once
// connected, the exported SRTP keying material keys an SrtpSession.
//
// A transport is not thread-safe: call it from one thread or strand. The send
// callback runs inside Start, HandleDatagram, HandleTimeout and Close and must not
// call back into the transport.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlane/core/error.hpp"
#include "vorlane/rtc/srtp.hpp"

namespace vorlane::rtc {

// A certificate fingerprint as SDP carries it (RFC 8122): "sha-256 AB:CD:...".
struct Fingerprint {
  std::string algorithm;  // lower case: sha-1, sha-224, sha-256, sha-384, sha-512
  std::vector<uint8_t> digest;

  // Accepts any case for the algorithm and the hex digits; the digest length must
  // match the algorithm.
  static Result<Fingerprint> Parse(std::string_view text);
  std::string ToString() const;  // "sha-256 AB:CD:..." with upper-case hex
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

class DtlsCertificate {
 public:
  // A fresh key pair and self-signed certificate. Generate one per process.
  static Result<std::shared_ptr<const DtlsCertificate>> Generate();
  ~DtlsCertificate();
  DtlsCertificate(const DtlsCertificate&) = delete;
  DtlsCertificate& operator=(const DtlsCertificate&) = delete;

  // SHA-256 fingerprint of the certificate (the a=fingerprint value).
  const Fingerprint& fingerprint() const;

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  explicit DtlsCertificate(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// setup:active in SDP makes the endpoint the DTLS client, setup:passive the server.
enum class DtlsRole { kClient, kServer };

enum class DtlsState { kNew, kConnecting, kConnected, kFailed, kClosed };
std::string_view ToString(DtlsState s);

struct DtlsConfig {
  DtlsRole role = DtlsRole::kServer;
  // From the remote description; the handshake fails on any other certificate.
  Fingerprint remote_fingerprint;
  // SRTP protection profiles offered (client) or accepted (server), preferred first.
  std::vector<SrtpProfile> srtp_profiles = {SrtpProfile::kAeadAes128Gcm, SrtpProfile::kAes128CmHmacSha1_80};
  // Largest datagram we send.
  size_t mtu = 1200;
  // First retransmission time-out; it doubles on each retransmission up to
  // max_retransmit. OpenSSL gives up after 12 retransmissions of one flight.
  std::chrono::milliseconds initial_retransmit{500};
  std::chrono::milliseconds max_retransmit{8000};
  // Datagrams accepted before the handshake completes; a peer that sends more
  // (a ClientHello flood, say) fails the transport instead of costing more work.
  size_t max_handshake_datagrams = 128;
};

class DtlsTransport {
 public:
  using Clock = std::chrono::steady_clock;
  using SendDatagram = std::function<void(std::span<const uint8_t>)>;

  static Result<std::unique_ptr<DtlsTransport>> Create(std::shared_ptr<const DtlsCertificate> certificate,
                                                       DtlsConfig config, SendDatagram send);
  ~DtlsTransport();
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  // Begins the handshake: a client sends its ClientHello, a server waits for one.
  void Start(Clock::time_point now);
  // One received DTLS datagram (RFC 7983: first byte 20..63).
  void HandleDatagram(std::span<const uint8_t> datagram, Clock::time_point now);
  // When HandleTimeout should run next; nothing while no retransmission is due.
  // OpenSSL also times the same time-out on the wall clock and retransmits only
  // once both agree, so the caller's clock must advance with real time (as
  // steady_clock does); HandleTimeout reschedules when OpenSSL is behind.
  std::optional<Clock::time_point> NextTimeout() const { return deadline_; }
  // Retransmits the last flight if its time-out has passed.
  void HandleTimeout(Clock::time_point now);
  // Sends close_notify once connected; the transport is closed afterwards.
  void Close();

  DtlsState state() const { return state_; }
  DtlsRole role() const { return config_.role; }
  // Why the transport failed; empty otherwise.
  const std::string& failure() const { return failure_; }
  // Keying material for SRTP, available once connected.
  std::optional<SrtpKeyingMaterial> srtp_keying_material() const;

  struct Impl;

 private:
  DtlsTransport(std::shared_ptr<const DtlsCertificate> certificate, DtlsConfig config, SendDatagram send);
  void Advance(Clock::time_point now);
  bool AcceptableDatagram(std::span<const uint8_t> datagram) const;
  void OnConnected();
  void Fail(std::string why);
  void UpdateTimer(Clock::time_point now);

  friend struct Impl;
  std::shared_ptr<const DtlsCertificate> certificate_;
  DtlsConfig config_;
  SendDatagram send_;
  std::unique_ptr<Impl> impl_;
  DtlsState state_ = DtlsState::kNew;
  std::string failure_;
  size_t handshake_datagrams_ = 0;
  std::optional<Clock::time_point> deadline_;
  std::chrono::microseconds timeout_{0};
  bool timer_restarted_ = false;
  bool fingerprint_mismatch_ = false;
  std::optional<SrtpKeyingMaterial> keys_;
};

}  // namespace vorlane::rtc
