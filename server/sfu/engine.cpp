/*
 * Builds, runs and tears down the media engine around one EngineCore that voice peers, video and
 * forwarding share. New lists the interfaces; NewWithInterfaces checks the settings, binds UDP,
 * sets up ICE-TCP and computes the candidates before an Engine exists. After that, calls change
 * the session table under core_->mu and publish a copy whenever a record is added or removed.
 * Peers are closed only after that lock is released. Screen calls pass straight to the
 * VideoEngine. Close empties the table, then closes peers, video and finally the sockets.
 */
#include "sfu/engine.hpp"

#include <algorithm>
#include <charconv>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "sfu/core.hpp"
#include "sfu/engine_internal.hpp"
#include "sfu/peer.hpp"
#include "sfu/video.hpp"

namespace vorlane::sfu {
namespace {

constexpr int SocketBufferBytes = 4 << 20;

// Sockets per media address: one receive thread each, and the kernel spreads
// clients over them by 5-tuple (SO_REUSEPORT), so media uses every core.
std::size_t socketsPerAddress() {
  // hardware_concurrency may return 0 when the count is unknown; the clamp turns that into 1, and
  // a 32-thread machine into 16.
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 16);
}

struct BoundUDP {
  std::shared_ptr<rtc::UdpMux> mux;
  std::vector<rtc::Endpoint> addrs;
};

// An address that cannot be bound is logged and skipped, so one bad interface does not stop the
// server. Only when no address yields a socket does this fail, with every collected reason in the
// text. `port` must already lie within 0 to 65535, since the cast below would cut off anything
// larger.
Result<BoundUDP> bindUDP(const log::Logger& log, const std::vector<IP>& media, int port) {
  std::vector<rtc::UdpSocket> sockets;
  std::vector<std::string> errors;
  for (const auto& ip : media) {
    const rtc::Endpoint at{ip, static_cast<std::uint16_t>(port)};
    auto group = rtc::UdpSocket::BindGroup(at, socketsPerAddress(), rtc::UdpSocketOptions{SocketBufferBytes, false});
    if (!group) {
      log.warn("sfu: skipping media address", {{"addr", at.ToString()}, {"err", group.error()}});
      errors.push_back(group.error().text());
      continue;
    }
    for (auto& s : *group) sockets.push_back(std::move(s));
  }
  if (sockets.empty()) {
    std::string text = "sfu: no usable local address for media";
    for (const auto& e : errors) text += "\n" + e;
    return fail(Error(std::move(text)));
  }
  BoundUDP out;
  out.mux = std::make_shared<rtc::UdpMux>(std::move(sockets));
  for (const auto& e : out.mux->LocalAddresses()) {
    const rtc::Endpoint addr{addrIP(e.address), e.port};
    if (std::find(out.addrs.begin(), out.addrs.end(), addr) == out.addrs.end()) out.addrs.push_back(addr);  // a group's sockets share theirs
  }
  return out;
}

// The port of a listener address text such as "0.0.0.0:443" or "[::]:443".
std::optional<std::uint16_t> portOf(std::string_view addr) {
  // The last colon is the one before the port even in IPv6 text: "[::]:443" gives "443". An
  // address without a port such as "[::1]" gives "1]", which the check below refuses.
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto digits = addr.substr(colon + 1);
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // The whole text must be a number that fits 16 bits: "443x" stops early, "70000" is out of range
  // and an empty text has no digits. Port 0 is refused because no client can connect to it.
  if (ec != std::errc() || end != digits.data() + digits.size() || port == 0) return std::nullopt;
  return port;
}

}  // namespace

Result<std::shared_ptr<Engine>> New(EngineConfig config) {
  auto ifaces = config::SystemInterfaces();
  if (!ifaces) return fail("sfu: list interfaces: {}", ifaces.error().text());
  return detail::NewWithInterfaces(std::move(config), *ifaces);
}

