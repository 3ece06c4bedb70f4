// What the engine and its voice peers share: the network setup made by New,
// the session table and its lock-free copy for the forwarding path.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "log/log.hpp"
#include "loglimit/loglimit.hpp"
#include "sfu/api.hpp"
#include "sfu/forward.hpp"
#include "sfu/media_metrics.hpp"
#include "sfu/netplan.hpp"
#include "vorlane/rtc/candidate.hpp"
#include "vorlane/rtc/dtls.hpp"
#include "vorlane/rtc/peer_connection.hpp"
#include "vorlane/rtc/tcp_mux.hpp"
#include "vorlane/rtc/tick_group.hpp"
#include "vorlane/rtc/udp_mux.hpp"

namespace vorlane::sfu::detail {

struct EngineCore {
  log::Logger log;
  NetPlan net;
  boost::asio::any_io_executor executor;
  std::shared_ptr<const rtc::DtlsCertificate> certificate;
  std::shared_ptr<rtc::UdpMux> udpMux;  // taken away by Close, under mu
  std::vector<rtc::Endpoint> udpAddrs;  // bind order
  std::shared_ptr<rtc::TcpMux> tcpMux;  // absent when ICE-TCP is off; taken away by Close, under mu
  std::optional<std::string> tcpAddr;
  std::vector<std::string> netTypes;
  std::vector<rtc::NatRule> rewrite;
  std::vector<rtc::Candidate> candidates;  // offered by every connection
  UpstreamLimit upLimit;
  std::shared_ptr<MediaMetrics> metrics = std::make_shared<MediaMetrics>(nullptr);
  // How often a peer connection runs its ICE and DTLS timers.
  std::chrono::milliseconds tick{100};
  // Voice connections need no fine timing once connected (no retransmission
  // requests to time): all of them then tick together from this one timer,
  // four times a second.
  std::shared_ptr<rtc::TickGroup> voiceTicks;
  // Transport failures (a bad fingerprint, a handshake time-out, lost
  // consent) are any client's to cause: each kind is logged at warn once a
  // minute and at most 20 a minute in all, the rest at debug.
  loglimit::Limiter transportWarnings{std::chrono::minutes(1), std::chrono::minutes(1), 20, 1024};

  std::mutex mu;  // guards sessions, closed, each session's peer, the muxes after New, and publishing
  SessionMap sessions;
  bool closed = false;
  const std::shared_ptr<Registry> registry = std::make_shared<Registry>();

  void publishLocked() { registry->publish(sessions); }

  std::shared_ptr<SessionState> sessionLocked(SessionID id) {
    auto& s = sessions[id];
    if (!s) {
      s = std::make_shared<SessionState>(id);
      publishLocked();
    }
    return s;
  }

  // With mu held.
  rtc::PeerTransportConfig transport() const {
    rtc::PeerTransportConfig t;
    t.certificate = certificate;
    t.udp_mux = udpMux;
    t.tcp_mux = tcpMux;
    t.candidates = candidates;
    t.remote_filter = [plan = net](const boost::asio::ip::address& ip) { return plan.remoteIPAllowed(ip); };
    return t;
  }
};

}  // namespace vorlane::sfu::detail
