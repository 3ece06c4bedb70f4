// Private files and directories: the data directory, the database and its backups,
// the TLS key and the one-time admin key file are readable and writable only by the
// account the server runs as. On POSIX systems that means modes 0700 and 0600, set
// at creation so that no other user can open a path in the moment before a chmod.
#pragma once

#include <filesystem>
#include <string_view>

#include "vorlane/core/error.hpp"

namespace vorlane::fsperm {

// Creates dir and its missing parents with mode 0700, then makes dir itself
// private (an existing directory is tightened to 0700).
Result<> MkdirPrivate(const std::filesystem::path& dir);

// Makes an existing file (0600) or directory (0700) private. A path that cannot be
// examined is reported as it comes; a failure to change it as "restrict <path>: ...".
Result<> Restrict(const std::filesystem::path& path);

// Writes data to path through a private temporary file in the same directory,
// flushed to disk and renamed over path, so readers see the old or the new content
// and never a partial file.
Result<> WriteFile(const std::filesystem::path& path, std::string_view data);

// Whether accounts other than root and the server's own may modify path: it is
// writable by group or others, or owned by another account. Errors count as "no":
// the caller only warns.
bool WritableByOthers(const std::filesystem::path& path);

}  // namespace vorlane::fsperm
