// The engine's constructor with the interface list handed in, so tests can
// give it a machine of their own making.
#pragma once

#include <memory>
#include <vector>

#include "config/netaddr.hpp"
#include "sfu/engine.hpp"

namespace vorlane::sfu::detail {

Result<std::shared_ptr<Engine>> NewWithInterfaces(EngineConfig config, const std::vector<config::Iface>& ifaces);

}  // namespace vorlane::sfu::detail