namespace detail {

Result<std::shared_ptr<Engine>> NewWithInterfaces(EngineConfig config, const std::vector<config::Iface>& ifaces) {
  // The cast makes a negative port huge (-1 becomes 4294967295), so one comparison refuses both
  // ends of the range and the later casts to 16 bits lose nothing.
  if (static_cast<unsigned>(config.UDPPort) > 65535 || static_cast<unsigned>(config.TCPPort) > 65535) {
    return fail("sfu: invalid port (udp {}, tcp {})", config.UDPPort, config.TCPPort);
  }
  if (!config.Executor) return fail("sfu: EngineConfig needs an executor");
  auto plan = newNetPlan(config);
  if (!plan) return std::unexpected(plan.error());
  auto publicIPs = parsePublicIPs(config.PublicIPs);
  if (!publicIPs) return std::unexpected(publicIPs.error());
  const auto addrs = localAddrs(*plan, ifaces);
  if (addrs.media.empty()) return fail("sfu: no usable local address for media");

  auto core = std::make_shared<EngineCore>();
  core->log = config.Logger ? *config.Logger : log::Default();
  core->net = *plan;
  core->executor = config.Executor;
  core->voiceTicks = rtc::TickGroup::Create(core->executor, std::max(core->tick, std::chrono::milliseconds(250)));
  core->upLimit = config.Upstream.value_or(UpstreamLimit{});
  // Without a registry the core keeps the MediaMetrics it was created with, so core->metrics is
  // used without a null check.
  if (config.Metrics) core->metrics = std::make_shared<MediaMetrics>(config.Metrics);
  auto cert = rtc::DtlsCertificate::Generate();
  if (!cert) return fail("sfu: certificate: {}", cert.error().text());
  core->certificate = std::move(*cert);

  // Sockets come after the checks of the settings, so the returns above have none to close.
  auto udp = bindUDP(core->log, addrs.media, config.UDPPort);
  if (!udp) return std::unexpected(udp.error());
  core->udpMux = udp->mux;
  core->udpAddrs = udp->addrs;

  // ICE-TCP: connections handed over from the shared HTTPS port, or a
  // listener of our own. Candidates name every media address at the port
  // clients connect to.
  std::vector<rtc::Endpoint> tcpEndpoints;
  if (config.TCPListener || config.TCPPort > 0) {
    core->tcpMux = std::make_shared<rtc::TcpMux>(
        core->executor, rtc::TcpMuxOptions{std::chrono::seconds(5), std::chrono::seconds(30), SocketBufferBytes});
    std::optional<std::uint16_t> port;
    if (config.TCPListener) {
      core->tcpAddr = config.TCPListener->Addr();
      port = portOf(*core->tcpAddr);
      // The listener's callback may outlive the engine, so it holds the mux weakly; a strong
      // pointer would keep the mux alive after Close.
      std::weak_ptr<rtc::TcpMux> mux = core->tcpMux;
      config.TCPListener->OnConnection([mux](boost::asio::ip::tcp::socket socket, std::string alreadyRead) {
        // After Close the mux is gone and the socket closes here.
        if (auto m = mux.lock()) m->Handoff(std::move(socket), std::vector<std::uint8_t>(alreadyRead.begin(), alreadyRead.end()));
      });
    } else {
      IP host = boost::asio::ip::address_v6::any();
      if (plan->listen) {
        host = *plan->listen;
      } else if (plan->v4Only) {
        host = boost::asio::ip::address_v4::any();
      }
      auto bound = core->tcpMux->Listen({host, static_cast<std::uint16_t>(config.TCPPort)});
      // Only the IPv6 wildcard falls back. A configured address that cannot be bound is an error,
      // not a reason to listen somewhere else.
      if (!bound && host.is_v6() && host.is_unspecified()) {
        // Both families on a machine without IPv6: IPv4 alone.
        bound = core->tcpMux->Listen({boost::asio::ip::address_v4::any(), static_cast<std::uint16_t>(config.TCPPort)});
      }
      if (!bound) {
        // UDP was bound earlier, so both muxes are closed before the error goes out.
        core->tcpMux->Close();
        core->udpMux->Close();
        return fail("sfu: ICE-TCP listen: {}", bound.error().text());
      }
      core->tcpAddr = bound->ToString();
      port = bound->port;
    }
    if (port) {
      for (const auto& ip : addrs.media) tcpEndpoints.push_back({ip, *port});
    } else {
      core->log.warn("sfu: ICE-TCP listener address has no port; no TCP candidates are offered",
                     {{"addr", *core->tcpAddr}});
    }
  }
  core->netTypes = networkTypes(core->udpAddrs, addrs.media, core->tcpMux != nullptr);
  core->rewrite = rewriteRules(*publicIPs, addrs.all, core->udpAddrs);
  core->candidates = rtc::HostCandidates({core->udpAddrs, tcpEndpoints, core->rewrite});
  {
    std::lock_guard lock(core->mu);
    core->publishLocked();
  }

  std::vector<std::string> udpText;
  for (const auto& e : core->udpAddrs) udpText.push_back(e.ToString());
  std::vector<std::string> publicText;
  for (const auto& ip : *publicIPs) publicText.push_back(ip.to_string());
  const auto udpList = fmt::format("{}", fmt::join(udpText, ","));
  const auto netList = fmt::format("{}", fmt::join(core->netTypes, ","));
  const auto publicList = fmt::format("{}", fmt::join(publicText, ","));
  if (core->tcpAddr) {
    core->log.info("sfu: media listening", {{"udp", udpList},
                                            {"networks", netList},
                                            {"public", publicList},
                                            {"rewrite", !core->rewrite.empty()},
                                            {"ice_tcp", *core->tcpAddr}});
  } else {
    core->log.info("sfu: media listening",
                   {{"udp", udpList}, {"networks", netList}, {"public", publicList}, {"rewrite", !core->rewrite.empty()}});
  }
  auto engine = std::make_shared<Engine>(std::move(core));
  if (config.Metrics) engine->startMetrics(*config.Metrics);
  return engine;
}

}  // namespace detail

