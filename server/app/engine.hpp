// The media engine the assembly builds. When the build has no engine, a stand-in
// with the same surface takes its place: the server then serves signalling, chat
// and files, and every voice peer fails to start with a clear error.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sfu/api.hpp"
#include "vorlane/core/error.hpp"

#if VORLANE_HAVE_ENGINE
#include "sfu/engine.hpp"
#endif

namespace vorlane::app {

#if VORLANE_HAVE_ENGINE

using Engine = sfu::Engine;
inline Result<std::shared_ptr<Engine>> NewEngine(sfu::EngineConfig config) { return sfu::New(std::move(config)); }

#else

class Engine final : public sfu::EngineAPI {
 public:
  Result<void> Close() override { return {}; }
  Result<std::shared_ptr<sfu::PeerAPI>> NewPeer(sfu::SessionID, sfu::Signal, sfu::StateCallback) override {
    return fail("sfu: this build has no media engine");
  }
  std::shared_ptr<sfu::PeerAPI> Peer(sfu::SessionID) override { return nullptr; }
  void RemovePeer(sfu::SessionID) override {}
  void SetDeaf(sfu::SessionID, bool) override {}
  void SetRoutes(sfu::SessionID, const sfu::Routes&) override {}

  std::optional<std::string> TCPAddr() const { return std::nullopt; }
  std::vector<std::string> UDPAddrs() const { return {}; }
};

inline Result<std::shared_ptr<Engine>> NewEngine(sfu::EngineConfig) { return std::make_shared<Engine>(); }

#endif

}  // namespace vorlane::app
