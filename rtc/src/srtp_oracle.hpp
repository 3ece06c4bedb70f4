// libsrtp2 driven directly, as an independent implementation that SrtpSession's
// packets are checked against (tests) and measured against (benchmarks). Only
// tests and benchmarks link libsrtp2.
#pragma once

#include <srtp2/srtp.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <vector>

#include "vorlane/rtc/srtp.hpp"

namespace vorlane::rtc::testing {

// Keeps two libsrtp contexts, one per direction, and runs packets through them in place in the
// caller's buffer. The constructor initialises the library and builds both contexts from the same
// profile and options, and the four packet methods differ only in which libsrtp function and
// context they hand to Run. The contexts carry rollover and replay state from packet to packet, so
// a result depends on the calls made before it.
class LibSrtp {
 public:
  // `local_master` protects, `remote_master` unprotects; both are key then salt.
  // Without `encrypt_rtcp` SRTCP goes out authenticated only (the E flag clear).
  LibSrtp(SrtpProfile profile, std::span<const uint8_t> local_master, std::span<const uint8_t> remote_master,
          const SrtpOptions& options = {}, bool encrypt_rtcp = true) {
    static std::once_flag once;
    // If the lambda throws, the flag stays unset and the next construction tries again.
    std::call_once(once, [] {
      if (srtp_init() != srtp_err_status_ok) throw std::runtime_error("srtp_init failed");
    });
    tx_ = Make(profile, local_master, ssrc_any_outbound, options, encrypt_rtcp);
    rx_ = Make(profile, remote_master, ssrc_any_inbound, options, encrypt_rtcp);
  }
  ~LibSrtp() {
    srtp_dealloc(tx_);
    srtp_dealloc(rx_);
  }
  // A copy would make two destructors free the same contexts.
  LibSrtp(const LibSrtp&) = delete;
  LibSrtp& operator=(const LibSrtp&) = delete;

  // Each returns libsrtp's status and, on success, updates `length`.
  srtp_err_status_t ProtectRtp(std::span<uint8_t> buffer, size_t& length) { return Run(srtp_protect, tx_, buffer, length); }
  srtp_err_status_t ProtectRtcp(std::span<uint8_t> buffer, size_t& length) {
    return Run(srtp_protect_rtcp, tx_, buffer, length);
  }
  srtp_err_status_t UnprotectRtp(std::span<uint8_t> buffer, size_t& length) {
    return Run(srtp_unprotect, rx_, buffer, length);
  }
  srtp_err_status_t UnprotectRtcp(std::span<uint8_t> buffer, size_t& length) {
    return Run(srtp_unprotect_rtcp, rx_, buffer, length);
  }

 private:
  static srtp_t Make(SrtpProfile profile, std::span<const uint8_t> master, srtp_ssrc_type_t direction,
                     const SrtpOptions& options, bool encrypt_rtcp) {
    std::vector<uint8_t> key(master.begin(), master.end());
    // The policy carries a bare pointer without a length, and libsrtp reads 16 + 12 = 28 bytes for
    // GCM or 16 + 14 = 30 for counter mode. The zero padding keeps a short master from being read
    // past its end.
    key.resize(64);
    srtp_policy_t policy;
    // Fields not set below must be zero, among them `next`, whose null ends the policy list.
    std::memset(&policy, 0, sizeof(policy));
    if (profile == SrtpProfile::kAeadAes128Gcm) {
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
    } else {
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    }
    // Has to follow the profile setters, which write `sec_serv` themselves.
    if (!encrypt_rtcp) policy.rtcp.sec_serv = sec_serv_auth;
    policy.ssrc.type = direction;
    // `key` need only outlive srtp_create, which derives the session keys before it returns.
    policy.key = key.data();
    policy.window_size = options.replay_window;
    policy.allow_repeat_tx = options.allow_repeat_tx ? 1 : 0;
    srtp_t out = nullptr;
    if (srtp_create(&out, &policy) != srtp_err_status_ok) throw std::runtime_error("srtp_create failed");
    return out;
  }

  // When protecting, the caller must leave room for the trailer after `length`, because `f` is
  // never told the buffer's size. A 100-byte RTP packet comes back as 116 under GCM.
  template <typename F>
  static srtp_err_status_t Run(F f, srtp_t ctx, std::span<uint8_t> buffer, size_t& length) {
    if (length > buffer.size()) return srtp_err_status_bad_param;
    int len = static_cast<int>(length);
    const auto status = f(ctx, buffer.data(), &len);
    if (status == srtp_err_status_ok) length = static_cast<size_t>(len);
    return status;
  }

  srtp_t tx_ = nullptr;
  srtp_t rx_ = nullptr;
};

}  // namespace vorlane::rtc::testing
