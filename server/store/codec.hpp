// Small encodings and primitives the store needs: base64 without padding, hex,
// SHA-256 and the system's cryptographic random source. Internal to the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlane/core/error.hpp"

namespace vorlane::store::codec {

// Base64 without trailing "=": the standard alphabet ("+", "/") or the URL-safe one
// ("-", "_").
std::string Base64Raw(std::string_view bytes, bool urlSafe = false);
// Decodes standard-alphabet base64 without padding; nullopt for any other text.
std::optional<std::string> DecodeBase64Raw(std::string_view text);

std::string Hex(std::string_view bytes);
std::string SHA256(std::string_view data);

// n bytes from the operating system's cryptographic random source.
Result<std::string> RandomBytes(size_t n);

}  // namespace vorlane::store::codec
