// Percent-decoding ("%41" -> "A") as used in URL path segments and RFC 2231
// parameter values: every "%" must be followed by two hexadecimal digits, "+" is an
// ordinary character, and the decoded bytes are returned as they are (they need not
// be valid UTF-8).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorlane::files {

// Empty when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> PercentDecode(std::string_view s);

}  // namespace vorlane::files
