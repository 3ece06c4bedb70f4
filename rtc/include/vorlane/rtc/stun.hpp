// STUN messages (RFC 8489, RFC 5389) as ICE uses them: binding requests,
// success and error responses, indications, with short-term credentials.
//
// Message is a checked, read-only view of a received buffer: Parse verifies the
// header, every attribute length, the value of every attribute it knows and the
// FINGERPRINT, so the accessors can trust what they read. Anything malformed is
// refused with a ParseError and should be dropped. Builder writes a message
// into a fixed buffer, with no allocation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vorlane/rtc/endpoint.hpp"

namespace vorlane::rtc::stun {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kHeaderSize = 20;

enum class Class : uint8_t { kRequest = 0, kIndication = 1, kSuccess = 2, kError = 3 };

inline constexpr uint16_t kBindingMethod = 0x001;

// Attribute types used here.
inline constexpr uint16_t kAttrMappedAddress = 0x0001;
inline constexpr uint16_t kAttrUsername = 0x0006;
inline constexpr uint16_t kAttrMessageIntegrity = 0x0008;
inline constexpr uint16_t kAttrErrorCode = 0x0009;
inline constexpr uint16_t kAttrUnknownAttributes = 0x000A;
inline constexpr uint16_t kAttrXorMappedAddress = 0x0020;
inline constexpr uint16_t kAttrPriority = 0x0024;
inline constexpr uint16_t kAttrUseCandidate = 0x0025;
inline constexpr uint16_t kAttrSoftware = 0x8022;
inline constexpr uint16_t kAttrFingerprint = 0x8028;
inline constexpr uint16_t kAttrIceControlled = 0x8029;
inline constexpr uint16_t kAttrIceControlling = 0x802A;

// Longest USERNAME accepted: two ICE ufrags of 256 characters and the colon.
inline constexpr size_t kMaxUsername = 513;
// Longest ERROR-CODE reason phrase (RFC 8489: fewer than 128 characters, 763 bytes).
inline constexpr size_t kMaxReason = 763;

using TransactionId = std::array<uint8_t, 12>;

// A fresh transaction id from the cryptographic random source.
TransactionId NewTransactionId();

enum class ParseError : uint8_t {
  kTooShort,             // fewer than 20 bytes
  kNotStun,              // top bits of the type set, or no magic cookie
  kBadLength,            // length field not a multiple of 4 or not the buffer size
  kTruncatedAttribute,   // an attribute runs past the end of the message
  kBadAttribute,         // a known attribute with an impossible value
  kMisplacedFingerprint, // FINGERPRINT not the last attribute
  kBadFingerprint,       // FINGERPRINT does not match the message
};
std::string_view ToString(ParseError e);

// The cheap test demultiplexers use before parsing: could these bytes be one
// whole STUN message (top bits clear, magic cookie, length field = size - 20)?
bool LooksLikeStun(std::span<const uint8_t> data);

struct ErrorCode {
  int code = 0;  // 300..699
  std::string_view reason;
};

class Message {
 public:
  // Checks data and returns a view on it; data must outlive the Message.
  static std::expected<Message, ParseError> Parse(std::span<const uint8_t> data);

  Class cls() const { return cls_; }
  uint16_t method() const { return method_; }
  TransactionId transaction_id() const;
  std::span<const uint8_t> bytes() const { return data_; }
  bool IsBindingRequest() const { return cls_ == Class::kRequest && method_ == kBindingMethod; }

  // The value of the first attribute of this type. Attributes after
  // MESSAGE-INTEGRITY (FINGERPRINT aside) are not covered by it and are ignored.
  std::optional<std::span<const uint8_t>> Find(uint16_t type) const;

  std::optional<std::string_view> username() const;
  std::optional<std::string_view> software() const;
  std::optional<uint32_t> priority() const;
  bool use_candidate() const { return Find(kAttrUseCandidate).has_value(); }
  std::optional<uint64_t> ice_controlling() const;
  std::optional<uint64_t> ice_controlled() const;
  std::optional<ErrorCode> error_code() const;
  std::optional<Endpoint> xor_mapped_address() const;

  bool has_integrity() const { return integrity_offset_ != 0; }
  bool has_fingerprint() const { return fingerprint_offset_ != 0; }
  // True when MESSAGE-INTEGRITY is present and is the HMAC-SHA1 of the message
  // under key (for short-term credentials, the password's bytes).
  bool CheckIntegrity(std::span<const uint8_t> key) const;
  bool CheckIntegrity(std::string_view key) const {
    return CheckIntegrity(std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
  }

  // Comprehension-required attribute types (below 0x8000) this code does not
  // handle; a request carrying any is answered with error 420.
  std::vector<uint16_t> UnknownRequired() const;

 private:
  explicit Message(std::span<const uint8_t> data) : data_(data) {}
  template <typename F>
  void ForEachCovered(F&& f) const;

  std::span<const uint8_t> data_;
  Class cls_ = Class::kRequest;
  uint16_t method_ = 0;
  uint32_t integrity_offset_ = 0;    // 0 = absent (an attribute never starts before 20)
  uint32_t fingerprint_offset_ = 0;
};

// Writes one message into a fixed internal buffer. Attributes are appended in
// call order; MESSAGE-INTEGRITY and then FINGERPRINT come last. A value that
// does not fit, or is invalid, fails the builder: bytes() is then empty.
class Builder {
 public:
  static constexpr size_t kCapacity = 1280;

  Builder(Class cls, uint16_t method, const TransactionId& tid);

  Builder& Add(uint16_t type, std::span<const uint8_t> value);
  Builder& AddUsername(std::string_view username);
  Builder& AddSoftware(std::string_view text);
  Builder& AddPriority(uint32_t priority);
  Builder& AddUseCandidate();
  Builder& AddIceControlling(uint64_t tie_breaker);
  Builder& AddIceControlled(uint64_t tie_breaker);
  Builder& AddXorMappedAddress(const Endpoint& endpoint);
  Builder& AddErrorCode(int code, std::string_view reason);
  Builder& AddUnknownAttributes(std::span<const uint16_t> types);
  Builder& AddMessageIntegrity(std::span<const uint8_t> key);
  Builder& AddMessageIntegrity(std::string_view key) {
    return AddMessageIntegrity(std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
  }
  Builder& AddFingerprint();

  std::span<const uint8_t> bytes() const;
  bool ok() const { return !failed_; }

 private:
  uint8_t* Reserve(uint16_t type, size_t value_size);
  void SetLength(size_t body);

  std::array<uint8_t, kCapacity> buf_{};
  size_t size_ = kHeaderSize;
  bool failed_ = false;
};

// The reason phrase this code sends with an error code ("Bad Request" for 400).
std::string_view ReasonPhrase(int code);

}  // namespace vorlane::rtc::stun
