// Channel passwords, kept only as Argon2id hashes in the self-describing text
//   $argon2id$v=19$m=<KiB>,t=<passes>,p=<lanes>$<salt>$<key>
// (salt and key in standard base64 without padding). Hashing and verifying take tens
// of milliseconds and about 19 MiB each: they block, so callers run them on a worker
// pool and bound how many run at once.
#pragma once

#include <string>
#include <string_view>

#include "vorlane/core/error.hpp"

namespace vorlane::store {

inline const Sentinel ErrMalformedHash{"store: malformed password hash"};

// Hashes the password's bytes as they are (no normalisation) with a fresh 16-byte
// salt, 19456 KiB, 2 passes, 1 lane and a 32-byte key. Fails only when the system's
// random source or memory does.
Result<std::string> HashPassword(std::string_view password);

// Whether password matches hash, using the parameters written in the hash. A text
// that is not such a hash, or whose parameters would cost more than 256 MiB or 16
// passes, is refused with ErrMalformedHash before any work.
Result<bool> verifyPassword(std::string_view hash, std::string_view password);

// True only for a well-formed hash that matches; a malformed hash is no match.
bool VerifyPassword(std::string_view hash, std::string_view password);

}  // namespace vorlane::store
