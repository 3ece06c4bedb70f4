#include "vorlane/rtc/srtp.hpp"

#include <openssl/crypto.h>
#include <srtp2/srtp.h>

#include <climits>
#include <cstring>
#include <mutex>

namespace vorlane::rtc {

static_assert(kSrtpMaxTrailer >= SRTP_MAX_TRAILER_LEN + 4, "SRTCP trailer room");

std::string_view ToString(SrtpProfile p) {
  switch (p) {
    case SrtpProfile::kAeadAes128Gcm: return "SRTP_AEAD_AES_128_GCM";
    case SrtpProfile::kAes128CmHmacSha1_80: return "SRTP_AES128_CM_SHA1_80";
  }
  return "unknown";
}

size_t SrtpMasterKeyLength(SrtpProfile) { return SRTP_AES_128_KEY_LEN; }

size_t SrtpMasterSaltLength(SrtpProfile p) {
  return p == SrtpProfile::kAeadAes128Gcm ? SRTP_AEAD_SALT_LEN : SRTP_SALT_LEN;
}

std::string_view ToString(SrtpError e) {
  switch (e) {
    case SrtpError::kBufferTooSmall: return "srtp: no room for the trailer";
    case SrtpError::kMalformed: return "srtp: malformed packet";
    case SrtpError::kAuthFailed: return "srtp: authentication failed";
    case SrtpError::kReplayed: return "srtp: replayed or too old";
    case SrtpError::kFailed: return "srtp: failed";
  }
  return "srtp: failed";
}

SrtpKeyingMaterial::~SrtpKeyingMaterial() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

namespace {

Result<void> InitLibrary() {
  static std::once_flag once;
  static srtp_err_status_t status = srtp_err_status_ok;
  std::call_once(once, [] { status = srtp_init(); });
  if (status != srtp_err_status_ok) return fail("srtp: init failed (status {})", static_cast<int>(status));
  return {};
}

void SetCryptoPolicy(SrtpProfile profile, srtp_policy_t& policy) {
  if (profile == SrtpProfile::kAeadAes128Gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
  } else {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  }
}

// Master key and salt, contiguous as libsrtp wants them; wiped on destruction.
struct MasterKey {
  std::array<uint8_t, SRTP_AES_128_KEY_LEN + SRTP_SALT_LEN> bytes{};
  ~MasterKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

struct SrtpSession::Contexts {
  srtp_t tx = nullptr;
  srtp_t rx = nullptr;
  ~Contexts() {
    if (tx) srtp_dealloc(tx);
    if (rx) srtp_dealloc(rx);
  }
};

SrtpSession::SrtpSession(SrtpProfile profile, std::unique_ptr<Contexts> contexts)
    : profile_(profile), contexts_(std::move(contexts)) {}

SrtpSession::~SrtpSession() = default;

Result<std::unique_ptr<SrtpSession>> SrtpSession::Create(SrtpProfile profile, std::span<const uint8_t> local_master,
                                                         std::span<const uint8_t> remote_master,
                                                         const SrtpOptions& options) {
  if (auto r = InitLibrary(); !r) return std::unexpected(r.error());
  const size_t want = SrtpMasterKeyLength(profile) + SrtpMasterSaltLength(profile);
  if (local_master.size() != want || remote_master.size() != want) {
    return fail("srtp: {} needs {}-byte master key and salt", ToString(profile), want);
  }
  if (options.replay_window < 64 || options.replay_window >= 0x8000) {
    return fail("srtp: replay window {} outside 64..32767", options.replay_window);
  }

  auto contexts = std::make_unique<Contexts>();
  auto make = [&](std::span<const uint8_t> master, srtp_ssrc_type_t direction, srtp_t* out) -> Result<void> {
    MasterKey key;
    std::memcpy(key.bytes.data(), master.data(), master.size());
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof(policy));
    SetCryptoPolicy(profile, policy);
    policy.ssrc.type = direction;
    policy.key = key.bytes.data();
    policy.window_size = options.replay_window;
    policy.allow_repeat_tx = options.allow_repeat_tx ? 1 : 0;
    if (auto status = srtp_create(out, &policy); status != srtp_err_status_ok) {
      *out = nullptr;
      return fail("srtp: create context failed (status {})", static_cast<int>(status));
    }
    return {};
  };
  if (auto r = make(local_master, ssrc_any_outbound, &contexts->tx); !r) return std::unexpected(r.error());
  if (auto r = make(remote_master, ssrc_any_inbound, &contexts->rx); !r) return std::unexpected(r.error());
  return std::unique_ptr<SrtpSession>(new SrtpSession(profile, std::move(contexts)));
}

Result<std::unique_ptr<SrtpSession>> SrtpSession::FromKeyingMaterial(const SrtpKeyingMaterial& material,
                                                                     bool local_is_dtls_client,
                                                                     const SrtpOptions& options) {
  const SrtpProfile profile = material.profile;
  if (material.size != SrtpKeyingMaterialLength(profile)) {
    return fail("srtp: {} keying material must be {} bytes, got {}", ToString(profile),
                SrtpKeyingMaterialLength(profile), material.size);
  }
  const size_t key_len = SrtpMasterKeyLength(profile);
  const size_t salt_len = SrtpMasterSaltLength(profile);
  const auto m = material.data();
  MasterKey client;
  MasterKey server;
  std::memcpy(client.bytes.data(), m.data(), key_len);
  std::memcpy(server.bytes.data(), m.data() + key_len, key_len);
  std::memcpy(client.bytes.data() + key_len, m.data() + 2 * key_len, salt_len);
  std::memcpy(server.bytes.data() + key_len, m.data() + 2 * key_len + salt_len, salt_len);
  const std::span<const uint8_t> client_master(client.bytes.data(), key_len + salt_len);
  const std::span<const uint8_t> server_master(server.bytes.data(), key_len + salt_len);
  return local_is_dtls_client ? Create(profile, client_master, server_master, options)
                              : Create(profile, server_master, client_master, options);
}

namespace {

// libsrtp takes lengths as int; anything beyond is not a datagram.
bool FitsInt(size_t n) { return n <= static_cast<size_t>(INT_MAX - static_cast<int>(kSrtpMaxTrailer)); }

}  // namespace

std::expected<size_t, SrtpError> SrtpSession::ProtectRtp(std::span<uint8_t> buffer, size_t length) {
  if (length > buffer.size() || buffer.size() - length < kSrtpMaxTrailer) {
    return std::unexpected(SrtpError::kBufferTooSmall);
  }
  if (length < 12 || !FitsInt(length)) return std::unexpected(SrtpError::kMalformed);
  int len = static_cast<int>(length);
  const auto status = srtp_protect(contexts_->tx, buffer.data(), &len);
  if (status != srtp_err_status_ok) {
    return std::unexpected(status == srtp_err_status_replay_fail ? SrtpError::kReplayed : SrtpError::kFailed);
  }
  return static_cast<size_t>(len);
}

std::expected<size_t, SrtpError> SrtpSession::ProtectRtcp(std::span<uint8_t> buffer, size_t length) {
  if (length > buffer.size() || buffer.size() - length < kSrtpMaxTrailer) {
    return std::unexpected(SrtpError::kBufferTooSmall);
  }
  if (length < 8 || !FitsInt(length)) return std::unexpected(SrtpError::kMalformed);
  int len = static_cast<int>(length);
  if (srtp_protect_rtcp(contexts_->tx, buffer.data(), &len) != srtp_err_status_ok) {
    return std::unexpected(SrtpError::kFailed);
  }
  return static_cast<size_t>(len);
}

std::expected<size_t, SrtpError> SrtpSession::Unprotected(int status, int length) {
  if (status == srtp_err_status_ok) return static_cast<size_t>(length);
  unprotect_failures_.fetch_add(1, std::memory_order_relaxed);
  switch (status) {
    case srtp_err_status_auth_fail:
      auth_failures_.fetch_add(1, std::memory_order_relaxed);
      return std::unexpected(SrtpError::kAuthFailed);
    case srtp_err_status_replay_fail:
    case srtp_err_status_replay_old:
      replays_.fetch_add(1, std::memory_order_relaxed);
      return std::unexpected(SrtpError::kReplayed);
    case srtp_err_status_bad_param:
    case srtp_err_status_parse_err:
      return std::unexpected(SrtpError::kMalformed);
    default:
      return std::unexpected(SrtpError::kFailed);
  }
}

std::expected<size_t, SrtpError> SrtpSession::UnprotectRtp(std::span<uint8_t> packet) {
  if (packet.size() < 12 || !FitsInt(packet.size())) return Unprotected(srtp_err_status_bad_param, 0);
  int len = static_cast<int>(packet.size());
  const auto status = srtp_unprotect(contexts_->rx, packet.data(), &len);
  return Unprotected(status, len);
}

std::expected<size_t, SrtpError> SrtpSession::UnprotectRtcp(std::span<uint8_t> packet) {
  if (packet.size() < 8 || !FitsInt(packet.size())) return Unprotected(srtp_err_status_bad_param, 0);
  int len = static_cast<int>(packet.size());
  const auto status = srtp_unprotect_rtcp(contexts_->rx, packet.data(), &len);
  return Unprotected(status, len);
}

SrtpCounters SrtpSession::counters() const {
  return SrtpCounters{unprotect_failures_.load(std::memory_order_relaxed),
                      auth_failures_.load(std::memory_order_relaxed), replays_.load(std::memory_order_relaxed)};
}

}  // namespace vorlane::rtc
