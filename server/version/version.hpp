// The program's version and the commit it was built from.
#pragma once

#include <string>
#include <string_view>

namespace vorlane::version {

inline constexpr std::string_view kNumber = "0.2.0";

// "vorlane-server/0.2.0": the software string sent to clients.
std::string Software();

// The build's commit: the identifier stamped at build time when there is one,
// else the first 12 characters of the git revision (plus "-dirty" for a modified
// tree), else "unknown". Computed once.
const std::string& CommitID();

// "vorlane-server/0.2.0 (<commit>)".
std::string String();

// The rule behind CommitID, on explicit inputs.
std::string commitFrom(std::string_view stamped, std::string_view revision, std::string_view modified);

}  // namespace vorlane::version