// core_ is declared before video_ and so is initialised first; video_ reads core_ because the
// parameter has already been moved from.
Engine::Engine(std::shared_ptr<detail::EngineCore> core)
    : core_(std::move(core)), video_(std::make_shared<VideoEngine>(core_, executorScheduler(core_->executor))) {}

Engine::~Engine() { (void)Close(); }

namespace {

// The session's voice peers, taken under the engine lock, for work done without it.
std::vector<std::shared_ptr<sfu::Peer>> currentPeers(detail::EngineCore& core) {
  std::vector<std::shared_ptr<sfu::Peer>> peers;
  std::lock_guard lock(core.mu);
  for (const auto& [id, s] : core.sessions) {
    if (s->peer) peers.push_back(s->peer);
  }
  return peers;
}

// Every StatsSampleInterval, each connected voice peer's round-trip time and jitter.
void scheduleSample(const std::shared_ptr<Scheduler>& scheduler, std::weak_ptr<detail::EngineCore> weak) {
  // A one-shot timer that arms itself again after each round. It holds the core weakly and ends
  // for good once the core is gone or closed.
  scheduler->after(Engine::StatsSampleInterval, [scheduler, weak] {
    auto core = weak.lock();
    if (!core) return;
    {
      std::lock_guard lock(core->mu);
      if (core->closed) return;
    }
    // The lock taken above is released by now: currentPeers locks the same non-recursive mutex,
    // and Stats runs without it.
    for (const auto& p : currentPeers(*core)) core->metrics->samplePeer(p->Stats());
    scheduleSample(scheduler, weak);
  });
}

}  // namespace

void Engine::startMetrics(metrics::Registry& registry) {
  // Peers by state are counted when the page is rendered, so they are never stale.
  registry.onRender([weak = std::weak_ptr<detail::EngineCore>(core_),
                      weakVideo = std::weak_ptr<VideoEngine>(video_)] {
    // The registry may still hold this callback when the engine is gone, hence the weak pointers.
    auto core = weak.lock();
    if (!core) return;
    MediaMetrics::PeerCensus census;
    for (const auto& p : currentPeers(*core)) {
      const auto c = p->census();
      ++census.byState[static_cast<std::size_t>(c.state)];
      if (c.state == PeerState::Connected) ++(c.tcp ? census.tcp : census.udp);
    }
    if (auto video = weakVideo.lock()) video->countPeers(census.videoByState);
    core->metrics->setCensus(census);
  });
  scheduleSample(executorScheduler(core_->executor), core_);
}

