// Small text helpers shared by the parsers of settings and client input.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace vorlane {

// s without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// Number of code points in UTF-8 text (a byte of invalid UTF-8 counts as one).
size_t RuneCount(std::string_view s);

// ASCII lower case (settings keywords; not for user-visible text).
std::string AsciiLower(std::string_view s);

}  // namespace vorlane

namespace vorlane {

// A duration as log lines show it: "0s", "250ms", "10.001s", "1m0s", "1h2m3s".
std::string FormatDuration(std::chrono::milliseconds d);

}  // namespace vorlane
