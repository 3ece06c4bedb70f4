// Client identities and the login signature. An identity is an Ed25519 key pair
// held by the client; the server knows it by its public key and the user id derived
// from it. At login the client signs "vorlane-auth-v1|<nonce>|<fingerprint>", which
// binds the server's fresh nonce and the TLS certificate it was served.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlane/core/error.hpp"
#include "vorlane/proto/records.hpp"

namespace vorlane::proto {

inline constexpr std::size_t PubKeySize = 32;
inline constexpr std::size_t SignatureSize = 64;
inline constexpr std::size_t NonceSize = 32;

// The user id: the first 16 bytes of SHA-256 of the raw public key in URL-safe
// base64 without padding (22 characters).
std::string UIDFromPubKey(std::span<const std::uint8_t> pubKey);

// The bytes a client signs: "vorlane-auth-v1|" + nonce + "|" + lower-case fingerprint.
std::string AuthMessage(std::string_view nonce, std::string_view fingerprint);

// Checks the hello's key and signature against the message for this nonce and
// fingerprint and gives the user id. Errors: "invalid public key", "invalid
// signature encoding", "signature mismatch".
Result<std::string> VerifyHello(const Hello& hello, std::string_view nonce,
                                std::string_view fingerprint);

// A fresh login nonce: 32 random bytes in standard base64 (44 characters).
Result<std::string> NewNonce();

// Plain Ed25519 (RFC 8032, no pre-hashing, no context).
bool VerifyEd25519(std::span<const std::uint8_t> pubKey, std::string_view message,
                   std::span<const std::uint8_t> signature);

// Standard base64 ("+" and "/", "=" padding). Decoding is strict: the length must be
// a multiple of 4, padding only at the end, no other characters (no blanks, no line
// breaks, no URL-safe letters).
std::string EncodeBase64(std::span<const std::uint8_t> data);
std::optional<std::vector<std::uint8_t>> DecodeBase64(std::string_view text);

}  // namespace vorlane::proto
