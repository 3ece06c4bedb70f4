// The bootstrap admin key: while nobody holds the admin role, the server keeps one
// unused admin privilege key, stores it in a private file in the data directory and
// shows it in a banner at start; once an admin exists, leftovers are revoked and
// the file is removed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "log/log.hpp"
#include "store/store.hpp"
#include "vorlane/core/error.hpp"

namespace vorlane::app {

inline constexpr std::string_view kAdminTokenFile = "admin-token.txt";

// Where the banner goes and whether it may show the key: only a console may. A
// log file or the journal keeps what it is given, so it learns where the key
// file is instead.
struct Banner {
  FILE* out = nullptr;
  bool showKey = false;
};

// The key file's content for a key.
std::string adminKeyFileText(std::string_view key);
// The key a key file holds, or "" when the text is not such a file.
std::string adminKeyFromFileText(std::string_view text);

// The banner: the key between two lines of "=" when shown, otherwise where to find
// it (or, when the file could not be written, how to make another key).
std::string adminBannerText(std::string_view key, const std::filesystem::path& file, bool showKey,
                            bool fileWritten);

// Makes sure a bootstrap admin key exists while no admin does (writing its file and
// the banner), or cleans up after one once an admin exists. Gives the key, or "" when
// an admin exists. Store failures fail it; a key file that cannot be written is only
// logged.
Result<std::string> bootstrapAdmin(store::Store& st, const store::Ctx& ctx, const std::filesystem::path& file,
                                   const log::Logger& log, const Banner& banner, int64_t nowMs);

}  // namespace vorlane::app
