// One session's voice peer: a peer connection the server offers and the
// client answers, replaced by a new generation (mid "a1", "a2", ...) on each
// restart. Offers reach the client in generation order, and an answer or
// candidate is checked against the generation it belongs to.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "sfu/api.hpp"
#include "sfu/core.hpp"
#include "sfu/forward.hpp"

namespace vorlane::sfu {

// Remote candidates one connection takes (answer lines and trickled ones
// together), and candidates buffered before the answer.
inline constexpr std::size_t MaxRemoteCandidates = 32;
inline constexpr std::size_t MaxCandidateBytes = 1024;

// Keeps the first `limit` "a=candidate:" lines of an SDP text and every other
// line, in order. Returns the text and how many candidate lines were kept and
// dropped.
struct LimitedSDP {
  std::string text;
  std::size_t kept = 0;
  std::size_t dropped = 0;
};
LimitedSDP limitSDPCandidates(std::string_view sdp, std::size_t limit);

// The settings every peer connection of the engine starts from (voice and
// video): the engine's transport, ICE timers, and the connection's messages in
// `log`, its warnings rate-limited. Fails with ErrClosed after Close.
Result<rtc::PeerConnectionConfig> connectionConfig(const std::shared_ptr<detail::EngineCore>& core,
                                                   const log::Logger& log);

class Peer final : public PeerAPI, public std::enable_shared_from_this<Peer> {
 public:
  // Creates the session's peer and hands its first offer to `signal` before
  // returning.
  static Result<std::shared_ptr<Peer>> New(std::shared_ptr<detail::EngineCore> core, SessionID session,
                                           Signal signal, StateCallback onState);
  ~Peer() override;

  Result<void> AddCandidate(const proto::ICECandidate& candidate) override;
  Result<void> Close() override;
  Result<void> HandleAnswer(const proto::SDP& answer) override;
  Result<void> Restart() override;
  sfu::Stats Stats() override;

  // The current connection's state, and whether its selected pair is TCP.
  struct Census {
    PeerState state = PeerState::New;
    bool tcp = false;
  };
  Census census();

  // The mid of the current connection's audio section ("" without one).
  std::string CurrentMid();

  struct Conn;

 private:
  Peer(std::shared_ptr<detail::EngineCore> core, std::shared_ptr<SessionState> sess, Signal signal,
       StateCallback onState);

  struct Offer {
    std::uint64_t gen = 0;
    std::string sdp;
  };
  Result<Offer> startConnLocked();
  Result<std::shared_ptr<Conn>> newConn(std::uint64_t gen);
  void dropConnLocked();
  void sendOffer(const Offer& offer);
  void detach();
  void onTrack(const std::shared_ptr<Conn>& c, const std::shared_ptr<rtc::RemoteTrack>& track);
  void onState(const std::shared_ptr<Conn>& c, rtc::PeerConnectionState s);
  void checkTransport(Conn& c);
  void installDownstream(Conn& c);

  const std::shared_ptr<detail::EngineCore> core_;
  const std::shared_ptr<SessionState> sess_;
  const Signal signal_;
  const StateCallback onState_;
  const log::Logger log_;
  const std::shared_ptr<PeerCounters> counters_;
  const std::shared_ptr<Forwarder> forwarder_;

  std::mutex mu_;  // conn_, gen_ and the current connection's answer and candidate state
  std::shared_ptr<Conn> conn_;
  std::uint64_t gen_ = 0;
  std::atomic<bool> closed_{false};

  std::mutex sigMu_;  // orders the offers handed to signal_
  std::atomic<std::uint64_t> curGen_{0};
};

// A transport connection's state as the engine reports it.
PeerState stateOf(rtc::PeerConnectionState s);

}  // namespace vorlane::sfu
