#include "vorlane/rtc/srtp.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace vorlane::rtc {

namespace {

constexpr size_t kKeyLength = 16;
constexpr size_t kCmSaltLength = 14;
constexpr size_t kGcmSaltLength = 12;
constexpr size_t kGcmTagLength = 16;
constexpr size_t kHmacKeyLength = 20;
constexpr size_t kHmacTagLength = 10;  // HMAC-SHA1 truncated to 80 bits
constexpr size_t kRtpHeaderLength = 12;
constexpr size_t kRtcpHeaderLength = 8;
constexpr size_t kSrtcpIndexLength = 4;
constexpr uint32_t kSrtcpEncrypted = 0x80000000;  // the E flag in front of the SRTCP index
constexpr uint32_t kSrtcpIndexMask = 0x7fffffff;

static_assert(kSrtpMaxTrailer >= kGcmTagLength + kSrtcpIndexLength, "SRTCP trailer room");

// Labels of the key derivation: which session key a PRF output becomes.
enum Label : uint8_t {
  kRtpEncryption = 0,
  kRtpAuthentication = 1,
  kRtpSalt = 2,
  kRtcpEncryption = 3,
  kRtcpAuthentication = 4,
  kRtcpSalt = 5,
};

uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void Store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
void Xor32(uint8_t* p, uint32_t v) {
  p[0] ^= static_cast<uint8_t>(v >> 24);
  p[1] ^= static_cast<uint8_t>(v >> 16);
  p[2] ^= static_cast<uint8_t>(v >> 8);
  p[3] ^= static_cast<uint8_t>(v);
}

// Length of the RTP header with its CSRCs and extension, or 0 when that does not
// fit in the first `available` bytes.
size_t RtpHeaderLength(const uint8_t* p, size_t available) {
  if (available < kRtpHeaderLength) return 0;
  size_t n = kRtpHeaderLength + 4 * size_t{p[0] & 0x0fu};
  if (p[0] & 0x10) {
    if (available < n + 4) return 0;
    n += 4 + 4 * size_t{Load16(p + n + 2)};
  }
  return n <= available ? n : 0;
}

// Master key and salt, wiped on destruction.
struct SecretBytes {
  std::array<uint8_t, 32> bytes{};
  ~SecretBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
using MacContext = std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)>;

CipherContext NewCipher(const EVP_CIPHER* cipher, const uint8_t* key, int encrypt) {
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (ctx && EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, nullptr, encrypt) != 1) ctx.reset();
  return ctx;
}

// The key derivation PRF with a key derivation rate of zero: AES in counter
// mode under the master key, started at the master salt (zero-padded to 14
// bytes, as a 12-byte GCM salt is) with the label in its eighth byte.
bool Derive(std::span<const uint8_t> master_key, std::span<const uint8_t> master_salt, Label label,
            std::span<uint8_t> out) {
  std::array<uint8_t, 16> iv{};
  std::memcpy(iv.data(), master_salt.data(), master_salt.size());
  iv[7] ^= label;
  auto ctx = NewCipher(EVP_aes_128_ctr(), master_key.data(), 1);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, iv.data()) != 1) return false;
  std::memset(out.data(), 0, out.size());
  int n = 0;
  return EVP_EncryptUpdate(ctx.get(), out.data(), &n, out.data(), static_cast<int>(out.size())) == 1;
}

