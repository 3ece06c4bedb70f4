/*
 * Runs one WebRTC peer connection, as the side that offers or the side that answers. Signalling
 * checks a description and installs routes; ICE then gives a path, DTLS gives keys, and SRTP opens
 * the way for media. OnPacket decrypts and hands packets to remote tracks, while Tick drives
 * timeouts, NACKs and reports. Signalling data is under sig_mu_, the receiving side under recv_mu_
 * and sending under send_->mu; where these nest they are taken in that order, with state_mu_
 * innermost. State changes are queued and reported on the strand.
 */
#include "vorlane/rtc/peer_connection.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include "peer_internal.hpp"
#include "peer_sdp.hpp"
#include "vorlane/core/quote.hpp"
#include "vorlane/rtc/nack.hpp"

namespace vorlane::rtc {
namespace {

// DTLS datagrams that arrive before the answer told us the peer's fingerprint
// (a fast client's first flight) are kept for the transport, up to this many.
constexpr size_t kMaxEarlyDtls = 8;
constexpr size_t kMaxMidLength = 32;
// The count field of an RTCP report header has five bits, so one report holds at most 31 blocks.
constexpr size_t kMaxReportBlocks = 31;
constexpr size_t kMaxReportSize = 1200;

template <typename T>
T RandomValue() {
  T v{};
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof(v)) != 1) {
    // The process's random source failed; the value only has to be unlikely
    // to collide, so fall back to the clock.
    v = static_cast<T>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return v;
}

// Zero is drawn again because AddTransceiver takes an SSRC of 0 to mean that none was chosen.
uint32_t RandomSsrc() {
  uint32_t v = 0;
  while (v == 0) v = RandomValue<uint32_t>();
  return v;
}

std::string RandomCname() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (int i = 0; i < 16; ++i) s.push_back(kAlphabet[RandomValue<uint8_t>() % kAlphabet.size()]);
  return s;
}

// The mid is written into SDP and compared with the text of an RTP header extension, so only
// letters, digits and four marks are allowed, and 1 to 32 of them.
bool ValidMid(std::string_view mid) {
  if (mid.empty() || mid.size() > kMaxMidLength) return false;
  return std::all_of(mid.begin(), mid.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '+';
  });
}

// A direction is seen from the side that wrote it. Applied to a remote section, Sends means that
// the peer sends to us, and Receives that we may send to it.
bool Sends(SdpDirection d) { return d == SdpDirection::kSendRecv || d == SdpDirection::kSendOnly; }
bool Receives(SdpDirection d) { return d == SdpDirection::kSendRecv || d == SdpDirection::kRecvOnly; }

// The stream and track ids a remote section gives its stream: its msid line,
// or the msid of its first a=ssrc line that has one.
RemoteTrack::Identity IdentityOf(const SdpMedia& m) {
  if (!m.msids.empty()) return {m.msids.front().stream, m.msids.front().track};
  for (const auto& s : m.ssrcs) {
    // One SSRC can have several a=ssrc lines with different attributes, so lines other than msid
    // are passed over. The value "s1 t1" gives stream s1 and track t1; without a space the track
    // id stays empty.
    if (s.attribute != "msid") continue;
    const auto space = s.value.find(' ');
    if (space == std::string::npos) return {s.value, ""};
    return {s.value.substr(0, space), s.value.substr(space + 1)};
  }
  return {};
}

