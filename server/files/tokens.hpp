// File tokens: short-lived bearer credentials that the hub hands to logged-in users
// for the file API, and the per-user upload rate limit that lives as long as the
// user holds a token. Everything is in memory; after a restart clients ask again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "files/clock.hpp"
#include "vorlane/core/error.hpp"

namespace vorlane::files {

inline constexpr std::chrono::hours kDefaultTokenTTL{1};
inline constexpr std::size_t kTokensPerUser = 8;  // issuing one more drops the oldest
inline constexpr std::size_t kTokenBytes = 24;    // 48 hex digits
inline constexpr std::size_t kFileIDBytes = 16;   // 32 hex digits

// Lower-case hex of n bytes from the system's cryptographic random source.
Result<std::string> RandomHex(std::size_t n);

// A new file id, which is also the file's name on disk.
Result<std::string> NewFileID();

// Exactly 32 characters of 0-9 and a-f: the only ids ever looked up or opened.
bool ValidFileID(std::string_view id);

// The credential of an Authorization header: longer than 7 characters, starting with
// "bearer " in any case; the rest without surrounding white space.
std::optional<std::string_view> BearerToken(std::string_view authorization);

struct IssuedToken {
  std::string token;
  std::int64_t expiresMs;  // Unix milliseconds
};

class Tokens {
 public:
  // Uploads per user: a bucket of 10 refilled at one every two seconds, full at first.
  static constexpr double kUploadsPerSecond = 0.5;
  static constexpr double kUploadBurst = 10;

  // A ttl of zero or less means the default of one hour.
  explicit Tokens(std::chrono::nanoseconds ttl = {});

  std::chrono::nanoseconds TTL() const { return ttl_; }

  // A new token for uid, valid until now + ttl. Prunes expired tokens first.
  Result<IssuedToken> Issue(std::string_view uid, TimePoint now);

  // Invalidates every token of uid and forgets its upload rate limiter (a ban).
  void RevokeUID(std::string_view uid);

  // The user a request acts for, from its Authorization header; empty when the token
  // is unknown or expired. Expired tokens stay until the next prune.
  std::optional<std::string> Authenticate(std::string_view authorization, TimePoint now) const;

  // Takes one upload from uid's bucket. Empty when allowed (a user without a limiter
  // is allowed); otherwise how long until the next upload would be, and nothing is
  // taken.
  std::optional<std::chrono::nanoseconds> ReserveUpload(std::string_view uid, TimePoint now);

  // Drops expired tokens; a user left without tokens also loses its rate limiter.
  void Prune(TimePoint now);

 private:
  struct Entry {
    std::string uid;
    TimePoint expires;
  };
  struct Bucket {
    double tokens = kUploadBurst;
    TimePoint last;
  };

  void pruneLocked(TimePoint now);

  const std::chrono::nanoseconds ttl_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> tokens_;
  std::unordered_map<std::string, std::deque<std::string>> byUID_;  // oldest first
  std::unordered_map<std::string, Bucket> limiters_;
};

}  // namespace vorlane::files