// Session keys for one kind of packet (RTP or SRTCP) in one direction, held as
// keyed OpenSSL contexts so that a packet only sets its IV.
class PacketKeys {
 public:
  static std::optional<PacketKeys> Create(SrtpProfile profile, std::span<const uint8_t> master_key,
                                          std::span<const uint8_t> master_salt, bool rtcp, bool encrypt) {
    const bool gcm = profile == SrtpProfile::kAeadAes128Gcm;
    SecretBytes key;
    SecretBytes auth;
    PacketKeys k(gcm);
    const auto key_span = std::span(key.bytes).first(kKeyLength);
    const auto salt_span = std::span(k.salt_).first(gcm ? kGcmSaltLength : kCmSaltLength);
    if (!Derive(master_key, master_salt, rtcp ? kRtcpEncryption : kRtpEncryption, key_span) ||
        !Derive(master_key, master_salt, rtcp ? kRtcpSalt : kRtpSalt, salt_span)) {
      return std::nullopt;
    }
    if (gcm) {
      k.cipher_ = NewCipher(EVP_aes_128_gcm(), key.bytes.data(), encrypt ? 1 : 0);
      return k.cipher_ ? std::optional(std::move(k)) : std::nullopt;
    }
    k.cipher_ = NewCipher(EVP_aes_128_ctr(), key.bytes.data(), 1);
    const auto auth_span = std::span(auth.bytes).first(kHmacKeyLength);
    if (!k.cipher_ || !Derive(master_key, master_salt, rtcp ? kRtcpAuthentication : kRtpAuthentication, auth_span)) {
      return std::nullopt;
    }
    static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!hmac) return std::nullopt;
    k.mac_.reset(EVP_MAC_CTX_new(hmac));
    char digest[] = "SHA1";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (!k.mac_ || EVP_MAC_init(k.mac_.get(), auth.bytes.data(), kHmacKeyLength, params) != 1) return std::nullopt;
    return k;
  }

  ~PacketKeys() { OPENSSL_cleanse(salt_.data(), salt_.size()); }
  PacketKeys(PacketKeys&&) = default;

  bool gcm() const { return gcm_; }
  size_t tag_length() const { return gcm_ ? kGcmTagLength : kHmacTagLength; }

  // The IV before the packet's fields are mixed in: the session salt, followed
  // by zeros (16 bytes for counter mode, of which GCM uses the first 12).
  std::array<uint8_t, 16> BaseIv() const { return salt_; }

  // AES-GCM over `data` in place with `aad` authenticated; writes or checks `tag`.
  bool Seal(const uint8_t* iv, std::span<const std::span<const uint8_t>> aad, std::span<uint8_t> data, uint8_t* tag) {
    if (!Start(iv, aad, data)) return false;
    return Finish() && EVP_CIPHER_CTX_ctrl(cipher_.get(), EVP_CTRL_AEAD_GET_TAG, kTagInt, tag) == 1;
  }
  bool Open(const uint8_t* iv, std::span<const std::span<const uint8_t>> aad, std::span<uint8_t> data,
            const uint8_t* tag) {
    std::array<uint8_t, kGcmTagLength> expected;
    std::memcpy(expected.data(), tag, expected.size());
    if (!Start(iv, aad, data)) return false;
    return EVP_CIPHER_CTX_ctrl(cipher_.get(), EVP_CTRL_AEAD_SET_TAG, kTagInt, expected.data()) == 1 && Finish();
  }

  // AES counter mode over `data` in place (encrypting and decrypting alike).
  bool Ctr(const uint8_t* iv, std::span<uint8_t> data) {
    int n = 0;
    return EVP_EncryptInit_ex(cipher_.get(), nullptr, nullptr, nullptr, iv) == 1 &&
           (data.empty() || EVP_EncryptUpdate(cipher_.get(), data.data(), &n, data.data(),
                                              static_cast<int>(data.size())) == 1);
  }

  // The 80-bit HMAC-SHA1 tag of the concatenated `parts`.
  bool Mac(std::span<const std::span<const uint8_t>> parts, uint8_t* tag) {
    if (EVP_MAC_init(mac_.get(), nullptr, 0, nullptr) != 1) return false;
    for (const auto& part : parts) {
      if (EVP_MAC_update(mac_.get(), part.data(), part.size()) != 1) return false;
    }
    std::array<uint8_t, EVP_MAX_MD_SIZE> full;
    size_t n = 0;
    if (EVP_MAC_final(mac_.get(), full.data(), &n, full.size()) != 1 || n < kHmacTagLength) return false;
    std::memcpy(tag, full.data(), kHmacTagLength);
    return true;
  }

 private:
  explicit PacketKeys(bool gcm) : gcm_(gcm), cipher_(nullptr, EVP_CIPHER_CTX_free), mac_(nullptr, EVP_MAC_CTX_free) {}

  static constexpr int kTagInt = static_cast<int>(kGcmTagLength);

  // GCM's final step writes nothing; decrypting, it checks the tag.
  bool Finish() {
    std::array<uint8_t, 16> none;
    int n = 0;
    return EVP_CipherFinal_ex(cipher_.get(), none.data(), &n) == 1;
  }

  bool Start(const uint8_t* iv, std::span<const std::span<const uint8_t>> aad, std::span<uint8_t> data) {
    if (EVP_CipherInit_ex(cipher_.get(), nullptr, nullptr, nullptr, iv, -1) != 1) return false;
    int n = 0;
    for (const auto& part : aad) {
      if (!part.empty() && EVP_CipherUpdate(cipher_.get(), nullptr, &n, part.data(), static_cast<int>(part.size())) != 1) {
        return false;
      }
    }
    return data.empty() ||
           EVP_CipherUpdate(cipher_.get(), data.data(), &n, data.data(), static_cast<int>(data.size())) == 1;
  }

  bool gcm_;
  std::array<uint8_t, 16> salt_{};
  CipherContext cipher_;
  MacContext mac_;
};

