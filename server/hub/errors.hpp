// Error records shared by the hub's handlers and rules.
#pragma once

#include <string_view>

#include "hub/limiter.hpp"
#include "vorlane/proto/proto.hpp"

namespace vorlane::hub {

proto::Error badRequest(std::string_view text);
proto::Error errInvalid(std::string_view text);
proto::Error errForbidden(std::string_view text);
proto::Error errNotFound(std::string_view what);  // "<what> not found"
proto::Error rateLimited(Duration wait);

}  // namespace vorlane::hub
