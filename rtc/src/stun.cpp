/*
 * Reads and writes STUN messages for ICE connectivity checks. Message::Parse validates the header,
 * the attribute layout, the values and the FINGERPRINT once, and records where MESSAGE-INTEGRITY
 * and FINGERPRINT sit; the accessors then walk the same bytes without further bounds checks. A
 * parsed Message views the caller's buffer, so those bytes must outlive it and whatever views it
 * returns. Builder works the other way, appending attributes to its own fixed buffer and keeping
 * the length field current, with errors held in one sticky flag that shows up as an empty result
 * from bytes(). MESSAGE-INTEGRITY has to be added after the attributes it protects, and
 * FINGERPRINT last.
 */
#include "vorlane/rtc/stun.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include <boost/crc.hpp>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace vorlane::rtc::stun {
namespace {

// Applied to the CRC both when writing and when checking FINGERPRINT, so the two sides have to
// share it.
constexpr uint32_t kFingerprintXor = 0x5354554E;
constexpr size_t kIntegritySize = 20;
constexpr size_t kAttrHeader = 4;

// The Load helpers read big-endian and do no bounds checks; callers must already know that the
// bytes exist.
uint16_t Load16(std::span<const uint8_t> d, size_t at) {
  return static_cast<uint16_t>((d[at] << 8) | d[at + 1]);
}
uint32_t Load32(std::span<const uint8_t> d, size_t at) {
  return (uint32_t{d[at]} << 24) | (uint32_t{d[at + 1]} << 16) | (uint32_t{d[at + 2]} << 8) | d[at + 3];
}
uint64_t Load64(std::span<const uint8_t> d, size_t at) {
  return (uint64_t{Load32(d, at)} << 32) | Load32(d, at + 4);
}
void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Store32(uint8_t* p, uint32_t v) {
  Store16(p, static_cast<uint16_t>(v >> 16));
  Store16(p + 2, static_cast<uint16_t>(v));
}
void Store64(uint8_t* p, uint64_t v) {
  Store32(p, static_cast<uint32_t>(v >> 32));
  Store32(p + 4, static_cast<uint32_t>(v));
}
// Rounds up to a multiple of 4, the alignment of STUN attributes: 5 becomes 8, while 0 and 8 stay
// as they are.
size_t Padded(size_t n) { return (n + 3) & ~size_t{3}; }

uint32_t Crc32(std::span<const uint8_t> d) {
  boost::crc_32_type crc;
  crc.process_bytes(d.data(), d.size());
  return crc.checksum();
}

// HMAC-SHA1 over a || b. Returns false only when OpenSSL fails.
//
// Every connectivity check is verified and every answer signed with its
// agent's own key, so each thread keeps one context with the digest already
// chosen and only sets the key per message: no allocation and no algorithm
// look-up by name per check.
bool HmacSha1(std::span<const uint8_t> key, std::span<const uint8_t> a, std::span<const uint8_t> b,
              std::array<uint8_t, kIntegritySize>& out) {
  using Context = std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)>;
  // Built on a thread's first call and kept for its lifetime. If setup fails, the null context is
  // kept too, and every later call on that thread returns false.
  thread_local const Context ctx = [] {
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    Context c(mac ? EVP_MAC_CTX_new(mac) : nullptr, EVP_MAC_CTX_free);
    char digest[] = "SHA1";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    // A context without its digest is dropped, so the single null test below covers each way setup
    // can fail.
    if (c && EVP_MAC_CTX_set_params(c.get(), params) != 1) c.reset();
    return c;
  }();
  if (!ctx) return false;
  // An empty key is a valid HMAC key; hand OpenSSL a non-null pointer for it.
  static const uint8_t kNoKey = 0;
  const uint8_t* key_data = key.empty() ? &kNoKey : key.data();
  size_t len = 0;
  // Initialising with a key restarts the context, so nothing of the thread's previous message
  // leaks into this MAC. The chain stops at the first failing step, and out may be used only when
  // the result is true.
  return EVP_MAC_init(ctx.get(), key_data, key.size(), nullptr) == 1 &&
         EVP_MAC_update(ctx.get(), a.data(), a.size()) == 1 &&
         EVP_MAC_update(ctx.get(), b.data(), b.size()) == 1 &&
         EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) == 1 && len == out.size();
}