// The packet indexes of one SSRC's RTP stream (rollover counter << 16 | sequence
// number) as libsrtp keeps them: the newest index and which of the `size`
// indexes up to it were seen. Kept as a ring of bits addressed by index.
class RtpIndexWindow {
 public:
  enum class Check { kNew, kSeen, kTooOld };

  explicit RtpIndexWindow(size_t size) : size_(size) {
    size_t ring = 64;
    while (ring < size) ring *= 2;
    bits_.assign(ring / 64, 0);
  }

  // The index a sequence number most likely stands for, and its distance from
  // the newest index. Until the newest index passes 2^15 the rollover counter
  // is taken as zero, so a stream starting near the top of the sequence space
  // is not read as one that wrapped backwards.
  int32_t Estimate(uint16_t seq, uint64_t& index) const {
    const int32_t s = seq;
    if (newest_ <= 0x8000) {
      index = seq;
      return s - static_cast<int32_t>(static_cast<uint16_t>(newest_));
    }
    const uint32_t roc = static_cast<uint32_t>(newest_ >> 16);
    const int32_t local = static_cast<uint16_t>(newest_);
    uint32_t guess_roc = roc;
    int32_t delta = s - local;
    if (local < 0x8000) {
      if (s - local > 0x8000) {
        guess_roc = roc - 1;
        delta = s - local - 0x10000;
      }
    } else if (local - 0x8000 > s) {
      guess_roc = roc + 1;
      delta = s - local + 0x10000;
    }
    index = static_cast<uint64_t>(guess_roc) << 16 | seq;
    return delta;
  }

  Check Test(int32_t delta) const {
    if (delta > 0) return Check::kNew;
    if (static_cast<int64_t>(size_) - 1 + delta < 0) return Check::kTooOld;
    return Bit(newest_ - static_cast<uint64_t>(-static_cast<int64_t>(delta))) ? Check::kSeen : Check::kNew;
  }

  // Records the index `delta` away from the newest (Test said kNew).
  void Add(int32_t delta) {
    if (delta <= 0) {
      SetBit(newest_ - static_cast<uint64_t>(-static_cast<int64_t>(delta)), true);
      return;
    }
    // The slots the window moves over held indexes a whole ring behind.
    const uint64_t clear = std::min<uint64_t>(static_cast<uint64_t>(delta), bits_.size() * 64);
    for (uint64_t i = 1; i <= clear; ++i) SetBit(newest_ + i, false);
    newest_ += static_cast<uint64_t>(delta);
    SetBit(newest_, true);
  }

 private:
  bool Bit(uint64_t index) const {
    const uint64_t at = index & (bits_.size() * 64 - 1);
    return bits_[at / 64] >> (at % 64) & 1;
  }
  void SetBit(uint64_t index, bool on) {
    const uint64_t at = index & (bits_.size() * 64 - 1);
    const uint64_t mask = uint64_t{1} << (at % 64);
    bits_[at / 64] = on ? bits_[at / 64] | mask : bits_[at / 64] & ~mask;
  }

