// The media engine: owns the UDP sockets and ICE-TCP listener that carry all
// media, every voice peer connection, and the tables that say whose voice goes
// where. The hub talks to it through EngineAPI (api.hpp).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sfu/api.hpp"
#include "vorlane/core/error.hpp"

namespace vorlane::metrics {
class Registry;
}

namespace vorlane::sfu {

namespace detail {
struct EngineCore;
}
class VideoEngine;

class Engine final : public EngineAPI, public VideoAPI {
 public:
  // Use New; public only so that New can make one.
  explicit Engine(std::shared_ptr<detail::EngineCore> core);
  ~Engine() override;  // Close()
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Closes every peer and socket. Idempotent; later calls return the first result.
  Result<void> Close() override;
  Result<std::shared_ptr<PeerAPI>> NewPeer(SessionID session, Signal signal, StateCallback onState) override;
  std::shared_ptr<PeerAPI> Peer(SessionID session) override;
  void RemovePeer(SessionID session) override;
  void SetDeaf(SessionID session, bool deaf) override;
  void SetRoutes(SessionID session, const Routes& routes) override;

  Result<void> AddScreen(SessionID owner, ShareID share, std::int64_t kbpsCap) override;
  void RemoveScreen(ShareID share) override;
  void SetVideoEvents(std::shared_ptr<VideoEvents> events) override;
  void SetWatch(SessionID session, std::vector<ShareID> shares, Signal signal) override;
  Result<void> VideoDownAnswer(SessionID session, std::uint32_t gen, std::string_view sdp) override;
  Result<std::string> VideoUpOffer(SessionID session, std::string_view sdp) override;
  // The video side, for tests.
  const std::shared_ptr<VideoEngine>& video() const { return video_; }

  // The ICE-TCP listener's address, when ICE-TCP is on.
  std::optional<std::string> TCPAddr() const;
  // How often connected voice peers' round-trip time and jitter are sampled
  // for operators.
  static constexpr std::chrono::seconds StatsSampleInterval{10};
  // Counts peers by state at each render of `registry` and samples voice
  // figures from now on. Once, by New.
  void startMetrics(metrics::Registry& registry);

  // The bound UDP socket addresses ("192.0.2.1:5000", "[2001:db8::1]:5000"), in bind order.
  std::vector<std::string> UDPAddrs() const;

 private:
  const std::shared_ptr<detail::EngineCore> core_;
  const std::shared_ptr<VideoEngine> video_;
  std::mutex closeMu_;
  std::optional<Result<void>> closeResult_;
};

// Binds every socket of the network plan; nothing stays bound when it fails.
Result<std::shared_ptr<Engine>> New(EngineConfig config);

}  // namespace vorlane::sfu
