/*
 * Keeps the bootstrap admin key usable across restarts and clears it away once an admin exists.
 * bootstrapAdmin reads the key remembered in the file, lets the store confirm or replace it, then
 * writes the file again and prints the banner. An empty key from the store means an admin exists
 * and leads to the cleanup branch instead. The file text is built and parsed by a matching pair of
 * functions, so the two must change together.
 */
#include "app/admin.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "fsperm/fsperm.hpp"

namespace vorlane::app {
namespace fs = std::filesystem;
namespace {

// Part of the file format: adminKeyFromFileText compares it exactly, so after a change of wording
// the key in an existing file is no longer recognised.
constexpr std::string_view kFileHeader = "vorlane admin privilege key (one-time use, redeem it in the client):\n";
// Key files are tiny; anything bigger is not ours.
constexpr std::uintmax_t kMaxKeyFileBytes = 4096;

// The key remembered from an earlier start, or "" when there is no readable file.
std::string rememberedKey(const fs::path& file) {
  std::error_code ec;
  // The error_code form makes a missing file an ordinary case that gives "" instead of an
  // exception.
  const auto size = fs::file_size(file, ec);
  if (ec || size > kMaxKeyFileBytes) return {};
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return adminKeyFromFileText(text.str());
}

}  // namespace

std::string adminKeyFileText(std::string_view key) { return fmt::format("{}{}\n", kFileHeader, key); }

// "<header>K1\n" gives "K1". A text that lacks the newline after the key gives "", so a file cut
// short does not yield half a key.
std::string adminKeyFromFileText(std::string_view text) {
  if (!text.starts_with(kFileHeader)) return {};
  text.remove_prefix(kFileHeader.size());
  const auto end = text.find('\n');
  if (end == std::string_view::npos) return {};
  return std::string(text.substr(0, end));
}

std::string adminBannerText(std::string_view key, const fs::path& file, bool showKey, bool fileWritten) {
  const std::string rule(72, '=');
  if (showKey) {
    return fmt::format("\n{}\n  ADMIN PRIVILEGE KEY: {}\n  (also stored in {})\n{}\n\n", rule, key, file.string(), rule);
  }
  if (fileWritten) {
    return fmt::format("\n{}\n  ADMIN PRIVILEGE KEY: stored in {}\n  (redeem it in the client to become admin)\n{}\n\n",
                       rule, file.string(), rule);
  }
  return fmt::format(
      "\n{}\n  ADMIN PRIVILEGE KEY: could not be written to {}\n"
      "  (create one with: vorlane-server token create -role admin)\n{}\n\n",
      rule, file.string(), rule);
}

Result<std::string> bootstrapAdmin(store::Store& st, const store::Ctx& ctx, const fs::path& file,
                                   const log::Logger& log, const Banner& banner, int64_t nowMs) {
  auto token = st.EnsureAdminToken(ctx, nowMs, rememberedKey(file));
  if (!token) return std::unexpected(token.error());

  // A non-empty key means that no admin exists yet.
  if (!token->Key.empty()) {
    bool written = true;
    // A failed write does not end the start: the store already holds the key, and the flag makes a
    // banner that hides the key say how to create another.
    if (auto w = fsperm::WriteFile(file, adminKeyFileText(token->Key)); !w) {
      written = false;
      log.warn("cannot write admin token file", {{"file", file.string()}, {"err", w.error()}});
    }
    log.warn("no admin yet - redeem the privilege key from the banner or the token file in the client to become admin",
             {{"kind", token->Created ? "new" : "existing"}, {"file", file.string()}});
    if (banner.out != nullptr) {
      const std::string text = adminBannerText(token->Key, file, banner.showKey, written);
      std::fwrite(text.data(), 1, text.size(), banner.out);
      std::fflush(banner.out);
    }
    return token->Key;
  }

  // Revoking comes before removing the file: if the store fails here, the file stays and the next
  // start runs the cleanup again.
  auto revoked = st.RevokeBootstrapTokens(ctx);
  if (!revoked) return std::unexpected(revoked.error());
  if (*revoked > 0) log.info("revoked the unused bootstrap admin key (an admin exists)");
  std::error_code ec;
  // remove gives false when there was no file, so later starts log nothing.
  if (fs::remove(file, ec)) log.info("removed stale admin token file", {{"file", file.string()}});
  return std::string();
}

}  // namespace vorlane::app