  size_t size_;
  uint64_t newest_ = 0;
  std::vector<uint64_t> bits_;
};

// Received SRTCP indexes as libsrtp tracks them: a window of 128 starting at
// `start_`, which moves up only when an index lands beyond its end.
class RtcpIndexWindow {
 public:
  enum class Check { kNew, kSeen, kTooOld };

  Check Test(uint32_t index) const {
    if (index >= uint64_t{start_} + kSize) return Check::kNew;
    if (index < start_) return Check::kTooOld;
    return seen_[index - start_] ? Check::kSeen : Check::kNew;
  }

  void Add(uint32_t index) {
    if (index < start_) return;
    uint32_t delta = index - start_;
    if (delta < kSize) {
      seen_[delta] = true;
      return;
    }
    delta -= kSize - 1;
    seen_ >>= delta;
    seen_[kSize - 1] = true;
    start_ += delta;
  }

 private:
  static constexpr uint32_t kSize = 128;
  uint32_t start_ = 0;
  std::bitset<kSize> seen_;
};

// What one direction remembers about one SSRC.
struct Stream {
  explicit Stream(size_t window) : rtp(window) {}
  RtpIndexWindow rtp;         // sent indexes (to spot repeats) or received ones (replays)
  uint32_t rtcp_sent = 0;     // last SRTCP index sent; the first packet carries 1
  RtcpIndexWindow rtcp_seen;  // received SRTCP indexes
};

}  // namespace

std::string_view ToString(SrtpProfile p) {
  switch (p) {
    case SrtpProfile::kAeadAes128Gcm: return "SRTP_AEAD_AES_128_GCM";
    case SrtpProfile::kAes128CmHmacSha1_80: return "SRTP_AES128_CM_SHA1_80";
  }
  return "unknown";
}

size_t SrtpMasterKeyLength(SrtpProfile) { return kKeyLength; }

