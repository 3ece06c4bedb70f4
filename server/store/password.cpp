/*
 * Turns a password into a self-describing Argon2id text and checks a password against such a text.
 * Both directions end in derive, the one place that calls the Argon2 library to make a key:
 * hashing gives it a fresh random salt and the fixed costs below, verifying gives it the salt,
 * costs and key length read from the text. Parsing and the limit checks finish before derive runs,
 * so a refused text costs almost nothing.
 */
#include "store/password.hpp"

#include <argon2.h>
#include <openssl/crypto.h>

#include <charconv>
#include <vector>

#include "store/codec.hpp"

namespace vorlane::store {
namespace {

constexpr uint32_t kVersion = ARGON2_VERSION_13;  // 19
// These costs apply to new hashes only. A stored hash is verified with its own, so changing them
// keeps old hashes valid; kVersion is different, since verifyPassword accepts that version alone.
constexpr uint32_t kMemoryKiB = 19456;
constexpr uint32_t kPasses = 2;
constexpr uint32_t kLanes = 1;
constexpr size_t kSaltBytes = 16;
constexpr size_t kKeyBytes = 32;

// What a stored hash may ask for: beyond this one check costs too much.
constexpr uint64_t kMaxMemoryKiB = 262144;  // 256 MiB
constexpr uint64_t kMaxPasses = 16;
constexpr uint64_t kMaxLanes = 16;
constexpr size_t kMinSaltBytes = 8;
constexpr size_t kMinKeyBytes = 16;
constexpr size_t kMaxKeyBytes = 64;

struct Params {
  uint32_t memoryKiB, passes, lanes;
};

// Reads a decimal number at the start of text and moves text past it.
bool number(std::string_view& text, uint64_t& out) {
  // An unsigned from_chars refuses a minus sign and reports overflow. Reading into 64 bits lets
  // 4294967297 reach the range check as itself, not wrapped to 1.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc()) return false;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return true;
}

bool literal(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = text.find(sep);
    // Empty pieces are kept: the leading '$' gives an empty fields[0], which is why a full hash
    // has six fields and not five.
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

Result<std::string> derive(std::string_view password, std::string_view salt, const Params& p, size_t keyBytes) {
  // Argon2 needs at least 8 KiB per lane; smaller requests are raised to that.
  const uint32_t memory = std::max(p.memoryKiB, 8 * p.lanes);
  std::string key(keyBytes, '\0');
  const int rc = argon2id_hash_raw(p.passes, memory, p.lanes, password.data(), password.size(), salt.data(),
                                   salt.size(), key.data(), key.size());
  if (rc != ARGON2_OK) return fail("argon2: {}", argon2_error_message(rc));
  return key;
}

}  // namespace

Result<std::string> HashPassword(std::string_view password) {
  auto salt = codec::RandomBytes(kSaltBytes);
  if (!salt) return salt;
  auto key = derive(password, *salt, {kMemoryKiB, kPasses, kLanes}, kKeyBytes);
  if (!key) return key;
  return fmt::format("$argon2id$v={}$m={},t={},p={}${}${}", kVersion, kMemoryKiB, kPasses, kLanes,
                     codec::Base64Raw(*salt), codec::Base64Raw(*key));
}

Result<bool> verifyPassword(std::string_view hash, std::string_view password) {
  const auto malformed = std::unexpected(Error(ErrMalformedHash));
  const auto fields = split(hash, '$');
  if (fields.size() != 6 || fields[1] != "argon2id") return malformed;

  std::string_view version = fields[2];
  uint64_t v = 0;
  if (!literal(version, "v=") || !number(version, v) || !version.empty() || v != kVersion) return malformed;

  std::string_view cost = fields[3];
  uint64_t m = 0, t = 0, p = 0;
  if (!literal(cost, "m=") || !number(cost, m) || !literal(cost, ",t=") || !number(cost, t) ||
      !literal(cost, ",p=") || !number(cost, p) || !cost.empty()) {
    return malformed;
  }
  if (m < 1 || m > kMaxMemoryKiB || t < 1 || t > kMaxPasses || p < 1 || p > kMaxLanes) return malformed;

  const auto salt = codec::DecodeBase64Raw(fields[4]);
  if (!salt || salt->size() < kMinSaltBytes) return malformed;
  const auto want = codec::DecodeBase64Raw(fields[5]);
  if (!want || want->size() < kMinKeyBytes || want->size() > kMaxKeyBytes) return malformed;

  // The limits above hold each value to 262144 or less, so narrowing to 32 bits loses nothing.
  const Params params{static_cast<uint32_t>(m), static_cast<uint32_t>(t), static_cast<uint32_t>(p)};
  // Deriving exactly as many bytes as are stored keeps both buffers the same length for the
  // comparison.
  auto got = derive(password, *salt, params, want->size());
  if (!got) return std::unexpected(std::move(got).error());
  // Every byte is compared whatever the earlier ones were.
  return CRYPTO_memcmp(got->data(), want->data(), want->size()) == 0;
}

// A failed derivation also counts as false here; callers that must tell it from a wrong password
// need verifyPassword.
bool VerifyPassword(std::string_view hash, std::string_view password) {
  auto ok = verifyPassword(hash, password);
  return ok && *ok;
}

}  // namespace vorlane::store