// Checks the value of an attribute this code reads, so that accessors can trust it.
bool ValidValue(uint16_t type, std::span<const uint8_t> v) {
  switch (type) {
    case kAttrUsername:
      return v.size() <= kMaxUsername;
    case kAttrMessageIntegrity:
      return v.size() == kIntegritySize;
    case kAttrErrorCode:
      // The size test comes first so that the indexing is in bounds. The low three bits of the
      // third byte hold the hundreds, 3 to 6, and the fourth byte holds the rest, so error_code()
      // can only give 300 to 699.
      return v.size() >= 4 && v.size() <= 4 + kMaxReason && (v[2] & 0x07) >= 3 && (v[2] & 0x07) <= 6 &&
             v[3] < 100;
    case kAttrUnknownAttributes:
      return v.size() % 2 == 0;
    case kAttrMappedAddress:
    case kAttrXorMappedAddress:
      // Four bytes of family and port precede the address: 4 + 4 for IPv4, 4 + 16 for IPv6. Size
      // and family must agree, because xor_mapped_address() picks its branch by family alone.
      return (v.size() == 8 && v[1] == 0x01) || (v.size() == 20 && v[1] == 0x02);
    case kAttrPriority:
      return v.size() == 4;
    case kAttrUseCandidate:
      return v.empty();
    case kAttrIceControlled:
    case kAttrIceControlling:
      return v.size() == 8;
    case kAttrFingerprint:
      return v.size() == 4;
    default:
      // Other types pass with any size; UnknownRequired() is what reports those the receiver had
      // to understand.
      return true;
  }
}

// STUN lets a receiver ignore unknown types from 0x8000 up, so only unlisted types below that
// count as not understood.
bool Understood(uint16_t type) {
  switch (type) {
    case kAttrMappedAddress:
    case kAttrUsername:
    case kAttrMessageIntegrity:
    case kAttrErrorCode:
    case kAttrUnknownAttributes:
    case kAttrXorMappedAddress:
    case kAttrPriority:
    case kAttrUseCandidate:
      return true;
    default:
      return type >= 0x8000;
  }
}

std::string_view AsText(std::span<const uint8_t> v) {
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

}  // namespace

TransactionId NewTransactionId() {
  TransactionId tid{};
  if (RAND_bytes(tid.data(), static_cast<int>(tid.size())) != 1) {
    // The random source failing is not something a caller can fix; a
    // predictable id only makes responses easier to spoof, so fall back to the
    // OpenSSL private generator rather than stopping the process.
    RAND_priv_bytes(tid.data(), static_cast<int>(tid.size()));
  }
  return tid;
}

std::string_view ToString(ParseError e) {
  switch (e) {
    case ParseError::kTooShort: return "stun: message too short";
    case ParseError::kNotStun: return "stun: not a STUN message";
    case ParseError::kBadLength: return "stun: bad message length";
    case ParseError::kTruncatedAttribute: return "stun: truncated attribute";
    case ParseError::kBadAttribute: return "stun: invalid attribute value";
    case ParseError::kMisplacedFingerprint: return "stun: attribute after FINGERPRINT";
    case ParseError::kBadFingerprint: return "stun: FINGERPRINT mismatch";
  }
  return "stun: malformed message";
}

// A cheap test for telling STUN from other traffic on the same socket. It looks at the header
// alone, so a datagram that passes can still be refused by Parse, for instance for a bad
// attribute.
bool LooksLikeStun(std::span<const uint8_t> d) {
  return d.size() >= kHeaderSize && (d[0] & 0xC0) == 0 && Load32(d, 4) == kMagicCookie &&
         Load16(d, 2) + kHeaderSize == d.size();
}

