// The migration scripts, in order (internal to the store; tests build old database
// versions from them).
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "store/store.hpp"

namespace vorlane::store {

std::span<const std::string_view> Migrations();

}  // namespace vorlane::store