Result<void> Engine::Close() {
  // Held for the whole shutdown: a second caller waits here until the first is done, then gets the
  // stored result.
  std::lock_guard closeLock(closeMu_);
  if (closeResult_) return *closeResult_;
  std::vector<std::shared_ptr<sfu::Peer>> peers;
  std::shared_ptr<rtc::UdpMux> udp;
  std::shared_ptr<rtc::TcpMux> tcp;
  {
    std::lock_guard lock(core_->mu);
    core_->closed = true;
    // The muxes are let go as well: a mux keeps its sockets open for as long
    // as anybody holds it.
    udp = std::move(core_->udpMux);
    tcp = std::move(core_->tcpMux);
    // Others may still hold these session records, so erasing them from the table is not enough:
    // routes and downstream are emptied in each record as well.
    for (auto& [id, s] : core_->sessions) {
      if (s->peer) peers.push_back(std::move(s->peer));
      s->peer.reset();
      s->routes.store(nullptr);
      s->down.store(nullptr);
    }
    core_->sessions.clear();
    core_->publishLocked();
  }
  // Closing a peer takes its own lock and then the engine's: never under ours.
  for (auto& p : peers) (void)p->Close();
  // Peers and video go before the muxes, so connections close while the sockets that carry them
  // are still there.
  video_->closeVideo();
  if (tcp) tcp->Close();
  if (udp) udp->Close();
  closeResult_ = Result<void>{};
  return *closeResult_;
}

Result<std::shared_ptr<PeerAPI>> Engine::NewPeer(SessionID session, Signal signal, StateCallback onState) {
  auto p = sfu::Peer::New(core_, session, std::move(signal), std::move(onState));
  if (!p) return std::unexpected(p.error());
  return std::shared_ptr<PeerAPI>(std::move(*p));
}

std::shared_ptr<PeerAPI> Engine::Peer(SessionID session) {
  std::lock_guard lock(core_->mu);
  const auto it = core_->sessions.find(session);
  if (it == core_->sessions.end()) return nullptr;
  // May be null for a known session, since SetRoutes and SetDeaf can create a record before there
  // is a peer.
  return it->second->peer;
}

// The record leaves the table and the published copy under the lock; `s` keeps it alive for the
// steps after that. An unknown session loses only its video. The peer is null when the session had
// nothing but routes or the deaf flag.
void Engine::RemovePeer(SessionID session) {
  video_->removeVideo(session);
  std::shared_ptr<SessionState> s;
  std::shared_ptr<sfu::Peer> p;
  {
    std::lock_guard lock(core_->mu);
    const auto it = core_->sessions.find(session);
    if (it == core_->sessions.end()) return;
    s = it->second;
    core_->sessions.erase(it);
    core_->publishLocked();
    p = std::move(s->peer);
    s->peer.reset();
  }
  s->routes.store(nullptr);
  s->down.store(nullptr);
  if (p) (void)p->Close();
}

void Engine::SetDeaf(SessionID session, bool deaf) {
  std::lock_guard lock(core_->mu);
  if (core_->closed) return;
  // Creates the record when the session is new, so the setting may arrive before the peer does.
  // The check of `closed` shares this lock, so no record appears after Close has emptied the
  // table.
  core_->sessionLocked(session)->deaf.store(deaf);
}

void Engine::SetRoutes(SessionID session, const Routes& routes) {
  // Sorting is done before the lock is taken. The finished Routes is const and swapped in whole,
  // so a reader sees the old routes or the new ones, never a mixture.
  auto clean = std::make_shared<const Routes>(cleanRoutes(session, routes));
  std::lock_guard lock(core_->mu);
  if (core_->closed) return;
  core_->sessionLocked(session)->routes.store(std::move(clean));
}

Result<void> Engine::AddScreen(SessionID owner, ShareID share, std::int64_t kbpsCap) {
  return video_->addScreen(owner, share, kbpsCap);
}
void Engine::RemoveScreen(ShareID share) { video_->removeScreen(share); }
void Engine::SetVideoEvents(std::shared_ptr<VideoEvents> events) { video_->setVideoEvents(std::move(events)); }
void Engine::SetWatch(SessionID session, std::vector<ShareID> shares, Signal signal) {
  video_->setWatch(session, std::move(shares), std::move(signal));
}
Result<void> Engine::VideoDownAnswer(SessionID session, std::uint32_t gen, std::string_view sdp) {
  return video_->downAnswer(session, gen, sdp);
}
Result<std::string> Engine::VideoUpOffer(SessionID session, std::string_view sdp) { return video_->upOffer(session, sdp); }

// Set before the engine is made and untouched by Close, so it is read without the lock and stays
// available after shutdown.
std::optional<std::string> Engine::TCPAddr() const { return core_->tcpAddr; }

std::vector<std::string> Engine::UDPAddrs() const {
  std::vector<std::string> out;
  for (const auto& e : core_->udpAddrs) out.push_back(e.ToString());
  return out;
}

}  // namespace vorlane::sfu