std::expected<Message, ParseError> Message::Parse(std::span<const uint8_t> d) {
  if (d.size() < kHeaderSize) return std::unexpected(ParseError::kTooShort);
  if ((d[0] & 0xC0) != 0 || Load32(d, 4) != kMagicCookie) return std::unexpected(ParseError::kNotStun);
  const size_t length = Load16(d, 2);
  if (length % 4 != 0 || length + kHeaderSize != d.size()) return std::unexpected(ParseError::kBadLength);

  Message m(d);
  const uint16_t type = Load16(d, 0);
  // The two class bits sit in between the method bits, at 0x0010 and 0x0100. For type 0x0101 the
  // method comes out as 1 and the class as 2.
  m.method_ = static_cast<uint16_t>((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
  m.cls_ = static_cast<Class>(((type & 0x0010) >> 4) | ((type & 0x0100) >> 7));

  size_t off = kHeaderSize;
  while (off < d.size()) {
    // Offset 0 can stand for "not seen" because attributes start after the header. Any attribute
    // that follows FINGERPRINT ends the parse here.
    if (m.fingerprint_offset_ != 0) return std::unexpected(ParseError::kMisplacedFingerprint);
    if (d.size() - off < kAttrHeader) return std::unexpected(ParseError::kTruncatedAttribute);
    const uint16_t attr = Load16(d, off);
    const size_t value_size = Load16(d, off + 2);
    // The check above left at least a header's worth of bytes, so the subtraction cannot wrap.
    // Testing the padded size keeps off within the data and is what lets ForEachCovered step
    // through without checks.
    if (Padded(value_size) > d.size() - off - kAttrHeader) {
      return std::unexpected(ParseError::kTruncatedAttribute);
    }
    const auto value = d.subspan(off + kAttrHeader, value_size);
    if (attr == kAttrFingerprint) {
      if (!ValidValue(attr, value)) return std::unexpected(ParseError::kBadAttribute);
      // FINGERPRINT is recorded even after MESSAGE-INTEGRITY, where other attributes are skipped.
      m.fingerprint_offset_ = static_cast<uint32_t>(off);
    } else if (m.integrity_offset_ == 0) {
      // Attributes after MESSAGE-INTEGRITY are ignored, so only earlier ones are checked.
      if (!ValidValue(attr, value)) return std::unexpected(ParseError::kBadAttribute);
      if (attr == kAttrMessageIntegrity) m.integrity_offset_ = static_cast<uint32_t>(off);
    }
    off += kAttrHeader + Padded(value_size);
  }

  if (m.fingerprint_offset_ != 0) {
    const uint32_t want = Load32(d, m.fingerprint_offset_ + kAttrHeader);
    // The CRC runs over everything before FINGERPRINT, with the length field as received, which
    // already counts the FINGERPRINT attribute.
    if ((Crc32(d.first(m.fingerprint_offset_)) ^ kFingerprintXor) != want) {
      return std::unexpected(ParseError::kBadFingerprint);
    }
  }
  return m;
}

TransactionId Message::transaction_id() const {
  TransactionId tid;
  std::memcpy(tid.data(), data_.data() + 8, tid.size());
  return tid;
}

// Calls f(type, value) for every attribute that MESSAGE-INTEGRITY covers (all of
// them when there is none), FINGERPRINT excluded; stops when f returns true.
template <typename F>
void Message::ForEachCovered(F&& f) const {
  // The walk includes MESSAGE-INTEGRITY itself and nothing behind it, so accessors never return an
  // attribute the MAC leaves out. With integrity at offset 28, end is 28 + 4 + 20 = 52.
  const size_t end = integrity_offset_ != 0     ? integrity_offset_ + kAttrHeader + kIntegritySize
                     : fingerprint_offset_ != 0 ? fingerprint_offset_
                                                : data_.size();
  for (size_t off = kHeaderSize; off < end;) {
    const uint16_t attr = Load16(data_, off);
    const size_t value_size = Load16(data_, off + 2);
    if (f(attr, data_.subspan(off + kAttrHeader, value_size))) return;
    off += kAttrHeader + Padded(value_size);
  }
}

// When a type occurs more than once, the first occurrence wins.
std::optional<std::span<const uint8_t>> Message::Find(uint16_t type) const {
  std::optional<std::span<const uint8_t>> found;
  ForEachCovered([&](uint16_t attr, std::span<const uint8_t> value) {
    if (attr != type) return false;
    found = value;
    return true;
  });
  return found;
}

std::optional<std::string_view> Message::username() const {
  if (auto v = Find(kAttrUsername)) return AsText(*v);
  return std::nullopt;
}

std::optional<std::string_view> Message::software() const {
  if (auto v = Find(kAttrSoftware)) return AsText(*v);
  return std::nullopt;
}

std::optional<uint32_t> Message::priority() const {
  // Loading without a size check relies on Parse having refused a covered PRIORITY that is not 4
  // bytes; the tie-breaker accessors rely on their 8 bytes in the same way.
  if (auto v = Find(kAttrPriority)) return Load32(*v, 0);
  return std::nullopt;
}

std::optional<uint64_t> Message::ice_controlling() const {
  if (auto v = Find(kAttrIceControlling)) return Load64(*v, 0);
  return std::nullopt;
}

std::optional<uint64_t> Message::ice_controlled() const {
  if (auto v = Find(kAttrIceControlled)) return Load64(*v, 0);
  return std::nullopt;
}

std::optional<ErrorCode> Message::error_code() const {
  auto v = Find(kAttrErrorCode);
  if (!v) return std::nullopt;
  // Bytes 4 and 87 give 4 * 100 + 87 = 487; the remainder by 8 discards the upper bits of the
  // hundreds byte.
  return ErrorCode{(*v)[2] % 8 * 100 + (*v)[3], AsText(v->subspan(4))};
}

std::optional<Endpoint> Message::xor_mapped_address() const {
  auto v = Find(kAttrXorMappedAddress);
  if (!v) return std::nullopt;
  Endpoint e;
  // The port is masked with the top half of the cookie, 0x2112: 0x2C84 on the wire is 0x0D96, port
  // 3478.
  e.port = static_cast<uint16_t>(Load16(*v, 2) ^ (kMagicCookie >> 16));
  if ((*v)[1] == 0x01) {
    e.address = boost::asio::ip::address_v4(Load32(*v, 4) ^ kMagicCookie);
  } else {
    boost::asio::ip::address_v6::bytes_type b;
    for (size_t i = 0; i < b.size(); ++i) b[i] = (*v)[4 + i] ^ data_[4 + i];  // cookie || transaction id
    e.address = boost::asio::ip::address_v6(b);
  }
  return e;
}

bool Message::CheckIntegrity(std::span<const uint8_t> key) const {
  if (integrity_offset_ == 0) return false;
  // The MAC covers the message up to MESSAGE-INTEGRITY, with the length field
  // saying the message ends right after it.
  std::array<uint8_t, kHeaderSize> header;
  // Works on a copy of the header, since the received length may also count attributes after
  // MESSAGE-INTEGRITY. With integrity at offset 28 the length becomes 28 + 4 + 20 - 20 = 32.
  std::memcpy(header.data(), data_.data(), kHeaderSize);
  Store16(header.data() + 2, static_cast<uint16_t>(integrity_offset_ + kAttrHeader + kIntegritySize - kHeaderSize));
  std::array<uint8_t, kIntegritySize> mac;
  if (!HmacSha1(key, header, data_.subspan(kHeaderSize, integrity_offset_ - kHeaderSize), mac)) return false;
  // Constant-time comparison, so the time taken does not tell how many bytes of the MAC matched.
  return CRYPTO_memcmp(mac.data(), data_.data() + integrity_offset_ + kAttrHeader, mac.size()) == 0;
}

// Lists each type once, in order of first appearance; the callback returns false throughout so
// that the walk reaches the end.
std::vector<uint16_t> Message::UnknownRequired() const {
  std::vector<uint16_t> unknown;
  ForEachCovered([&](uint16_t attr, std::span<const uint8_t>) {
    if (!Understood(attr) && std::find(unknown.begin(), unknown.end(), attr) == unknown.end()) {
      unknown.push_back(attr);
    }
    return false;
  });
  return unknown;
}

Builder::Builder(Class cls, uint16_t method, const TransactionId& tid) {
  const auto c = static_cast<uint16_t>(cls);
  // The inverse of the split in Parse: method 1 with class 2 gives 0x0001 | 0x0100 = 0x0101.
  const auto type = static_cast<uint16_t>((method & 0x000F) | ((method & 0x0070) << 1) | ((method & 0x0F80) << 2) |
                                          ((c & 1) << 4) | ((c & 2) << 7));
  // A method has 12 bits. The constructor cannot return an error, so a larger one surfaces as
  // empty bytes().
  if (method > 0x0FFF) failed_ = true;
  Store16(buf_.data(), type);
  Store32(buf_.data() + 4, kMagicCookie);
  std::memcpy(buf_.data() + 8, tid.data(), tid.size());
  SetLength(0);
}

void Builder::SetLength(size_t body) { Store16(buf_.data() + 2, static_cast<uint16_t>(body)); }

// Appends an attribute header and returns where its value goes, or null once anything has failed.
// Failure is sticky, so chained calls after it add nothing.
uint8_t* Builder::Reserve(uint16_t type, size_t value_size) {
  if (failed_ || value_size > 0xFFFF || kAttrHeader + Padded(value_size) > buf_.size() - size_) {
    failed_ = true;
    return nullptr;
  }
  uint8_t* p = buf_.data() + size_;
  Store16(p, type);
  Store16(p + 2, static_cast<uint16_t>(value_size));
  // Zeroing covers the padding as well as the leading bytes that the address and error code
  // writers leave unset.
  std::memset(p + kAttrHeader, 0, Padded(value_size));
  size_ += kAttrHeader + Padded(value_size);
  SetLength(size_ - kHeaderSize);
  return p + kAttrHeader;
}

Builder& Builder::Add(uint16_t type, std::span<const uint8_t> value) {
  // An empty value still gets its attribute header; only the copy is skipped, as its data pointer
  // may be null.
  if (uint8_t* p = Reserve(type, value.size()); p != nullptr && !value.empty()) {
    std::memcpy(p, value.data(), value.size());
  }
  return *this;
}

Builder& Builder::AddUsername(std::string_view username) {
  if (username.size() > kMaxUsername) failed_ = true;
  return Add(kAttrUsername, std::span(reinterpret_cast<const uint8_t*>(username.data()), username.size()));
}

Builder& Builder::AddSoftware(std::string_view text) {
  return Add(kAttrSoftware, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

Builder& Builder::AddPriority(uint32_t priority) {
  if (uint8_t* p = Reserve(kAttrPriority, 4)) Store32(p, priority);
  return *this;
}

Builder& Builder::AddUseCandidate() {
  // The attribute has no value, its presence being the signal. The returned pointer can be ignored
  // because failed_ keeps any error.
  Reserve(kAttrUseCandidate, 0);
  return *this;
}

Builder& Builder::AddIceControlling(uint64_t tie_breaker) {
  if (uint8_t* p = Reserve(kAttrIceControlling, 8)) Store64(p, tie_breaker);
  return *this;
}

Builder& Builder::AddIceControlled(uint64_t tie_breaker) {
  if (uint8_t* p = Reserve(kAttrIceControlled, 8)) Store64(p, tie_breaker);
  return *this;
}

Builder& Builder::AddXorMappedAddress(const Endpoint& endpoint) {
  const auto addr = endpoint.address;
  uint8_t* p = Reserve(kAttrXorMappedAddress, addr.is_v4() ? 8 : 20);
  if (p == nullptr) return *this;
  p[1] = addr.is_v4() ? 0x01 : 0x02;
  Store16(p + 2, static_cast<uint16_t>(endpoint.port ^ (kMagicCookie >> 16)));
  if (addr.is_v4()) {
    Store32(p + 4, addr.to_v4().to_uint() ^ kMagicCookie);
  } else {
    const auto b = addr.to_v6().to_bytes();
    // Relies on the constructor having put the cookie and transaction id into bytes 4 to 19.
    for (size_t i = 0; i < b.size(); ++i) p[4 + i] = b[i] ^ buf_[4 + i];  // cookie || transaction id
  }
  return *this;
}

Builder& Builder::AddErrorCode(int code, std::string_view reason) {
  if (code < 300 || code > 699 || reason.size() > kMaxReason) {
    failed_ = true;
    return *this;
  }
  uint8_t* p = Reserve(kAttrErrorCode, 4 + reason.size());
  if (p == nullptr) return *this;
  // 487 is stored as 4 and 87, which error_code() joins again.
  p[2] = static_cast<uint8_t>(code / 100);
  p[3] = static_cast<uint8_t>(code % 100);
  std::memcpy(p + 4, reason.data(), reason.size());
  return *this;
}

Builder& Builder::AddUnknownAttributes(std::span<const uint16_t> types) {
  // The length field holds the unpadded size: three types give 6, though the attribute's value
  // takes 8 bytes in the buffer.
  uint8_t* p = Reserve(kAttrUnknownAttributes, types.size() * 2);
  if (p == nullptr) return *this;
  for (size_t i = 0; i < types.size(); ++i) Store16(p + 2 * i, types[i]);
  return *this;
}

Builder& Builder::AddMessageIntegrity(std::span<const uint8_t> key) {
  // Taken before Reserve moves size_, so the MAC covers the header and earlier attributes but not
  // this one. Attributes added later are not protected.
  const size_t covered = size_;
  uint8_t* p = Reserve(kAttrMessageIntegrity, kIntegritySize);
  if (p == nullptr) return *this;
  // Reserve already set the length field to include this attribute, as the MAC requires.
  std::array<uint8_t, kIntegritySize> mac;
  if (!HmacSha1(key, std::span(buf_.data(), covered), {}, mac)) {
    failed_ = true;
    return *this;
  }
  std::memcpy(p, mac.data(), mac.size());
  return *this;
}

Builder& Builder::AddFingerprint() {
  // The CRC stops just before this attribute, but the length field it covers must already include
  // it, hence Reserve before Crc32. Adding anything afterwards would change that length and make
  // the CRC stale.
  const size_t covered = size_;
  uint8_t* p = Reserve(kAttrFingerprint, 4);
  if (p == nullptr) return *this;
  Store32(p, Crc32(std::span(buf_.data(), covered)) ^ kFingerprintXor);
  return *this;
}

// Empty after any failed step, so callers must check before sending. The span points into the
// builder and is valid only as long as it is.
std::span<const uint8_t> Builder::bytes() const {
  if (failed_) return {};
  return std::span(buf_.data(), size_);
}

std::string_view ReasonPhrase(int code) {
  switch (code) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 420: return "Unknown Attribute";
    case 487: return "Role Conflict";
    case 500: return "Server Error";
    default: return "Error";
  }
}

}  // namespace vorlane::rtc::stun
