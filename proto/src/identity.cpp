/*
 * Proves that a peer holds the private half of an Ed25519 key and derives a user ID from the
 * public half. VerifyHello decodes the key and signature from strict base64, rebuilds the signed
 * text from the nonce and fingerprint its caller passes, and hashes the key into an ID only after
 * the signature holds. NewNonce makes random nonces in the same base64 form. The functions share
 * no state, and bad input comes back as an empty optional, false or a Result error.
 */
#include "vorlane/proto/identity.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <memory>

namespace vorlane::proto {
namespace {

bool base64Letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '+' || c == '/';
}

}  // namespace

std::string EncodeBase64(std::span<const std::uint8_t> data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');  // EVP_EncodeBlock adds a NUL
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                static_cast<int>(data.size()));
  // The returned count leaves out the NUL: 32 bytes allocate 45 characters and keep 44.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::vector<std::uint8_t>> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  // This counts a "=" even if the last character is not one: "Zg=A" then leaves the body "Zg=",
  // which the letter check refuses.
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  const auto body = text.substr(0, text.size() - padding);
  if (!std::all_of(body.begin(), body.end(), base64Letter)) return std::nullopt;
  if (text.empty()) return std::vector<std::uint8_t>{};

  // The text is checked, so OpenSSL's block decoder (which would skip blanks and
  // accept a misplaced "=") only sees canonical input.
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // OpenSSL counts three bytes for every group, padded or not, so "Zg==" gives n = 3 and keeps 1.
  // The text has at least four characters here, so the subtraction cannot wrap.
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

std::string UIDFromPubKey(std::span<const std::uint8_t> pubKey) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(pubKey.data(), pubKey.size(), digest.data());
  // 16 bytes encode to 24 characters ending in "==", so 22 remain once the padding is cut.
  std::string uid = EncodeBase64(std::span(digest).first(16));
  for (char& c : uid) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  uid.erase(uid.find_last_not_of('=') + 1);
  return uid;
}

std::string AuthMessage(std::string_view nonce, std::string_view fingerprint) {
  std::string msg = "vorlane-auth-v1|";
  msg += nonce;
  msg += '|';
  // Only A to Z are folded, whatever the locale; the nonce is copied unchanged because case
  // matters in base64.
  for (char c : fingerprint) msg += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return msg;
}

bool VerifyEd25519(std::span<const std::uint8_t> pubKey, std::string_view message,
                   std::span<const std::uint8_t> signature) {
  if (pubKey.size() != PubKeySize || signature.size() != SignatureSize) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pubKey.data(), pubKey.size()),
      EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx) return false;
  // Ed25519 hashes internally: no digest, and only the one-shot call works.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // OpenSSL may also return a negative value on error, so only 1 counts as a match.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

Result<std::string> VerifyHello(const Hello& hello, std::string_view nonce,
                                std::string_view fingerprint) {
  auto pub = DecodeBase64(hello.PubKey);
  if (!pub || pub->size() != PubKeySize) return fail("invalid public key");
  auto sig = DecodeBase64(hello.Sig);
  if (!sig || sig->size() != SignatureSize) return fail("invalid signature encoding");
  if (!VerifyEd25519(*pub, AuthMessage(nonce, fingerprint), *sig)) {
    return fail("signature mismatch");
  }
  return UIDFromPubKey(*pub);
}

Result<std::string> NewNonce() {
  std::array<std::uint8_t, NonceSize> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return fail("random source failed");
  }
  return EncodeBase64(bytes);
}

}  // namespace vorlane::proto
