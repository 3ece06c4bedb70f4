/*
 * Issues random hex credentials, checks them against Authorization headers and meters uploads per
 * user. Three maps share one mutex: token to entry, user to tokens in issue order, and user to
 * upload bucket. Issue fills them together, and revoking or pruning empties them together, so a
 * bucket lasts as long as its user's token list. The current time is always an argument, so the
 * caller's clock decides expiry and refill.
 */
#include "files/tokens.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <vector>

namespace vorlane::files {
namespace {

// Plain comparisons do not depend on the locale and accept negative char values, for which
// std::isspace is undefined.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

Result<std::string> RandomHex(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  if (n > 0 && RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) {
    const char* reason = ERR_reason_error_string(ERR_get_error());
    return fail("random source: {}", reason ? reason : "failure");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

Result<std::string> NewFileID() { return RandomHex(kFileIDBytes); }

bool ValidFileID(std::string_view id) {
  return id.size() == 2 * kFileIDBytes &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The result is a view into h and must not outlive it. A prefix followed only by spaces passes the
// length check and yields an empty token, not nullopt.
std::optional<std::string_view> BearerToken(std::string_view h) {
  constexpr std::string_view kPrefix = "bearer ";
  if (h.size() <= kPrefix.size()) return std::nullopt;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    char c = h[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[i]) return std::nullopt;
  }
  std::string_view token = h.substr(kPrefix.size());
  while (!token.empty() && isSpace(token.front())) token.remove_prefix(1);
  while (!token.empty() && isSpace(token.back())) token.remove_suffix(1);
  return token;
}

Tokens::Tokens(std::chrono::nanoseconds ttl) : ttl_(ttl > ttl.zero() ? ttl : kDefaultTokenTTL) {}

Result<IssuedToken> Tokens::Issue(std::string_view uid, TimePoint now) {
  // Drawn before the lock is taken, so a failing random source leaves the maps untouched and holds
  // up no other caller.
  auto token = RandomHex(kTokenBytes);
  if (!token) return fail(token.error().wrap("file token"));
  const TimePoint expires = now + std::chrono::duration_cast<TimePoint::duration>(ttl_);

  std::lock_guard lock(mu_);
  // Must come before the list reference below is taken, because pruning can erase this user's
  // list.
  pruneLocked(now);
  auto& list = byUID_[std::string(uid)];
  while (list.size() >= kTokensPerUser) {
    tokens_.erase(list.front());
    list.pop_front();
  }
  tokens_[*token] = Entry{std::string(uid), expires};
  list.push_back(*token);
  // try_emplace leaves an existing bucket alone, so asking for another token does not refill the
  // upload allowance.
  limiters_.try_emplace(std::string(uid), Bucket{kUploadBurst, now});
  return IssuedToken{std::move(*token), UnixMillis(expires)};
}

void Tokens::RevokeUID(std::string_view uid) {
  std::lock_guard lock(mu_);
  const std::string key(uid);
  if (auto it = byUID_.find(key); it != byUID_.end()) {
    for (const auto& t : it->second) tokens_.erase(t);
    byUID_.erase(it);
  }
  limiters_.erase(key);
}

std::optional<std::string> Tokens::Authenticate(std::string_view authorization, TimePoint now) const {
  const auto token = BearerToken(authorization);
  if (!token) return std::nullopt;
  std::lock_guard lock(mu_);
  const auto it = tokens_.find(std::string(*token));
  if (it == tokens_.end() || !(now < it->second.expires)) return std::nullopt;
  return it->second.uid;
}

std::optional<std::chrono::nanoseconds> Tokens::ReserveUpload(std::string_view uid, TimePoint now) {
  std::lock_guard lock(mu_);
  const auto it = limiters_.find(std::string(uid));
  if (it == limiters_.end()) return std::nullopt;
  Bucket& b = it->second;
  // A time at or before the last one adds nothing, and last never moves back, so no interval is
  // credited twice.
  if (now > b.last) {
    const double elapsed = std::chrono::duration<double>(now - b.last).count();
    b.tokens = std::min(kUploadBurst, b.tokens + elapsed * kUploadsPerSecond);
  }
  b.last = std::max(b.last, now);
  if (b.tokens >= 1) {
    b.tokens -= 1;
    return std::nullopt;
  }
  // With 0.25 left, the missing 0.75 at 0.5 per second gives a wait of 1.5 seconds.
  const double waitSeconds = (1 - b.tokens) / kUploadsPerSecond;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(waitSeconds));
}

void Tokens::Prune(TimePoint now) {
  std::lock_guard lock(mu_);
  pruneLocked(now);
}

// The caller must hold mu_: Issue calls this with the lock already taken, and std::mutex is not
// recursive.
void Tokens::pruneLocked(TimePoint now) {
  for (auto user = byUID_.begin(); user != byUID_.end();) {
    auto& list = user->second;
    // The predicate also removes the expired token from tokens_, keeping the map and the list in
    // step.
    std::erase_if(list, [&](const std::string& t) {
      const auto it = tokens_.find(t);
      if (it != tokens_.end() && now < it->second.expires) return false;
      if (it != tokens_.end()) tokens_.erase(it);
      return true;
    });
    if (list.empty()) {
      // The limiter goes first because the next line destroys the key that user->first refers to.
      limiters_.erase(user->first);
      user = byUID_.erase(user);
    } else {
      ++user;
    }
  }
}

}  // namespace vorlane::files
