// Serving: builds the whole server from the configuration and runs it until an
// interrupt or terminate signal (orderly shutdown, no error; a second such signal
// during the shutdown ends the process at once with exit code 1); a hang-up reloads
// the certificate files. Under systemd (Type=notify) it reports readiness once
// serving and "stopping" when the shutdown begins.
#pragma once

#include "config/config.hpp"
#include "log/log.hpp"
#include "vorlane/core/error.hpp"

namespace vorlane::cmd {

Result<> serve(const config::Config& cfg, const log::Logger& logger);

}  // namespace vorlane::cmd