// The SSRCs a remote section announces for its media streams: repair streams
// (the second SSRC of an FID or FEC-FR group) are left out, as we negotiate
// no retransmission or FEC format.
std::vector<uint32_t> MediaSsrcs(const SdpMedia& m) {
  std::vector<uint32_t> repair;
  for (const auto& g : m.ssrc_groups) {
    // The group "FID 1000 2000" makes 2000 a repair stream and leaves 1000 as media. Groups with
    // fewer than two SSRCs name no repair stream.
    if ((g.semantics == "FID" || g.semantics == "FEC-FR") && g.ssrcs.size() > 1) repair.insert(repair.end(), g.ssrcs.begin() + 1, g.ssrcs.end());
  }
  std::vector<uint32_t> out;
  for (const auto& s : m.ssrcs) {
    // An SSRC is repeated on each of its attribute lines, so it is added only once, in order of
    // first appearance.
    if (std::find(repair.begin(), repair.end(), s.ssrc) == repair.end() && std::find(out.begin(), out.end(), s.ssrc) == out.end()) {
      out.push_back(s.ssrc);
    }
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view ToString(PeerConnectionState s) {
  switch (s) {
    case PeerConnectionState::kNew: return "new";
    case PeerConnectionState::kConnecting: return "connecting";
    case PeerConnectionState::kConnected: return "connected";
    case PeerConnectionState::kDisconnected: return "disconnected";
    case PeerConnectionState::kFailed: return "failed";
    case PeerConnectionState::kClosed: return "closed";
  }
  return "new";
}

// Port 0 marks a rejected section. Its extension ids were not agreed on, so it counts the same as
// having no answer yet.
std::optional<uint16_t> Transceiver::NegotiatedExtensionId(std::string_view uri) const {
  std::lock_guard lock(mu_);
  if (!answer_ || answer_->port == 0) return std::nullopt;
  return answer_->ExtmapId(uri);
}

std::optional<SdpCodec> Transceiver::NegotiatedCodec() const {
  std::lock_guard lock(mu_);
  if (!answer_ || answer_->port == 0) return std::nullopt;
  // Our own order of preference decides, not the peer's. The entry returned is the peer's, since
  // its payload type is the one that applies on the wire.
  for (const auto& wanted : init_.codecs) {
    for (const auto& c : answer_->codecs) {
      if (detail::SameCodec(wanted, c)) return c;
    }
  }
  return std::nullopt;
}

// Null means that no description has been applied yet; a rejected section reads as inactive,
// whatever direction it states.
std::optional<SdpDirection> Transceiver::AnswerDirection() const {
  std::lock_guard lock(mu_);
  if (!answer_) return std::nullopt;
  return answer_->port == 0 ? SdpDirection::kInactive : answer_->direction;
}

// The receiving side: DTLS, the incoming SRTP context and the remote tracks.
// Which section a new SSRC belongs to.
struct PeerConnection::Route {
  std::string mid;
  MediaKind kind = MediaKind::kAudio;
  std::vector<uint32_t> ssrcs;                              // announced in the remote description
  std::vector<std::pair<uint8_t, uint32_t>> payload_types;  // payload type, clock rate
  RemoteTrack::Identity identity;
  bool nack = false;  // the section's codec negotiated generic NACK: we ask for lost packets
  // Only the payload types above start a stream (our answer named them; a
  // repair or FEC stream in another format is none of ours).
  bool strict = false;
};

namespace {
// The entry must be exactly "nack": one with a parameter, such as "nack pli", asks for keyframes
// and does not turn on packet repair.
bool HasNack(const SdpCodec& c) { return std::find(c.feedback.begin(), c.feedback.end(), "nack") != c.feedback.end(); }
}  // namespace

// State of the receiving side, guarded by recv_mu_. The order in which it fills matters: dtls
// comes with the first description, dtls_started is set once it may run, and srtp appears after
// the handshake. Until srtp is set, RTP and RTCP are dropped.
struct PeerConnection::Receive {
  std::unique_ptr<DtlsTransport> dtls;
  bool dtls_started = false;
  // With the path each came on, so that our reply goes back there even
  // before the peer nominated one.
  std::vector<std::pair<std::vector<uint8_t>, std::shared_ptr<Link>>> early_dtls;
  // Borrowed, and set only while a datagram is being handled; SendDtls falls back to it when the
  // agent cannot send.
  Link* reply_link = nullptr;  // the path of the datagram being handled
  std::shared_ptr<SrtpSession> srtp;

  std::vector<Route> routes;
  std::optional<uint16_t> mid_extension;
  std::vector<std::shared_ptr<RemoteTrack>> tracks;
  std::vector<std::shared_ptr<LocalTrack>> local;
  // Time of the last NACK pass over all tracks, apart from the retry times each generator keeps
  // for its own gaps.
  Clock::time_point last_nack{};
  std::vector<uint16_t> nack_scratch;
  std::optional<std::chrono::microseconds> rtt;
};

Result<std::shared_ptr<PeerConnection>> PeerConnection::Create(PeerConnectionConfig config) {
  if (!config.executor) return fail("peer: no executor");
  if (!config.transport.certificate) return fail("peer: no DTLS certificate");
  if (!config.transport.udp_mux && !config.transport.tcp_mux) return fail("peer: no UDP or ICE-TCP mux");
  // Construction and Start are separate steps because Start calls weak_from_this, which yields
  // nothing until a shared_ptr owns the object. If Start fails, dropping pc runs the destructor
  // and so Close.
  std::shared_ptr<PeerConnection> pc(new PeerConnection(std::move(config)));
  if (auto started = pc->Start(); !started) return fail(started.error());
  return pc;
}

PeerConnection::PeerConnection(PeerConnectionConfig config)
    : config_(std::move(config)),
      strand_(boost::asio::make_strand(config_.executor)),
      timer_(strand_),
      send_(std::make_shared<detail::SendPath>()),
      recv_(std::make_unique<Receive>()) {
  // This captures a bare pointer into an object that can outlive the connection, which is why the
  // destructor has to replace the function.
  send_->now = [this] { return Now(); };
  cname_ = RandomCname();
  report_ssrc_ = RandomSsrc();
  session_id_ = RandomValue<uint64_t>() >> 2;  // fits a signed 64-bit reader
}

PeerConnection::~PeerConnection() {
  Close();
  // The send path may outlive us in a track someone still holds.
  std::lock_guard lock(send_->mu);
  // Done under the send lock, so that no sender holding it is inside the old function, which reads
  // our config_, while it is being replaced.
  send_->now = [] { return Clock::now(); };
}

Result<void> PeerConnection::Start() {
  IceAgentOptions options;
  options.local_candidates = config_.transport.candidates;
  options.disconnected_timeout = config_.ice_disconnected_timeout;
  options.failed_timeout = config_.ice_failed_timeout;
  options.connect_timeout = config_.ice_connect_timeout;
  options.consent_timeout = config_.ice_consent_timeout;
  options.keepalive_interval = config_.ice_keepalive_interval;
  options.remote_filter = config_.transport.remote_filter;
  options.clock = config_.clock;
  // The agent's callbacks hold the connection weakly. A strong pointer would form a cycle, as the
  // connection owns the agent, and the destructor would not run.
  std::weak_ptr<PeerConnection> weak = weak_from_this();
  options.on_state = [weak](IceState s) {
    if (auto self = weak.lock()) self->OnIceState(s);
  };
  options.on_packet = [weak](Link& link, PacketKind kind, std::span<uint8_t> packet) {
    if (auto self = weak.lock()) self->OnPacket(link, kind, packet);
  };
  auto agent = IceAgent::Create(std::move(options));
  if (!agent) return fail(agent.error().wrap("peer"));
  agent_ = std::move(*agent);
  const std::string& ufrag = agent_->local_credentials().ufrag;
  if (config_.transport.udp_mux) {
    if (auto r = config_.transport.udp_mux->Register(ufrag, agent_); !r) return fail(r.error().wrap("peer"));
  }
  if (config_.transport.tcp_mux) {
    if (auto r = config_.transport.tcp_mux->Register(ufrag, agent_); !r) {
      // Takes back the UDP registration, so that a failed start leaves no mux pointing at this
      // agent.
      if (config_.transport.udp_mux) config_.transport.udp_mux->Unregister(ufrag);
      return fail(r.error().wrap("peer"));
    }
  }
  {
    std::lock_guard lock(send_->mu);
    send_->agent = agent_;
    send_->link = {};  // counted by another agent, if any
  }
  // With an interval of zero no timer is armed, and Tick has to be called from outside.
  if (config_.tick_interval.count() > 0) ScheduleTick();
  return {};
}

PeerConnection::Clock::time_point PeerConnection::Now() const { return config_.clock ? config_.clock() : Clock::now(); }

// Kept apart from Now because the NTP times in RTCP need calendar time, while intervals need a
// clock that does not jump.
std::chrono::system_clock::time_point PeerConnection::WallNow() const {
  return config_.wall_clock ? config_.wall_clock() : std::chrono::system_clock::now();
}

void PeerConnection::ScheduleTick() {
  timer_.expires_after(config_.tick_interval);
  // Both the pending wait and the shared ticker get a weak pointer, so a timer does not keep a
  // dropped connection alive. An error code, as after a cancelled wait, ends the chain without
  // rearming.
  timer_.async_wait(boost::asio::bind_executor(strand_, [weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self || self->closed_.load()) return;
    self->Tick();
    // Once connected, and if a shared ticker is configured, the connection stops using its own
    // timer and is ticked through TickConnected instead.
    if (self->config_.connected_ticks && self->state() == PeerConnectionState::kConnected) {
      self->config_.connected_ticks->Add(weak);
    } else {
      self->ScheduleTick();
    }
  }));
}

// The result says whether the shared ticker is still the right place. On losing the connected
// state, the connection goes back to its own timer before returning false, so ticks are neither
// lost nor doubled.
bool PeerConnection::TickConnected() {
  if (closed_.load()) return false;
  Tick();
  if (state() == PeerConnectionState::kConnected) return true;
  if (!closed_.load()) ScheduleTick();
  return false;
}

// ---------------------------------------------------------------------------
// Signalling

Result<std::shared_ptr<Transceiver>> PeerConnection::AddTransceiver(TransceiverInit init) {
  // The arguments are checked before sig_mu_ is taken; what depends on other transceivers, such as
  // a free mid or SSRC, needs the lock.
  if (!ValidMid(init.mid)) return fail("peer: invalid mid {}", quote(init.mid));
  if (init.codecs.empty()) return fail("peer: transceiver {} has no codec", quote(init.mid));
  for (size_t i = 0; i < init.codecs.size(); ++i) {
    const auto& c = init.codecs[i];
    // A payload type has seven bits in the RTP header, and a clock rate of 0 would break the
    // divisions and timestamp sums done with it later.
    if (c.payload_type > 127 || c.clock_rate == 0 || c.name.empty()) {
      return fail("peer: transceiver {} has an invalid codec", quote(init.mid));
    }
    for (size_t j = 0; j < i; ++j) {
      if (init.codecs[j].payload_type == c.payload_type) {
        return fail("peer: transceiver {} uses payload type {} twice", quote(init.mid), c.payload_type);
      }
    }
  }
  for (size_t i = 0; i < init.extensions.size(); ++i) {
    const auto& e = init.extensions[i];
    // Valid ids are 1 to 14 and 16 to 255: 0 is padding, and the one-byte header form reserves 15.
    if (e.id < 1 || e.id > 255 || e.id == 15 || e.uri.empty()) {
      return fail("peer: transceiver {} has an invalid header extension", quote(init.mid));
    }
    for (size_t j = 0; j < i; ++j) {
      if (init.extensions[j].id == e.id) return fail("peer: transceiver {} uses extension id {} twice", quote(init.mid), e.id);
    }
  }

  std::lock_guard lock(sig_mu_);
  if (closed_) return fail("peer: closed");
  if (answering_) return fail("peer: this connection answers the peer's offers");
  for (const auto& t : transceivers_) {
    if (t->mid() == init.mid) return fail("peer: mid {} is taken", quote(init.mid));
  }
  std::shared_ptr<LocalTrack> track;
  if (Sends(init.direction)) {
    uint32_t ssrc = init.ssrc;
    const auto taken = [&](uint32_t s) {
      return std::any_of(transceivers_.begin(), transceivers_.end(),
                         [&](const auto& t) { return t->local_track() && t->local_track()->ssrc() == s; });
    };
    // An SSRC the caller chose is refused when taken, whereas one left at 0 is drawn until it is
    // free.
    if (ssrc != 0 && taken(ssrc)) return fail("peer: SSRC {} is taken", ssrc);
    while (ssrc == 0 || taken(ssrc)) ssrc = RandomSsrc();
    // The first codec sets the payload type until an answer arrives; SetRemoteAnswer then replaces
    // it with the one the peer wrote.
    const auto& codec = init.codecs.front();
    track = std::make_shared<LocalTrack>(send_, init.mid, init.kind, ssrc, codec.payload_type, codec.clock_rate);
  }
  auto t = std::shared_ptr<Transceiver>(new Transceiver(std::move(init), track));
  transceivers_.push_back(t);
  if (track) {
    // HandleRtcp walks this list under recv_mu_ to match report blocks to tracks, so signalling
    // must take that lock as well to extend it.
    std::lock_guard rlock(recv_mu_);
    recv_->local.push_back(track);
  }
  return t;
}

std::vector<std::shared_ptr<Transceiver>> PeerConnection::transceivers() const {
  std::lock_guard lock(sig_mu_);
  return transceivers_;
}

Result<std::string> PeerConnection::CreateOffer() {
  std::lock_guard lock(sig_mu_);
  if (closed_) return fail("peer: closed");
  if (answering_) return fail("peer: this connection answers the peer's offers");
  if (transceivers_.empty()) return fail("peer: nothing to offer");
  detail::OfferTransport transport;
  transport.ice = agent_->local_credentials();
  transport.fingerprint = config_.transport.certificate->fingerprint();
  // Once a DTLS association exists, later offers keep its roles.
  transport.setup = remote_ ? SetupFor(role_) : config_.offer_setup;
  // The same candidates are written into each offer, including later ones, since the agent and its
  // credentials last as long as the connection.
  transport.candidates = config_.transport.candidates;
  transport.cname = cname_;
  transport.session_id = session_id_;
  // The version rises with each offer made, even one that is never answered, so that the peer can
  // tell a new description from a repeated one.
  transport.session_version = ++session_version_;
  std::vector<detail::OfferSection> sections;
  for (const auto& t : transceivers_) {
    const bool stopped = t->stopped();
    // A stopped transceiver keeps its place in the list, since sections are matched by position,
    // but is written without an SSRC.
    sections.push_back({&t->init_, t->local_track() && !stopped ? t->local_track()->ssrc() : 0, stopped});
  }
  auto offer = detail::BuildOffer(transport, sections);
  std::string text = offer.ToString();
  pending_offer_ = std::move(offer);
  // A snapshot: transceivers added while the answer is awaited were not in this offer, and without
  // the copy the indexes of the answer's sections would not match. A second CreateOffer replaces
  // both the offer and this list.
  offered_ = transceivers_;
  signaling_ = SignalingState::kHaveLocalOffer;
  return text;
}

Result<void> PeerConnection::SetRemoteAnswer(std::string_view sdp) {
  std::lock_guard lock(sig_mu_);
  if (closed_) return fail("peer: closed");
  if (signaling_ != SignalingState::kHaveLocalOffer || !pending_offer_) return fail("peer: no offer outstanding");

  // Everything that can fail happens before anything changes.
  std::vector<const TransceiverInit*> inits;
  for (const auto& t : offered_) inits.push_back(&t->init_);
  auto checked = detail::CheckAnswer(*pending_offer_, inits, sdp);
  if (!checked) return fail(checked.error().wrap("peer"));
  std::unique_ptr<DtlsTransport> transport;
  // A set remote_ means that a DTLS association already exists. It is kept, so the answer must
  // repeat the credentials, fingerprint and role it was built on; otherwise a new transport is
  // prepared but not yet installed.
  if (remote_) {
    if (checked->ice_ufrag != remote_ice_.ufrag || checked->ice_pwd != remote_ice_.pwd ||
        checked->fingerprint != remote_fingerprint_ || checked->local_role != role_) {
      return fail("peer: answer changes the ICE credentials, the certificate or the DTLS roles; that needs a new connection");
    }
  } else {
    auto created = NewDtls(checked->local_role, checked->fingerprint);
    if (!created) return fail(created.error());
    transport = std::move(*created);
  }

  // From here on the answer takes effect, and no step below returns an error.
  agent_->SetRemoteUfrag(checked->ice_ufrag);
  for (const auto& c : checked->candidates) {
    // A candidate the agent refuses (an address it does not accept) is skipped.
    (void)agent_->AddRemoteCandidate(c);
  }

  std::vector<Route> routes;
  std::optional<uint16_t> mid_extension;
  for (size_t i = 0; i < offered_.size(); ++i) {
    const auto& t = offered_[i];
    // offered_, the sections of the offer and checked->sections run in parallel, so index i means
    // the same section in each.
    const auto& section = checked->sections[i];
    {
      std::lock_guard tlock(t->mu_);
      t->answer_ = section.media;
    }
    if (const auto& track = t->local_track()) {
      // The answerer receives what it accepted with the payload type it wrote.
      track->payload_type_.store(section.codec ? section.codec->payload_type : track->payload_type());
      // We send only if the peer kept the section and receives in it. A transceiver stopped after
      // the offer was made stays silent even when the answer accepts it.
      track->sending_.store(!section.rejected && Receives(section.media.direction) && !t->stopped());
    }
    // A route exists only where media can arrive: we receive, the peer sends, and the section is
    // neither rejected nor stopped. Leaving a section out here also ends its existing tracks in
    // InstallLocked.
    if (section.rejected || !Receives(t->direction()) || !Sends(section.media.direction) || t->stopped()) continue;
    Route route{t->mid(), t->kind(), MediaSsrcs(section.media), {}, IdentityOf(section.media),
                section.codec && HasNack(*section.codec)};
    // A route may list several payload types, as the peer may switch among the codecs both sides
    // named; each keeps its own clock rate.
    for (const auto& wanted : t->init_.codecs) {
      for (const auto& c : section.media.codecs) {
        if (detail::SameCodec(wanted, c)) route.payload_types.emplace_back(c.payload_type, c.clock_rate);
      }
    }
    // One id serves the whole connection, and the first section that names the mid extension sets
    // it.
    if (auto id = section.media.ExtmapId(kSdesMidUri); id && !mid_extension) mid_extension = id;
    routes.push_back(std::move(route));
  }

  auto ended = InstallLocked(std::move(routes), mid_extension, std::move(transport));
  if (!remote_) {
    remote_ice_ = {checked->ice_ufrag, checked->ice_pwd};
    remote_fingerprint_ = checked->fingerprint;
    role_ = checked->local_role;
    agent_->StartConnectTimer();
  }
  // remote_ also serves as the mark for a first negotiation, so it is set only after the last test
  // of it.
  remote_ = std::move(checked->description);
  pending_offer_.reset();
  offered_.clear();
  signaling_ = SignalingState::kStable;
  // Lets SendReports begin; until then the peer has agreed to nothing that could be reported.
  answered_.store(true);
  EndTracks(std::move(ended));
  UpdateState();
  return {};
}

Result<std::unique_ptr<DtlsTransport>> PeerConnection::NewDtls(DtlsRole role, const Fingerprint& remote) {
  DtlsConfig dtls;
  dtls.role = role;
  dtls.remote_fingerprint = remote;
  // The callback may hold a bare this because the transport it belongs to is owned by recv_, and
  // so by this connection.
  auto created = DtlsTransport::Create(config_.transport.certificate, std::move(dtls),
                                       [this](std::span<const uint8_t> d) { SendDtls(d); });
  if (!created) return fail(created.error().wrap("peer"));
  return std::move(*created);
}

// The caller holds sig_mu_ and this takes recv_mu_, so a packet sees either the old routes or the
// new ones, not a mixture. The ended tracks are returned rather than ended here, so that EndTracks
// runs without recv_mu_.
std::vector<std::shared_ptr<RemoteTrack>> PeerConnection::InstallLocked(std::vector<Route> routes,
                                                                        std::optional<uint16_t> mid_extension,
                                                                        std::unique_ptr<DtlsTransport> transport) {
  std::lock_guard rlock(recv_mu_);
  auto& r = *recv_;
  r.routes = std::move(routes);
  r.mid_extension = mid_extension;
  // A stream whose section no longer sends to us has ended.
  std::vector<std::shared_ptr<RemoteTrack>> ended;
  // Tracks are tied to sections by mid, so a stream survives renegotiation as long as its mid
  // still has a route, even if the rest of that route changed.
  std::erase_if(r.tracks, [&](const std::shared_ptr<RemoteTrack>& t) {
    const bool routed = std::any_of(r.routes.begin(), r.routes.end(), [&](const Route& route) { return route.mid == t->mid(); });
    if (!routed) ended.push_back(t);
    return !routed;
  });
  // Null on a renegotiation, where the running association stays. A new transport may start at
  // once: a server replays the datagrams kept so far, a client waits for ICE to select a path.
  if (transport) {
    r.dtls = std::move(transport);
    MaybeStartDtlsLocked();
    AfterDtlsLocked();
  }
  return ended;
}

Result<std::string> PeerConnection::SetRemoteOffer(std::string_view sdp) {
  std::lock_guard lock(sig_mu_);
  if (closed_) return fail("peer: closed");
  // A connection keeps the role it began with. Once it has offered or holds transceivers of its
  // own, it cannot answer, and AddTransceiver and CreateOffer refuse after it has answered.
  if (!answering_ && (remote_ || pending_offer_ || !transceivers_.empty())) return fail("peer: this connection makes the offers");

  // Everything that can fail happens before anything changes.
  auto checked = detail::CheckOffer(sdp, config_.answer);
  if (!checked) return fail(checked.error().wrap("peer"));
  const SessionDescription& offer = checked->description;
  std::unique_ptr<DtlsTransport> transport;
  if (remote_) {
    if (checked->ice.ufrag != remote_ice_.ufrag || checked->ice.pwd != remote_ice_.pwd) {
      return fail("peer: the offer restarts ICE with new credentials; offer from a new connection");
    }
    if (checked->fingerprint != remote_fingerprint_) return fail("peer: the offer names another certificate; offer from a new connection");
    // A re-offer says actpass again and leaves the roles as they are.
    const SdpSetup setup = offer.SetupOf(*checked->sections.front().media);
    if (setup != SdpSetup::kActpass && checked->local_role != role_) return fail("peer: the offer changes the DTLS roles");
    // With actpass the choice of role is ours, so the check may have picked either one; the
    // running association's role overrides that.
    checked->local_role = role_;
    // Sections keep their place: one may be recycled for a new mid only once
    // it was rejected or stopped.
    if (offer.media.size() < remote_->media.size()) return fail("peer: the offer drops media sections");
    // Sections are compared by position. At one index the mid may change only if the old section
    // had port 0, and an unchanged mid must keep its kind; extra sections at the end are new.
    for (size_t i = 0; i < remote_->media.size(); ++i) {
      const SdpMedia& before = remote_->media[i];
      const SdpMedia& now = offer.media[i];
      if (before.mid != now.mid && before.port != 0) return fail("peer: the offer moves mid {}", quote(before.mid));
      if (before.mid == now.mid && before.kind != now.kind) return fail("peer: the offer changes the kind of mid {}", quote(now.mid));
    }
  } else {
    auto created = NewDtls(checked->local_role, checked->fingerprint);
    if (!created) return fail(created.error());
    transport = std::move(*created);
  }
  for (const auto& section : checked->sections) {
    if (!section.accepted) continue;
    if (!ValidMid(section.media->mid)) return fail("peer: offer has an invalid mid {}", quote(section.media->mid));
    for (const auto& t : transceivers_) {
      // A mid of ours that ended stays retired.
      if (t->mid() == section.media->mid && t->stopped()) return fail("peer: the offer reuses the ended mid {}", quote(t->mid()));
    }
  }

  detail::AnswerTransport ours;
  ours.ice = agent_->local_credentials();
  ours.fingerprint = config_.transport.certificate->fingerprint();
  ours.candidates = config_.transport.candidates;
  ours.session_id = session_id_;
  // Only the text carries the raised version here; the counter itself moves in the apply step, so
  // a refused offer uses up no number.
  ours.session_version = session_version_ + 1;
  const std::string answer = detail::BuildAnswer(*checked, ours, config_.answer).ToString();

  // Apply: one receiving transceiver per accepted section, found by mid.
  std::vector<Route> routes;
  std::optional<uint16_t> mid_extension;
  for (const auto& section : checked->sections) {
    const SdpMedia& m = *section.media;
    auto it = std::find_if(transceivers_.begin(), transceivers_.end(), [&](const auto& t) { return t->mid() == m.mid; });
    if (it == transceivers_.end()) {
      // A rejected section with an unknown mid gets no transceiver, whereas a known one goes on to
      // have its stored description updated.
      if (!section.accepted) continue;
      const SdpCodec& c = *section.codec;
      TransceiverInit init;
      init.mid = m.mid;
      init.kind = section.kind;
      init.direction = SdpDirection::kRecvOnly;
      init.codecs = {CodecSpec{c.name, c.clock_rate, c.channels, c.payload_type, c.fmtp, c.feedback}};
      transceivers_.push_back(std::shared_ptr<Transceiver>(new Transceiver(std::move(init), nullptr)));
      // push_back can move the vector's storage and invalidate `it`, so it is fetched again.
      it = transceivers_.end() - 1;
    }
    {
      std::lock_guard tlock((*it)->mu_);
      (*it)->answer_ = m;
    }
    // An accepted section that we do not answer as recvonly brings no media, so it keeps its
    // transceiver but gets no route.
    if (!section.accepted || section.answer_direction != SdpDirection::kRecvOnly) continue;
    // Built with a single payload type and strict set: our answer chose one codec, and packets in
    // another format must not open a track.
    Route route{m.mid, section.kind, MediaSsrcs(m), {{section.codec->payload_type, section.codec->clock_rate}},
                IdentityOf(m), HasNack(*section.codec), true};
    // The id counts only if our own settings list this extension too; the peer naming it is not
    // enough.
    if (auto id = m.ExtmapId(kSdesMidUri); id && !mid_extension &&
        std::find(config_.answer.extensions.begin(), config_.answer.extensions.end(), kSdesMidUri) != config_.answer.extensions.end()) {
      mid_extension = id;
    }
    routes.push_back(std::move(route));
  }
  if (!remote_) agent_->SetRemoteUfrag(checked->ice.ufrag);
  for (const auto& c : checked->candidates) (void)agent_->AddRemoteCandidate(c);
  auto ended = InstallLocked(std::move(routes), mid_extension, std::move(transport));
  if (!remote_) {
    remote_ice_ = checked->ice;
    remote_fingerprint_ = checked->fingerprint;
    role_ = checked->local_role;
    agent_->StartConnectTimer();
  }
  answering_ = true;
  ++session_version_;
  // Moved out last, because `offer` refers to this object and is used above.
  remote_ = std::move(checked->description);
  answered_.store(true);
  EndTracks(std::move(ended));
  UpdateState();
  Log(PeerLogLevel::kDebug, "peer: answered an offer");
  return answer;
}

Result<void> PeerConnection::StopTransceiver(std::string_view mid) {
  std::lock_guard lock(sig_mu_);
  if (closed_) return fail("peer: closed");
  auto it = std::find_if(transceivers_.begin(), transceivers_.end(), [&](const auto& t) { return t->mid() == mid; });
  // Only transceivers with a local track can be stopped. Sending ends at once through the flags
  // set below, while the peer learns of it from the next offer.
  if (it == transceivers_.end() || !(*it)->local_track()) return fail("peer: no local track with mid {}", quote(mid));
  (*it)->stopped_.store(true);
  (*it)->local_track()->sending_.store(false);
  return {};
}

// An error means malformed text or a closed connection; false means there was nothing to add or
// the candidate cannot be used. Both the bare form and one with a leading "a=" are accepted.
Result<bool> PeerConnection::AddRemoteCandidate(std::string_view candidate) {
  candidate = Trim(candidate);
  if (candidate.starts_with("a=")) candidate.remove_prefix(2);
  if (candidate.empty()) return false;
  if (closed_) return fail("peer: closed");
  // Well-formed candidates the agent cannot use are ignored, as they are
  // inside a description: mDNS host names that browsers trickle, addresses
  // that are link-local or that the filter refuses.
  auto grammar = SdpCandidate::Parse(candidate);
  if (!grammar) return fail(grammar.error().wrap("peer: add candidate"));
  auto c = Candidate::Parse(candidate);
  if (!c) return false;
  const auto& a = c->address.address;
  if ((a.is_v4() && (a.to_v4().to_uint() & 0xFFFF0000u) == 0xA9FE0000u) || (a.is_v6() && a.to_v6().is_link_local())) return false;
  return agent_->AddRemoteCandidate(*c).has_value();
}

SignalingState PeerConnection::signaling_state() const {
  std::lock_guard lock(sig_mu_);
  return signaling_;
}

const IceCredentials& PeerConnection::local_credentials() const { return agent_->local_credentials(); }

std::optional<CandidatePairInfo> PeerConnection::selected_pair() const {
  auto pair = agent_->selected();
  // A pair can be selected without a link to describe; that reads as no pair.
  if (!pair || !pair->link) return std::nullopt;
  return CandidatePairInfo{pair->link->transport(), pair->link->local(), pair->link->remote(), pair->remote_type};
}

// ---------------------------------------------------------------------------
// Transport

void PeerConnection::OnIceState(IceState s) {
  if (s == IceState::kFailed) {
    Log(PeerLogLevel::kWarn, "peer: ICE failed: " + agent_->failure());
  } else {
    Log(PeerLogLevel::kDebug, "peer: ICE " + std::string(ToString(s)));
  }
  {
    // The lock ends before UpdateState. A newly selected path is what a waiting DTLS client needs,
    // so each ICE change tries to start it.
    std::lock_guard lock(recv_mu_);
    MaybeStartDtlsLocked();
    AfterDtlsLocked();
  }
  UpdateState();
}

// Called with recv_mu_ held, from each place where a condition may have changed: a new transport,
// an ICE change and each tick. Once started it does nothing, so extra calls do no harm.
void PeerConnection::MaybeStartDtlsLocked() {
  auto& r = *recv_;
  if (!r.dtls || r.dtls_started || closed_) return;
  // As the DTLS client we speak first, which needs a path to the peer; as the
  // server we wait for its ClientHello, which may already be here.
  if (r.dtls->role() == DtlsRole::kClient && !agent_->selected()) return;
  r.dtls_started = true;
  r.dtls->Start(std::chrono::steady_clock::now());
  // The kept datagrams are replayed in order of arrival, each with its own link as the reply path,
  // so the answer to an early ClientHello has somewhere to go.
  for (const auto& [d, link] : r.early_dtls) {
    r.reply_link = link.get();
    r.dtls->HandleDatagram(d, std::chrono::steady_clock::now());
  }
  // Cleared before early_dtls lets go of the links it pointed to.
  r.reply_link = nullptr;
  r.early_dtls.clear();
  r.early_dtls.shrink_to_fit();
}

void PeerConnection::AfterDtlsLocked() {
  auto& r = *recv_;
  if (!r.dtls) return;
  const DtlsState s = r.dtls->state();
  // exchange hands back the previous state, so a change is logged once although this runs on each
  // tick and each DTLS datagram.
  if (const DtlsState before = dtls_state_.exchange(s); before != s) {
    if (s == DtlsState::kFailed) {
      Log(PeerLogLevel::kWarn, "peer: DTLS failed: " + r.dtls->failure());
    } else {
      Log(PeerLogLevel::kDebug, "peer: DTLS " + std::string(ToString(s)));
    }
  }
  // SRTP is set up once per connection: later calls stop here, so that replay state and packet
  // counters are not reset.
  if (s != DtlsState::kConnected || r.srtp) return;
  auto keys = r.dtls->srtp_keying_material();
  if (!keys) return;
  // The exported keys have a client half and a server half; the role tells the session which one
  // to send with.
  auto session = SrtpSession::FromKeyingMaterial(*keys, r.dtls->role() == DtlsRole::kClient, config_.srtp);
  if (!session) {
    Log(PeerLogLevel::kWarn, "peer: SRTP keying failed: " + session.error().text());
    // DTLS itself still reads as connected at this point, so this flag is what makes UpdateState
    // report a failure.
    transport_failed_.store(true);
    return;
  }
  r.srtp = std::shared_ptr<SrtpSession>(std::move(*session));
  std::lock_guard lock(send_->mu);
  // Both directions share one session. The check keeps a closed send path from being handed a
  // session again.
  if (!send_->closed) send_->srtp = r.srtp;
}

void PeerConnection::SendDtls(std::span<const uint8_t> datagram) {
  // Runs inside the DTLS transport, so under the receive lock. Before the
  // peer nominated a path, answer on the path the peer's datagram came from.
  if (agent_->Send(datagram)) return;
  if (recv_->reply_link) recv_->reply_link->Send(datagram);
}

void PeerConnection::OnPacket(Link& link, PacketKind kind, std::span<uint8_t> packet) {
  // Taken before waiting for the lock, so that contention does not show up as network jitter in
  // the statistics.
  const auto arrival = Now();
  std::lock_guard lock(recv_mu_);
  if (closed_.load(std::memory_order_relaxed)) return;
  auto& r = *recv_;
  switch (kind) {
    case PacketKind::kDtls:
      if (!r.dtls_started) {
        if (r.early_dtls.size() < kMaxEarlyDtls) {
          // The bytes are copied, since the span belongs to the caller and the replay comes later.
          // Beyond eight, datagrams are dropped; DTLS repeats lost handshake flights.
          r.early_dtls.emplace_back(std::vector<uint8_t>(packet.begin(), packet.end()), agent_->PathFor(link));
        }
        return;
      }
      r.reply_link = &link;
      r.dtls->HandleDatagram(packet, std::chrono::steady_clock::now());
      r.reply_link = nullptr;
      // A datagram may have completed the handshake, so the keys are fetched now: the peer can
      // send media straight after it.
      AfterDtlsLocked();
      UpdateState();
      return;
    case PacketKind::kRtp: HandleRtp(packet, arrival); return;
    case PacketKind::kRtcp: HandleRtcp(packet); return;
    default: return;
  }
}

void PeerConnection::HandleRtp(std::span<uint8_t> packet, Clock::time_point arrival) {
  auto& r = *recv_;
  if (!r.srtp) return;
  // Decryption works in place and shortens the packet; only the first *length bytes count from
  // here on. Packets that fail it are dropped before they can create a track or touch statistics.
  auto length = r.srtp->UnprotectRtp(packet);
  if (!length) return;
  auto view = RtpView::Parse(packet.first(*length));
  if (!view) return;
  const uint32_t ssrc = view->ssrc();
  RemoteTrack* track = nullptr;
  for (const auto& t : r.tracks) {
    if (t->ssrc() == ssrc) {
      track = t.get();
      break;
    }
  }
  if (!track) {
    // Limits how many tracks a peer can open by changing its SSRC; streams already known are not
    // affected.
    if (r.tracks.size() >= config_.max_remote_tracks) return;
    // A new stream: its section is named by the mid extension, or by the
    // SSRCs the answer announced, or is the one section receiving its payload type.
    const Route* route = nullptr;
    if (r.mid_extension) {
      if (auto mid = view->Extension(static_cast<uint8_t>(*r.mid_extension))) {
        const std::string_view text(reinterpret_cast<const char*>(mid->data()), mid->size());
        for (const auto& candidate : r.routes) {
          if (candidate.mid == text) route = &candidate;
        }
      }
    }
    // Tried only if the mid extension led to no route, as a mid names the section directly.
    for (size_t i = 0; !route && i < r.routes.size(); ++i) {
      if (std::find(r.routes[i].ssrcs.begin(), r.routes[i].ssrcs.end(), ssrc) != r.routes[i].ssrcs.end()) route = &r.routes[i];
    }
    uint32_t clock_rate = 0;
    if (!route) {
      // If two sections both take payload type 102, matches becomes 2 and the packet is dropped,
      // since picking one could attach the stream to the wrong section.
      size_t matches = 0;
      for (const auto& candidate : r.routes) {
        for (const auto& [pt, rate] : candidate.payload_types) {
          if (pt == view->payload_type()) {
            ++matches;
            route = &candidate;
            break;
          }
        }
      }
      if (matches != 1) return;
    }
    for (const auto& [pt, rate] : route->payload_types) {
      if (pt == view->payload_type()) clock_rate = rate;
    }
    // The section is known but the payload type is not among its own. A strict route refuses it;
    // otherwise the first negotiated clock rate is assumed, so that jitter has a unit.
    if (clock_rate == 0) {
      if (route->payload_types.empty() || route->strict) return;
      clock_rate = route->payload_types.front().second;
    }
    auto created = std::make_shared<RemoteTrack>(route->mid, route->kind, ssrc, view->payload_type(), clock_rate, route->identity);
    if (route->nack) created->nack_ = std::make_unique<NackGenerator>();
    r.tracks.push_back(created);
    track = created.get();
    // Called before Deliver, so a handler set in the callback already gets this first packet.
    // recv_mu_ is held during the call.
    if (config_.on_track) config_.on_track(created);
  }
  track->statistics_.OnPacket(view->sequence(), view->timestamp(), arrival);
  // Header and payload only: the SRTP tag is already gone, and RTP padding is not counted.
  track->bytes_ += view->header_size() + view->payload().size();
  if (track->nack_) {
    track->nack_->OnPacket(view->sequence());
    // Arriving packets drive requests too, so a gap need not wait for the next tick.
    SendNacksLocked(arrival);
  }
  track->Deliver(*view, arrival);
}

void PeerConnection::SendNacksLocked(Clock::time_point now) {
  auto& r = *recv_;
  // One pass per interval covers every stream; each stream paces its own retries.
  if (now - r.last_nack < NackGeneratorOptions{}.interval) return;
  // Set before the loop, so an early return below also waits out the interval.
  r.last_nack = now;
  for (const auto& t : r.tracks) {
    if (!t->nack_ || t->nack_->missing() == 0) continue;
    t->nack_->Collect(now, r.nack_scratch);
    if (r.nack_scratch.empty()) continue;
    std::lock_guard lock(send_->mu);
    if (send_->closed || !send_->srtp) return;
    const size_t n = WriteNackCompound(std::span(send_->buffer).first(kMaxReportSize), report_ssrc_, t->ssrc(), r.nack_scratch);
    if (n > 0 && send_->SendRtcpLocked(n)) rtcp_sent_.fetch_add(1, std::memory_order_relaxed);
  }
}

bool PeerConnection::SendKeyframeRequest(uint32_t media_ssrc, bool full_intra) {
  std::lock_guard lock(send_->mu);
  const auto out = std::span(send_->buffer).first(kMaxReportSize);
  // A FIR carries a sequence number that marks a new request, so it goes up with each one built,
  // even if sending fails; a PLI has no such number.
  const size_t n = full_intra ? WriteFirCompound(out, report_ssrc_, media_ssrc, fir_sequence_++)
                              : WritePliCompound(out, report_ssrc_, media_ssrc);
  if (n == 0 || !send_->SendRtcpLocked(n)) return false;
  rtcp_sent_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void PeerConnection::HandleRtcp(std::span<uint8_t> packet) {
  auto& r = *recv_;
  if (!r.srtp) return;
  auto length = r.srtp->UnprotectRtcp(packet);
  if (!length) return;
  const auto data = packet.first(*length);
  auto compound = RtcpCompound::Parse(data);
  if (!compound) return;
  rtcp_received_.fetch_add(1, std::memory_order_relaxed);
  const auto arrival = Now();
  // Uses the wall clock because SendReports stamps its sender reports from it and the peer echoes
  // that stamp; the round trip is the difference on this same clock.
  const uint32_t compact_now = CompactNtp(ToNtpTime(WallNow()));
  const auto take_block = [&](const ReportBlock& block) {
    for (const auto& local : r.local) {
      if (local->ssrc() != block.ssrc) continue;
      const auto rtt = RoundTripTime(block, compact_now);
      // The track's report fields are shared with the sending side and so are guarded by
      // send_->mu, taken here inside recv_mu_.
      std::lock_guard lock(send_->mu);
      local->remote_report_ = block;
      // A block without a usable round trip, as before the peer has seen a sender report of ours,
      // leaves the last known value in place.
      if (rtt) {
        local->rtt_ = rtt;
        r.rtt = rtt;
      }
    }
  };
  while (auto p = compound->Next()) {
    if (p->type() == rtcp_type::kSenderReport) {
      auto sr = SenderReportView::Parse(*p);
      if (!sr) continue;
      for (const auto& t : r.tracks) {
        if (t->ssrc() == sr->ssrc()) t->statistics_.OnSenderReport(sr->info().ntp_time, arrival);
      }
      for (size_t i = 0; i < sr->report_count(); ++i) take_block(sr->report(i));
    } else if (p->type() == rtcp_type::kReceiverReport) {
      auto rr = ReceiverReportView::Parse(*p);
      if (!rr) continue;
      for (size_t i = 0; i < rr->report_count(); ++i) take_block(rr->report(i));
    }
  }
  // The callback gets the decrypted compound after our own tracks have taken it in, with recv_mu_
  // still held.
  if (config_.on_rtcp) config_.on_rtcp(data);
}

bool PeerConnection::SendRtcp(std::span<const uint8_t> compound) {
  // Checked before the copy, because the shared send buffer has a fixed size.
  if (compound.size() > detail::kMaxSendPacket || !IsRtcp(compound)) return false;
  std::lock_guard lock(send_->mu);
  std::copy(compound.begin(), compound.end(), send_->buffer.begin());
  if (!send_->SendRtcpLocked(compound.size())) return false;
  rtcp_sent_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// ---------------------------------------------------------------------------
// Timers and reports

void PeerConnection::Tick() {
  if (closed_) return;
  agent_->Tick();
  {
    std::lock_guard lock(recv_mu_);
    auto& r = *recv_;
    if (r.dtls && r.dtls_started) {
      // DTLS is started, fed and timed by the real steady clock throughout, even when
      // config_.clock replaces Now; its deadlines could not be compared with another clock.
      const auto now = std::chrono::steady_clock::now();
      if (auto deadline = r.dtls->NextTimeout(); deadline && now >= *deadline) r.dtls->HandleTimeout(now);
    }
    MaybeStartDtlsLocked();
    AfterDtlsLocked();
    // Keeps requests going while no packets arrive to trigger them, as when the whole path stalls.
    if (r.srtp) SendNacksLocked(Now());
  }
  const auto now = Now();
  if (now - last_report_ >= config_.rtcp_interval) {
    // Set even if SendReports finds nothing to do, so the next try comes a full interval later.
    last_report_ = now;
    SendReports(now);
  }
  UpdateState();
}

void PeerConnection::SendReports(Clock::time_point now) {
  if (!answered_ || closed_) return;
  std::array<ReportBlock, kMaxReportBlocks> blocks;
  size_t block_count = 0;
  {
    std::lock_guard lock(recv_mu_);
    if (!recv_->srtp) return;
    for (const auto& t : recv_->tracks) {
      if (block_count == blocks.size()) break;
      // A track without packets has nothing to report and would only use up one of the 31 places.
      if (t->statistics_.packets_received() > 0) blocks[block_count++] = t->statistics_.MakeReportBlock(now);
    }
  }
  std::vector<std::shared_ptr<LocalTrack>> locals;
  {
    // Taken only after recv_mu_ has been released: elsewhere sig_mu_ is taken first, and nesting
    // them the other way round could deadlock.
    std::lock_guard lock(sig_mu_);
    for (const auto& t : transceivers_) {
      if (t->local_track()) locals.push_back(t->local_track());
    }
  }
  const std::span<const ReportBlock> reports(blocks.data(), block_count);
  const uint64_t ntp = ToNtpTime(WallNow());

  std::lock_guard lock(send_->mu);
  if (send_->closed || !send_->srtp) return;
  RtcpWriter w(std::span(send_->buffer).first(kMaxReportSize));
  bool reported = false;
  uint32_t cname_ssrc = report_ssrc_;
  for (const auto& t : locals) {
    // Without a packet sent there is no RTP timestamp to relate to the wall clock.
    if (t->packets_ == 0) continue;
    // The RTP timestamp that corresponds to `ntp`: the last one sent, moved on
    // by the time since at the stream's clock rate.
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - t->last_sent_);
    // For example, 20 ms at 90000 Hz is 20000 * 90000 / 1000000 = 1800 ticks. Negative times count
    // as 0, and the sum below wraps at 32 bits as RTP timestamps do.
    const auto advance = static_cast<uint32_t>(std::max<int64_t>(0, since.count()) * t->clock_rate() / 1'000'000);
    const SenderInfo info{ntp, t->last_timestamp_ + advance, static_cast<uint32_t>(t->packets_),
                          static_cast<uint32_t>(t->payload_bytes_)};
    // The reception blocks go into the first sender report only, as repeating them would report
    // the same loss twice. When the buffer is full, the remaining streams are left out of this
    // compound.
    if (!w.AddSenderReport(t->ssrc(), info, reported ? std::span<const ReportBlock>() : reports)) break;
    if (!reported) cname_ssrc = t->ssrc();
    reported = true;
  }
  // If no stream has a report, a receiver report opens the compound, even with no blocks.
  if (!reported && !w.AddReceiverReport(report_ssrc_, reports)) return;
  // The CNAME is tied to the SSRC of the first report, or to report_ssrc_ when only a receiver
  // report was written.
  if (!w.AddSdesCname(cname_ssrc, cname_)) return;
  if (send_->SendRtcpLocked(w.size())) rtcp_sent_.fetch_add(1, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// State

void PeerConnection::UpdateState() {
  std::lock_guard lock(state_mu_);
  PeerConnectionState s;
  const IceState ice = agent_ ? agent_->state() : IceState::kNew;
  const DtlsState dtls = dtls_state_.load();
  if (closed_ || state_.load() == PeerConnectionState::kClosed) {
    s = PeerConnectionState::kClosed;
  } else if (ice == IceState::kClosed || dtls == DtlsState::kClosed) {
    // The peer ended the association (close_notify).
    s = PeerConnectionState::kClosed;
  } else if (ice == IceState::kFailed || dtls == DtlsState::kFailed || transport_failed_ ||
             state_.load() == PeerConnectionState::kFailed) {
    s = PeerConnectionState::kFailed;
  } else if (ice == IceState::kDisconnected) {
    s = PeerConnectionState::kDisconnected;
  } else if (ice == IceState::kConnected && dtls == DtlsState::kConnected) {
    s = PeerConnectionState::kConnected;
  } else if (ice == IceState::kNew && dtls == DtlsState::kNew) {
    s = PeerConnectionState::kNew;
  } else {
    s = PeerConnectionState::kConnecting;
  }
  if (state_.exchange(s) == s) return;
  Log(PeerLogLevel::kDebug, "peer: connection " + std::string(ToString(s)));
  // Changes are queued in order, so a short-lived state is still reported. Only the first entry
  // posts a dispatch; the others ride along with it.
  unreported_.push_back(s);
  if (unreported_.size() > 1) return;  // the posted dispatch takes this one too
  // Null when called from the destructor, where no strong pointer can be made any more; the change
  // is then dropped unreported.
  auto self = weak_from_this().lock();
  if (!self) {
    unreported_.clear();
    return;
  }
  boost::asio::post(strand_, [self] { self->Dispatch(); });
}

void PeerConnection::Dispatch() {
  std::vector<PeerConnectionState> changes;
  {
    std::lock_guard lock(state_mu_);
    // The queue is emptied under the lock but the callbacks run outside it, so that on_state may
    // call back into the connection.
    changes.swap(unreported_);
  }
  if (!config_.on_state) return;
  for (const PeerConnectionState s : changes) config_.on_state(s);
}

PeerConnectionStats PeerConnection::GetStats() const {
  PeerConnectionStats st;
  st.state = state();
  st.selected_pair = selected_pair();
  std::vector<std::shared_ptr<LocalTrack>> locals;
  {
    std::lock_guard lock(recv_mu_);
    const auto& r = *recv_;
    st.round_trip_time = r.rtt;
    if (r.dtls) st.dtls_role = r.dtls->role();
    if (r.srtp) st.srtp = r.srtp->counters();
    locals = r.local;
    for (const auto& t : r.tracks) {
      const auto& s = t->statistics_;
      // Jitter is kept in clock ticks and divided by the rate to give seconds: 450 ticks at 90000
      // Hz are 0.005.
      st.remote.push_back({t->mid(), t->ssrc(), t->payload_type(), s.packets_received(), t->bytes_,
                           s.cumulative_lost(), static_cast<double>(s.jitter()) / t->clock_rate()});
    }
  }
  // Read from the copied list once recv_mu_ is released, so the tracks' own figures are gathered
  // without blocking incoming packets.
  for (const auto& t : locals) st.local.push_back(t->stats());
  st.rtcp_sent = rtcp_sent_.load();
  st.rtcp_received = rtcp_received_.load();
  return st;
}

void PeerConnection::Close() {
  // The exchange lets only the first caller through, so Close may be called again, as the
  // destructor does.
  if (closed_.exchange(true)) return;
  {
    std::lock_guard lock(sig_mu_);
    signaling_ = SignalingState::kClosed;
    pending_offer_.reset();
    offered_.clear();
  }
  // agent_ is null if Start failed before creating it. Unregistering comes first, so the muxes
  // stop looking up this connection while it is torn down.
  if (agent_) {
    const std::string& ufrag = agent_->local_credentials().ufrag;
    if (config_.transport.udp_mux) config_.transport.udp_mux->Unregister(ufrag);
    if (config_.transport.tcp_mux) config_.transport.tcp_mux->Unregister(ufrag);
  }
  std::vector<std::shared_ptr<LocalTrack>> locals;
  std::vector<std::shared_ptr<RemoteTrack>> ended;
  {
    std::lock_guard lock(recv_mu_);
    locals = recv_->local;
    // Closing DTLS sends a close_notify, which needs the ICE agent to be still open; that is why
    // the agent is closed further down.
    if (recv_->dtls && recv_->dtls->state() == DtlsState::kConnected) recv_->dtls->Close();
    recv_->srtp.reset();
    recv_->early_dtls.clear();
    ended.swap(recv_->tracks);
  }
  {
    std::lock_guard lock(send_->mu);
    send_->closed = true;
    send_->srtp.reset();
    // Callers may hold local tracks longer than the connection lives, so the link to their
    // observer is cut here.
    for (const auto& t : locals) t->observer_ = nullptr;
  }
  if (agent_) agent_->Close();
  EndTracks(std::move(ended));
  UpdateState();
}

void PeerConnection::EndTracks(std::vector<std::shared_ptr<RemoteTrack>> tracks) {
  // The early return avoids posting an empty task on renegotiations that end no track.
  if (tracks.empty()) return;
  for (const auto& t : tracks) {
    // Release order: a thread that reads the flag with acquire also sees what was written before
    // it.
    t->ended_.store(true, std::memory_order_release);
    // Handlers often hold their owner, which holds us: let go of them.
    t->SetHandler(nullptr);
  }
  if (!config_.on_track_ended) return;
  // Told on the executor, like the state, so that the owner may call back in.
  boost::asio::post(strand_, [self = weak_from_this(), tracks = std::move(tracks)] {
    if (auto pc = self.lock()) {
      for (const auto& t : tracks) pc->config_.on_track_ended(t);
    }
  });
}

void PeerConnection::Log(PeerLogLevel level, std::string_view message) const {
  if (config_.log) config_.log(level, message);
}

}  // namespace vorlane::rtc
