// Readiness and stopping notifications for systemd (Type=notify). Without a
// NOTIFY_SOCKET in the environment (not started by systemd) they do nothing.
#pragma once

#include <string_view>

namespace vorlane::cmd {

// Sends one state line ("READY=1", "STOPPING=1", "RELOADING=1") to the service
// manager. Returns false only when a manager is present and the send failed.
bool notifyServiceManager(std::string_view state);

}  // namespace vorlane::cmd
