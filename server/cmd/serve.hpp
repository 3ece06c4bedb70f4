// Serving: builds the whole server from the configuration and runs it until an
// interrupt or terminate signal; a hang-up reloads the certificate files.
#pragma once

#include "config/config.hpp"
#include "log/log.hpp"
#include "vorlane/core/error.hpp"

namespace vorlane::cmd {

Result<> serve(const config::Config& cfg, const log::Logger& logger);

}  // namespace vorlane::cmd
