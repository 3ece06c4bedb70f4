/*
 * Composes the software string and the commit identifier from character arrays declared here and
 * resolved at link time. The choice among them is a pure function, so tests can pass their own
 * inputs.
 */
#include "version/version.hpp"

#include <fmt/format.h>

namespace vorlane::version {
namespace build {
extern const char kStamped[];
extern const char kRevision[];
extern const char kModified[];
}  // namespace build

std::string Software() { return fmt::format("vorlane-server/{}", kNumber); }

std::string commitFrom(std::string_view stamped, std::string_view revision, std::string_view modified) {
  if (!stamped.empty()) return std::string(stamped);
  // substr clamps the count, so a shorter revision passes whole.
  std::string rev(revision.substr(0, 12));
  if (rev.empty()) return "unknown";
  if (modified == "true") rev += "-dirty";
  return rev;
}

const std::string& CommitID() {
  static const std::string id = commitFrom(build::kStamped, build::kRevision, build::kModified);
  return id;
}

std::string String() { return fmt::format("{} ({})", Software(), CommitID()); }

}  // namespace vorlane::version