size_t SrtpMasterSaltLength(SrtpProfile p) {
  return p == SrtpProfile::kAeadAes128Gcm ? kGcmSaltLength : kCmSaltLength;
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

// One direction of a session: the session keys and what it knows per SSRC.
struct SrtpSession::Direction {
  Direction(PacketKeys rtp_keys, PacketKeys rtcp_keys, size_t window, bool allow_repeat)
      : rtp(std::move(rtp_keys)), rtcp(std::move(rtcp_keys)), window_size(window), allow_repeat_tx(allow_repeat) {}

  Stream* Find(uint32_t ssrc) {
    if (last && last_ssrc == ssrc) return last;
    const auto it = streams.find(ssrc);
    if (it == streams.end()) return nullptr;
    last_ssrc = ssrc;
    last = &it->second;
    return last;
  }
  Stream& Get(uint32_t ssrc) {
    if (Stream* s = Find(ssrc)) return *s;
    last_ssrc = ssrc;
    last = &streams.try_emplace(ssrc, window_size).first->second;
    return *last;
  }

  PacketKeys rtp;
  PacketKeys rtcp;
  size_t window_size;
  bool allow_repeat_tx;
  std::unordered_map<uint32_t, Stream> streams;  // nodes stay put, so `last` stays valid
  Stream* last = nullptr;
  uint32_t last_ssrc = 0;
};

SrtpSession::SrtpSession(SrtpProfile profile, std::unique_ptr<Direction> tx, std::unique_ptr<Direction> rx)
    : profile_(profile), tx_(std::move(tx)), rx_(std::move(rx)) {}

SrtpSession::~SrtpSession() = default;

Result<std::unique_ptr<SrtpSession>> SrtpSession::Create(SrtpProfile profile, std::span<const uint8_t> local_master,
                                                         std::span<const uint8_t> remote_master,
                                                         const SrtpOptions& options) {
  const size_t key_len = SrtpMasterKeyLength(profile);
  const size_t want = key_len + SrtpMasterSaltLength(profile);
  if (local_master.size() != want || remote_master.size() != want) {
    return fail("srtp: {} needs {}-byte master key and salt", ToString(profile), want);
  }
  if (options.replay_window < 64 || options.replay_window >= 0x8000) {
    return fail("srtp: replay window {} outside 64..32767", options.replay_window);
  }
  const size_t window = (options.replay_window + 31) / 32 * 32;
  auto make = [&](std::span<const uint8_t> master, bool encrypt) -> std::unique_ptr<Direction> {
    const auto key = master.first(key_len);
    const auto salt = master.subspan(key_len);
    auto rtp = PacketKeys::Create(profile, key, salt, false, encrypt);
    auto rtcp = PacketKeys::Create(profile, key, salt, true, encrypt);
    if (!rtp || !rtcp) return nullptr;
    return std::make_unique<Direction>(std::move(*rtp), std::move(*rtcp), window, options.allow_repeat_tx);
  };
  auto tx = make(local_master, true);
  auto rx = make(remote_master, false);
  if (!tx || !rx) return fail("srtp: deriving the session keys failed");
  return std::unique_ptr<SrtpSession>(new SrtpSession(profile, std::move(tx), std::move(rx)));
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
  SecretBytes client;
  SecretBytes server;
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

// The GCM IV of an RTP packet: 00 00 | SSRC | ROC | SEQ, XORed with the salt.
void RtpGcmIv(std::array<uint8_t, 16>& iv, uint32_t ssrc, uint64_t index) {
  Xor32(iv.data() + 2, ssrc);
  Xor32(iv.data() + 6, static_cast<uint32_t>(index >> 16));
  iv[10] ^= static_cast<uint8_t>(index >> 8);
  iv[11] ^= static_cast<uint8_t>(index);
}

// The counter-mode IV of an RTP packet: the salt XOR SSRC << 64 XOR index << 16.
void RtpCtrIv(std::array<uint8_t, 16>& iv, uint32_t ssrc, uint64_t index) {
  Xor32(iv.data() + 4, ssrc);
  Xor32(iv.data() + 8, static_cast<uint32_t>(index >> 16));
  iv[12] ^= static_cast<uint8_t>(index >> 8);
  iv[13] ^= static_cast<uint8_t>(index);
}

// The SRTCP IVs: GCM 00 00 | SSRC | 00 00 | index; counter mode SSRC << 64 XOR index << 16.
void RtcpIv(std::array<uint8_t, 16>& iv, bool gcm, uint32_t ssrc, uint32_t index) {
  Xor32(iv.data() + (gcm ? 2 : 4), ssrc);
  Xor32(iv.data() + (gcm ? 8 : 10), index);
}

}  // namespace

std::expected<size_t, SrtpError> SrtpSession::ProtectRtp(std::span<uint8_t> buffer, size_t length) {
  if (length > buffer.size() || buffer.size() - length < kSrtpMaxTrailer) {
    return std::unexpected(SrtpError::kBufferTooSmall);
  }
  uint8_t* p = buffer.data();
  const size_t header = RtpHeaderLength(p, length);
  if (header == 0) return std::unexpected(SrtpError::kMalformed);
  Direction& d = *tx_;
  const uint32_t ssrc = Load32(p + 8);
  Stream& stream = d.Get(ssrc);
  uint64_t index = 0;
  const int32_t delta = stream.rtp.Estimate(Load16(p + 2), index);
  // A repeat of a recent index is a retransmission; one behind the window is refused.
  if (const auto check = stream.rtp.Test(delta); check == RtpIndexWindow::Check::kNew) {
    stream.rtp.Add(delta);
  } else if (check == RtpIndexWindow::Check::kTooOld || !d.allow_repeat_tx) {
    return std::unexpected(check == RtpIndexWindow::Check::kSeen ? SrtpError::kReplayed : SrtpError::kFailed);
  }

  auto iv = d.rtp.BaseIv();
  const std::span<uint8_t> payload(p + header, length - header);
  if (d.rtp.gcm()) {
    RtpGcmIv(iv, ssrc, index);
    const std::span<const uint8_t> aad[] = {{p, header}};
    if (!d.rtp.Seal(iv.data(), aad, payload, p + length)) return std::unexpected(SrtpError::kFailed);
    return length + kGcmTagLength;
  }
  RtpCtrIv(iv, ssrc, index);
  std::array<uint8_t, 4> roc;
  Store32(roc.data(), static_cast<uint32_t>(index >> 16));
  const std::span<const uint8_t> authenticated[] = {{p, length}, roc};
  if (!d.rtp.Ctr(iv.data(), payload) || !d.rtp.Mac(authenticated, p + length)) {
    return std::unexpected(SrtpError::kFailed);
  }
  return length + kHmacTagLength;
}

std::expected<size_t, SrtpError> SrtpSession::ProtectRtcp(std::span<uint8_t> buffer, size_t length) {
  if (length > buffer.size() || buffer.size() - length < kSrtpMaxTrailer) {
    return std::unexpected(SrtpError::kBufferTooSmall);
  }
  if (length < kRtcpHeaderLength) return std::unexpected(SrtpError::kMalformed);
  uint8_t* p = buffer.data();
  Direction& d = *tx_;
  const uint32_t ssrc = Load32(p + 4);
  Stream& stream = d.Get(ssrc);
  if (stream.rtcp_sent >= kSrtcpIndexMask) return std::unexpected(SrtpError::kFailed);  // index space used up
  const uint32_t index = ++stream.rtcp_sent;
  std::array<uint8_t, kSrtcpIndexLength> trailer;
  Store32(trailer.data(), kSrtcpEncrypted | index);

  auto iv = d.rtcp.BaseIv();
  RtcpIv(iv, d.rtcp.gcm(), ssrc, index);
  const std::span<uint8_t> body(p + kRtcpHeaderLength, length - kRtcpHeaderLength);
  if (d.rtcp.gcm()) {
    // header | ciphertext | tag | E+index, with header and E+index authenticated.
    const std::span<const uint8_t> aad[] = {{p, kRtcpHeaderLength}, trailer};
    if (!d.rtcp.Seal(iv.data(), aad, body, p + length)) return std::unexpected(SrtpError::kFailed);
    std::memcpy(p + length + kGcmTagLength, trailer.data(), trailer.size());
    return length + kGcmTagLength + kSrtcpIndexLength;
  }
  // header | ciphertext | E+index | tag, the tag over everything before it.
  if (!d.rtcp.Ctr(iv.data(), body)) return std::unexpected(SrtpError::kFailed);
  std::memcpy(p + length, trailer.data(), trailer.size());
  const std::span<const uint8_t> authenticated[] = {{p, length + kSrtcpIndexLength}};
  if (!d.rtcp.Mac(authenticated, p + length + kSrtcpIndexLength)) return std::unexpected(SrtpError::kFailed);
  return length + kSrtcpIndexLength + kHmacTagLength;
}

std::unexpected<SrtpError> SrtpSession::Refused(SrtpError e) {
  unprotect_failures_.fetch_add(1, std::memory_order_relaxed);
  if (e == SrtpError::kAuthFailed) auth_failures_.fetch_add(1, std::memory_order_relaxed);
  if (e == SrtpError::kReplayed) replays_.fetch_add(1, std::memory_order_relaxed);
  return std::unexpected(e);
}

std::expected<size_t, SrtpError> SrtpSession::UnprotectRtp(std::span<uint8_t> packet) {
  Direction& d = *rx_;
  const size_t tag_length = d.rtp.tag_length();
  if (packet.size() < kRtpHeaderLength + tag_length) return Refused(SrtpError::kMalformed);
  uint8_t* p = packet.data();
  const size_t length = packet.size() - tag_length;
  const size_t header = RtpHeaderLength(p, length);
  if (header == 0) return Refused(SrtpError::kMalformed);
  const uint32_t ssrc = Load32(p + 4 + 4);
  const uint16_t seq = Load16(p + 2);
  Stream* stream = d.Find(ssrc);
  // An SSRC not seen before starts a stream at its first sequence number; its
  // state is kept only once that packet authenticated.
  uint64_t index = seq;
  int32_t delta = seq;
  if (stream) {
    delta = stream->rtp.Estimate(seq, index);
    if (const auto check = stream->rtp.Test(delta); check != RtpIndexWindow::Check::kNew) {
      return Refused(SrtpError::kReplayed);
    }
  }

  auto iv = d.rtp.BaseIv();
  const std::span<uint8_t> payload(p + header, length - header);
  if (d.rtp.gcm()) {
    RtpGcmIv(iv, ssrc, index);
    const std::span<const uint8_t> aad[] = {{p, header}};
    if (!d.rtp.Open(iv.data(), aad, payload, p + length)) return Refused(SrtpError::kAuthFailed);
  } else {
    std::array<uint8_t, 4> roc;
    Store32(roc.data(), static_cast<uint32_t>(index >> 16));
    std::array<uint8_t, kHmacTagLength> tag;
    const std::span<const uint8_t> authenticated[] = {{p, length}, roc};
    if (!d.rtp.Mac(authenticated, tag.data())) return Refused(SrtpError::kFailed);
    if (CRYPTO_memcmp(tag.data(), p + length, tag.size()) != 0) return Refused(SrtpError::kAuthFailed);
    RtpCtrIv(iv, ssrc, index);
    if (!d.rtp.Ctr(iv.data(), payload)) return Refused(SrtpError::kFailed);
  }
  if (!stream) stream = &d.Get(ssrc);
  stream->rtp.Add(delta);
  return length;
}

std::expected<size_t, SrtpError> SrtpSession::UnprotectRtcp(std::span<uint8_t> packet) {
  Direction& d = *rx_;
  const size_t tag_length = d.rtcp.tag_length();
  if (packet.size() < kRtcpHeaderLength + kSrtcpIndexLength + tag_length) return Refused(SrtpError::kMalformed);
  uint8_t* p = packet.data();
  const bool gcm = d.rtcp.gcm();
  // GCM: header | ciphertext | tag | E+index; counter mode: header | ciphertext | E+index | tag.
  const size_t length = packet.size() - kSrtcpIndexLength - tag_length;
  const uint8_t* trailer = gcm ? p + packet.size() - kSrtcpIndexLength : p + length;
  const uint8_t* tag = gcm ? p + length : p + length + kSrtcpIndexLength;
  const uint32_t e_and_index = Load32(trailer);
  const uint32_t index = e_and_index & kSrtcpIndexMask;
  const bool encrypted = (e_and_index & kSrtcpEncrypted) != 0;
  const uint32_t ssrc = Load32(p + 4);
  Stream* stream = d.Find(ssrc);
  if (stream) {
    if (const auto check = stream->rtcp_seen.Test(index); check != RtcpIndexWindow::Check::kNew) {
      return Refused(SrtpError::kReplayed);
    }
  }

  auto iv = d.rtcp.BaseIv();
  RtcpIv(iv, gcm, ssrc, index);
  const std::span<uint8_t> body(p + kRtcpHeaderLength, length - kRtcpHeaderLength);
  if (gcm) {
    // Unencrypted SRTCP authenticates the whole packet.
    const std::span<const uint8_t> aad[] = {{p, encrypted ? kRtcpHeaderLength : length}, {trailer, kSrtcpIndexLength}};
    if (!d.rtcp.Open(iv.data(), aad, encrypted ? body : std::span<uint8_t>(), tag)) {
      return Refused(SrtpError::kAuthFailed);
    }
  } else {
    std::array<uint8_t, kHmacTagLength> expected;
    const std::span<const uint8_t> authenticated[] = {{p, length + kSrtcpIndexLength}};
    if (!d.rtcp.Mac(authenticated, expected.data())) return Refused(SrtpError::kFailed);
    if (CRYPTO_memcmp(expected.data(), tag, expected.size()) != 0) return Refused(SrtpError::kAuthFailed);
    if (encrypted && !d.rtcp.Ctr(iv.data(), body)) return Refused(SrtpError::kFailed);
  }
  if (!stream) stream = &d.Get(ssrc);
  stream->rtcp_seen.Add(index);
  return length;
}

SrtpCounters SrtpSession::counters() const {
  return SrtpCounters{unprotect_failures_.load(std::memory_order_relaxed),
                      auth_failures_.load(std::memory_order_relaxed), replays_.load(std::memory_order_relaxed)};
}

}  // namespace vorlane::rtc
