// SRTP and SRTCP (RFC 3711, RFC 7714) on OpenSSL, keyed by DTLS-SRTP (RFC 5764).
//
// One SrtpSession protects what we send with our master key and unprotects what
// the peer sends with the peer's. The two directions keep separate state, so a
// sending thread and a receiving thread may use one session at the same time;
// calls within one direction must be serialised by the caller. Packets are
// transformed in place through cipher contexts keyed once per session; nothing
// is allocated per packet (each direction allocates once per new SSRC, and an
// incoming SSRC only after its first packet authenticated). Rollover counter
// estimation, replay windows and SRTCP indexes follow libsrtp's rules, so either
// side of a call may be libsrtp.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "vorlane/core/error.hpp"

namespace vorlane::rtc {

// The DTLS-SRTP protection profiles we negotiate, in order of preference.
enum class SrtpProfile {
  kAeadAes128Gcm,         // SRTP_AEAD_AES_128_GCM, 16-byte key, 12-byte salt
  kAes128CmHmacSha1_80,   // SRTP_AES128_CM_SHA1_80, 16-byte key, 14-byte salt
};
std::string_view ToString(SrtpProfile p);
size_t SrtpMasterKeyLength(SrtpProfile p);
size_t SrtpMasterSaltLength(SrtpProfile p);
// Length of the DTLS exporter output: 56 bytes for GCM, 60 for CM.
inline size_t SrtpKeyingMaterialLength(SrtpProfile p) { return 2 * (SrtpMasterKeyLength(p) + SrtpMasterSaltLength(p)); }

// Spare bytes a buffer needs after the packet for Protect (the SRTCP trailer is
// the larger: authentication tag, MKI room and the 4-byte index).
inline constexpr size_t kSrtpMaxTrailer = 148;

// Replay windows in packets: the default suits voice; video senders answering
// NACKs deliver retransmissions far behind the newest packet.
inline constexpr size_t kDefaultReplayWindow = 128;
inline constexpr size_t kVideoReplayWindow = 8192;

// Keying material exported from a DTLS-SRTP handshake, laid out as
// client key | server key | client salt | server salt. Wiped on destruction.
struct SrtpKeyingMaterial {
  SrtpProfile profile = SrtpProfile::kAeadAes128Gcm;
  std::array<uint8_t, 60> bytes{};
  size_t size = 0;

  SrtpKeyingMaterial() = default;
  SrtpKeyingMaterial(const SrtpKeyingMaterial&) = default;
  SrtpKeyingMaterial& operator=(const SrtpKeyingMaterial&) = default;
  ~SrtpKeyingMaterial();
  std::span<const uint8_t> data() const { return {bytes.data(), size}; }
};

struct SrtpOptions {
  // Packets behind the newest that may still arrive, 64..32767 (rounded up to
  // a multiple of 32 as libsrtp does).
  size_t replay_window = kDefaultReplayWindow;
  // Lets us protect a sequence number again, as retransmissions do (the payload
  // must be the same bytes).
  bool allow_repeat_tx = true;
};

enum class SrtpError {
  kBufferTooSmall,  // Protect: fewer than kSrtpMaxTrailer spare bytes
  kMalformed,       // too short or not parseable as (S)RTP / (S)RTCP
  kAuthFailed,
  kReplayed,        // already seen, or older than the replay window
  kFailed,          // anything else (a cipher failure, an exhausted index)
};
std::string_view ToString(SrtpError e);

struct SrtpCounters {
  uint64_t unprotect_failures = 0;  // every failure below, plus malformed input
  uint64_t auth_failures = 0;
  uint64_t replays = 0;
};

class SrtpSession {
 public:
  // `local_master` and `remote_master` are master key followed by master salt.
  static Result<std::unique_ptr<SrtpSession>> Create(SrtpProfile profile, std::span<const uint8_t> local_master,
                                                     std::span<const uint8_t> remote_master,
                                                     const SrtpOptions& options = {});
  // Splits DTLS-exported material by role: the DTLS client protects with the
  // client key and salt and unprotects with the server's.
  static Result<std::unique_ptr<SrtpSession>> FromKeyingMaterial(const SrtpKeyingMaterial& material,
                                                                 bool local_is_dtls_client,
                                                                 const SrtpOptions& options = {});
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  SrtpProfile profile() const { return profile_; }

  // The packet is the first `length` bytes of `buffer`; the result is the new
  // length of the transformed packet at the same place.
  std::expected<size_t, SrtpError> ProtectRtp(std::span<uint8_t> buffer, size_t length);
  std::expected<size_t, SrtpError> ProtectRtcp(std::span<uint8_t> buffer, size_t length);
  std::expected<size_t, SrtpError> UnprotectRtp(std::span<uint8_t> packet);
  std::expected<size_t, SrtpError> UnprotectRtcp(std::span<uint8_t> packet);

  SrtpCounters counters() const;

 private:
  struct Direction;
  SrtpSession(SrtpProfile profile, std::unique_ptr<Direction> tx, std::unique_ptr<Direction> rx);
  std::unexpected<SrtpError> Refused(SrtpError e);

  SrtpProfile profile_;
  std::unique_ptr<Direction> tx_;
  std::unique_ptr<Direction> rx_;
  std::atomic<uint64_t> unprotect_failures_{0};
  std::atomic<uint64_t> auth_failures_{0};
  std::atomic<uint64_t> replays_{0};
};

}  // namespace vorlane::rtc
