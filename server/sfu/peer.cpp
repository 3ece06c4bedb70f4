/*
 * Runs a session's voice connection from offer to teardown. Each connection has one
 * send-and-receive Opus section; its offer is signalled after the peer's lock is released, and the
 * matching answer applies the buffered candidates and installs the downstream that sends audio to
 * the client. Incoming packets go from the remote track's handler to a forwarder that belongs to
 * the peer, so it and the counters carry on across restarts. A restart tears down the old
 * connection before building the next under a higher generation number, which tells late offers
 * and answers apart. Where both locks are held, the peer's is taken before the engine's.
 */
#include "sfu/peer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vorlane/core/quote.hpp"
#include "vorlane/proto/audiometa.hpp"
#include "vorlane/rtc/sdp.hpp"

namespace vorlane::sfu {
namespace {

constexpr std::string_view OpusFmtp = "minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1;maxaveragebitrate=510000";
// Only the number proposed in the offer. Packet handling uses audioMetaID instead, because the
// answer may map the URI to another number.
constexpr std::uint16_t OfferedAudioMetaID = 1;

// The receiver's local track as the downstream's sink.
class TrackSink final : public AudioSink {
 public:
  explicit TrackSink(std::shared_ptr<rtc::LocalTrack> track) : track_(std::move(track)) {}
  bool Send(const rtc::RtpPacket& packet) override { return track_->Write(packet); }

 private:
  // Shared ownership keeps the track alive for a send that is still running when the connection is
  // dropped.
  const std::shared_ptr<rtc::LocalTrack> track_;
};

// The negotiated id of the audio-meta extension, when it fits the one-byte form.
std::uint8_t audioMetaID(const rtc::Transceiver& t) {
  const auto id = t.NegotiatedExtensionId(proto::AudioMetaURI);
  // One-byte RTP header extensions can carry ids 1 to 14, so 0 is free to mean "not usable", and
  // callers test for it.
  if (!id || *id < 1 || *id > 14) return 0;
  return static_cast<std::uint8_t>(*id);
}

}  // namespace

PeerState stateOf(rtc::PeerConnectionState s) {
  switch (s) {
    case rtc::PeerConnectionState::kConnecting: return PeerState::Connecting;
    case rtc::PeerConnectionState::kConnected: return PeerState::Connected;
    case rtc::PeerConnectionState::kDisconnected: return PeerState::Disconnected;
    case rtc::PeerConnectionState::kFailed: return PeerState::Failed;
    case rtc::PeerConnectionState::kClosed: return PeerState::Closed;
    // Leaves the switch for the final return. Without a default label, a compiler can point out an
    // enumerator added later.
    case rtc::PeerConnectionState::kNew: break;
  }
  return PeerState::New;
}

struct Peer::Conn {
  std::uint64_t gen = 0;
  std::string mid;
  std::shared_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<rtc::Transceiver> transceiver;
  // Stats matches this against the local streams to find the downstream loss; it stays 0 if the
  // transceiver has no local track.
  std::uint32_t downSSRC = 0;
  // 0 until the first audio track arrives, and until then Stats reports no upstream jitter or
  // loss.
  std::atomic<std::uint32_t> upSSRC{0};
  std::atomic<bool> started{false};
  std::atomic<std::shared_ptr<Downstream>> down{};
  // checkTransport sets this before it reads down, and installDownstream stores down before it
  // reads this. Whichever of the two runs second therefore sees both values and starts the queue;
  // swapping the steps on either side could leave a TCP receiver without one.
  std::atomic<bool> tcp{false};
  std::atomic<bool> done{false};
  PeerState reported = PeerState::New;  // only touched by the serialised state calls

  // Under the peer's lock.
  bool answered = false;
  // Candidates that came before the answer, in arrival order. AddCandidate caps them at
  // MaxRemoteCandidates and HandleAnswer empties them.
  std::vector<std::string> pending;
  // Slots used out of MaxRemoteCandidates, counting answer lines, applied candidates and ones the
  // connection refused with an error.
  std::size_t remoteCands = 0;

  // Once: stops the downstream's queue and closes the peer connection. Track
  // handlers and the state callback are dropped by the close; a packet being
  // forwarded meanwhile holds its own references.
  void teardown() {
    if (done.exchange(true)) return;
    if (auto d = down.load()) d->Stop();
    if (pc) pc->Close();
  }
};

LimitedSDP limitSDPCandidates(std::string_view sdp, std::size_t limit) {
  LimitedSDP out;
  std::string text;
  text.reserve(sdp.size());
  std::size_t pos = 0;
  while (pos < sdp.size()) {
    auto end = sdp.find('\n', pos);
    // The line keeps its own ending, so CRLF and LF texts both come through unchanged; a last line
    // without a newline runs to the end of the text.
    end = end == std::string_view::npos ? sdp.size() : end + 1;
    const auto line = sdp.substr(pos, end - pos);
    pos = end;
    if (line.starts_with("a=candidate:")) {
      if (out.kept >= limit) {
        ++out.dropped;
        continue;
      }
      ++out.kept;
    }
    text += line;
  }
  out.text = out.dropped == 0 ? std::string(sdp) : std::move(text);
  return out;
}

Result<rtc::PeerConnectionConfig> connectionConfig(const std::shared_ptr<detail::EngineCore>& core,
                                                   const log::Logger& log) {
  rtc::PeerConnectionConfig config;
  {
    std::lock_guard lock(core->mu);  // Close takes the muxes away under it
    if (core->closed) return fail(Error(ErrClosed));
    config.transport = core->transport();
  }
  config.executor = core->executor;
  config.ice_disconnected_timeout = std::chrono::seconds(5);
  config.ice_failed_timeout = std::chrono::seconds(15);
  config.ice_keepalive_interval = std::chrono::seconds(2);
  config.tick_interval = core->tick;
  // Holds the engine weakly, so a connection's logger does not keep it alive. A warning that the
  // limiter holds back, or that arrives once the engine is gone, is still written at debug level.
  config.log = [log, weak = std::weak_ptr<detail::EngineCore>(core)](rtc::PeerLogLevel level, std::string_view line) {
    auto c = weak.lock();
    if (level == rtc::PeerLogLevel::kWarn && c && c->transportWarnings.Allow(line, std::chrono::steady_clock::now()).allow) {
      log.warn(line);
    } else {
      log.debug(line);
    }
  };
  return config;
}

// Members are initialised in declaration order, and the later ones rely on it: log_ reads core_
// and sess_, and the forwarder takes those two plus counters_ and log_. An empty state callback
// becomes a no-op, so onState can call it unchecked.
Peer::Peer(std::shared_ptr<detail::EngineCore> core, std::shared_ptr<SessionState> sess, Signal signal,
           StateCallback onState)
    : core_(std::move(core)),
      sess_(std::move(sess)),
      signal_(std::move(signal)),
      onState_(onState ? std::move(onState) : [](SessionID, PeerState) {}),
      log_(core_->log.with({{"session", sess_->id}})),
      counters_(std::make_shared<PeerCounters>()),
      forwarder_(std::make_shared<Forwarder>(sess_, core_->registry, core_->upLimit, counters_, log_, core_->metrics)) {}

// The connection's callbacks hold the peer weakly, so from here on they fail to lock it and do
// nothing.
Peer::~Peer() {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(mu_);
    c = std::move(conn_);
  }
  if (c) c->teardown();
}

Result<std::shared_ptr<Peer>> Peer::New(std::shared_ptr<detail::EngineCore> core, SessionID session, Signal signal,
                                        StateCallback onState) {
  if (!signal) return fail("sfu: NewPeer needs a signal function");
  // The peer is built around its session record, so the record is fetched
  // first; the two are linked under the peer's lock and then the engine's,
  // the order every other path takes them in.
  std::shared_ptr<SessionState> sess;
  {
    std::lock_guard lock(core->mu);
    if (core->closed) return fail(Error(ErrClosed));
    sess = core->sessionLocked(session);
  }
  std::shared_ptr<Peer> p(new Peer(core, sess, std::move(signal), std::move(onState)));
  // Declared after p, so an early return unlocks before p lets go of its reference; the destructor
  // takes the same mutex. The lock is held from before the peer becomes visible in the session
  // until its first connection exists, so nobody who finds it there can restart or close it in
  // between.
  std::unique_lock lock(p->mu_);
  {
    std::lock_guard elock(core->mu);
    if (core->closed) return fail(Error(ErrClosed));
    // The engine's lock was released after the lookup, so the session may have gone or been made
    // anew under the same id. Comparing the pointers catches the second case.
    const auto it = core->sessions.find(session);
    if (it == core->sessions.end() || it->second != sess) {
      return fail("sfu: session {} was removed while its peer was made", session);
    }
    if (sess->peer) return fail("sfu: session {} already has a peer", session);
    sess->peer = p;
  }
  auto offer = p->startConnLocked();
  if (!offer) {
    // Set before unlocking, so a caller who found the peer through the session and is waiting for
    // the lock sees a closed one.
    p->closed_ = true;
    lock.unlock();
    p->detach();
    return std::unexpected(offer.error());
  }
  lock.unlock();
  p->sendOffer(*offer);
  return p;
}

// Needs mu_ held and no current connection, which both callers ensure. A failed attempt still uses
// up its number, so one peer never gives two connections the same mid, and it leaves conn_ empty:
// answers and candidates are then refused until a restart succeeds.
Result<Peer::Offer> Peer::startConnLocked() {
  const auto gen = ++gen_;
  auto c = newConn(gen);
  if (!c) return std::unexpected(c.error());
  auto sdp = (*c)->pc->CreateOffer();
  if (!sdp) {
    (*c)->teardown();
    return fail("sfu: create offer: {}", sdp.error().text());
  }
  conn_ = *c;
  curGen_ = gen;
  return Offer{gen, std::move(*sdp)};
}

Result<std::shared_ptr<Peer::Conn>> Peer::newConn(std::uint64_t gen) {
  auto c = std::make_shared<Conn>();
  c->gen = gen;
  c->mid = fmt::format("a{}", gen);

  auto made = connectionConfig(core_, log_);
  if (!made) return std::unexpected(made.error());
  rtc::PeerConnectionConfig config = std::move(*made);
  // Once connected, the ICE and report timers run with every other voice
  // connection's, four times a second instead of ten.
  config.connected_ticks = core_->voiceTicks;
  // The connection owns the peer connection, which owns these callbacks, so strong pointers would
  // form a cycle that keeps all of them alive. weak_from_this also needs the peer to be held by a
  // shared_ptr already, which rules out calling this from the constructor.
  const std::weak_ptr<Peer> weakPeer = weak_from_this();
  const std::weak_ptr<Conn> weakConn = c;
  config.on_state = [weakPeer, weakConn](rtc::PeerConnectionState s) {
    auto p = weakPeer.lock();
    auto conn = weakConn.lock();
    if (p && conn) p->onState(conn, s);
  };
  config.on_track = [weakPeer, weakConn](const std::shared_ptr<rtc::RemoteTrack>& track) {
    auto p = weakPeer.lock();
    auto conn = weakConn.lock();
    if (p && conn) p->onTrack(conn, track);
  };
  auto pc = rtc::PeerConnection::Create(std::move(config));
  if (!pc) return fail("sfu: new PeerConnection: {}", pc.error().text());
  c->pc = *pc;

  rtc::TransceiverInit audio;
  audio.mid = c->mid;
  audio.kind = rtc::MediaKind::kAudio;
  audio.direction = rtc::SdpDirection::kSendRecv;
  // Opus is declared in SDP as 48000 Hz with two channels whatever is really encoded; stereo
  // itself is asked for in the fmtp.
  audio.codecs = {rtc::CodecSpec{"opus", 48000, 2, OpusPayloadType, std::string(OpusFmtp), {}}};
  audio.extensions = {{OfferedAudioMetaID, std::string(proto::AudioMetaURI)}};
  audio.stream_id = fmt::format("vorlane-{}", sess_->id);
  audio.track_id = "audio";
  auto t = c->pc->AddTransceiver(std::move(audio));
  if (!t) {
    // Conn has no destructor that closes the peer connection, so once pc is set a failure has to
    // tear it down explicitly.
    c->teardown();
    return fail("sfu: add transceiver: {}", t.error().text());
  }
  c->transceiver = *t;
  if (const auto& track = c->transceiver->local_track()) c->downSSRC = track->ssrc();
  return c;
}

void Peer::sendOffer(const Offer& offer) {
  // Held across the callback, so checking the generation and signalling form one step. If
  // generation 2 has already replaced 1, the thread carrying 1 returns without sending; otherwise
  // 1 is out before 2 can go. The callback must not restart this peer on the same thread, since
  // that would take this mutex again.
  std::lock_guard lock(sigMu_);
  // A newer generation, or the peer's end, supersedes this offer.
  if (closed_ || offer.gen != curGen_) return;
  signal_("rtc.offer", proto::SDP{"offer", offer.sdp});
}

void Peer::dropConnLocked() {
  if (!conn_) return;
  auto c = std::move(conn_);
  conn_.reset();
  // Generations start at 1, so 0 matches no offer, and one still on its way to sendOffer is
  // skipped.
  curGen_ = 0;
  if (auto d = c->down.load()) sess_->down.clearIf(d);
  c->teardown();
}

void Peer::detach() {
  std::lock_guard lock(core_->mu);
  // Clears the slot only while it still holds this peer, so a successor that has taken the session
  // is left alone.
  if (sess_->peer.get() == this) sess_->peer.reset();
}

Result<void> Peer::Close() {
  {
    std::lock_guard lock(mu_);
    // Changed under mu_, so a restart already running finishes first and its new connection is
    // dropped below, while one still waiting finds the flag set. Repeated calls succeed and do
    // nothing.
    if (closed_.exchange(true)) return {};
    dropConnLocked();
  }
  detach();
  return {};
}

Result<void> Peer::Restart() {
  Offer offer;
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail(Error(ErrClosed));
    // The old connection goes first, so if the new one cannot be made the peer has none and
    // reports Failed; it is not closed, and Restart may be called again.
    dropConnLocked();
    auto o = startConnLocked();
    if (!o) return std::unexpected(o.error());
    offer = std::move(*o);
  }
  sendOffer(offer);
  return {};
}

Result<void> Peer::HandleAnswer(const proto::SDP& answer) {
  if (answer.Type != "answer") return fail("sfu: expected an answer, got {}", quote(answer.Type));
  std::lock_guard lock(mu_);
  if (closed_) return fail(Error(ErrClosed));
  if (!conn_) return fail("sfu: peer has no PeerConnection (restart it)");
  Conn& c = *conn_;
  if (c.answered || c.pc->signaling_state() != rtc::SignalingState::kHaveLocalOffer) {
    return fail("sfu: no offer outstanding");
  }

  auto parsed = rtc::SessionDescription::Parse(answer.Description);
  if (!parsed) return fail("sfu: parse answer: {}", parsed.error().text());
  if (parsed->media.empty()) return fail("sfu: answer has no media section");
  // Checked before the answer is applied, so a late answer for "a1" is refused while "a2" is
  // current, and the connection goes on waiting for the right one.
  for (const auto& m : parsed->media) {
    if (m.mid != c.mid) return fail("sfu: answer does not belong to the current offer");
  }

  // An answer with 40 candidate lines is applied with the first 32, and those 32 also fill every
  // slot for trickled ones.
  auto limited = limitSDPCandidates(answer.Description, MaxRemoteCandidates);
  if (limited.dropped > 0) {
    log_.debug("sfu: answer has too many candidates, ignoring the rest",
               {{"kept", limited.kept}, {"dropped", limited.dropped}});
  }
  if (auto ok = c.pc->SetRemoteAnswer(limited.text); !ok) return fail("sfu: apply answer: {}", ok.error().text());

  c.answered = true;
  c.remoteCands = limited.kept;
  auto pending = std::move(c.pending);
  c.pending.clear();
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (c.remoteCands >= MaxRemoteCandidates) {
      log_.debug("sfu: drop buffered candidate: too many candidates");
      break;
    }
    // Candidates the connection ignores (mDNS names, link-local addresses) use up no slot.
    auto ok = c.pc->AddRemoteCandidate(pending[i]);
    if (!ok) log_.debug("sfu: drop buffered candidate", {{"err", ok.error()}});
    // Both an accepted candidate and a failed one take a slot; only an ignored one is free. After
    // an answer with 30 lines, two buffered candidates that count bring the total to 32 and the
    // loop stops at the next.
    if (!ok || *ok) ++c.remoteCands;
  }
  installDownstream(c);
  return {};
}

void Peer::installDownstream(Conn& c) {
  // Readable only once the answer has been applied, which is why HandleAnswer calls this last.
  // Without a usable id the answer still succeeds, and the client's own audio is still forwarded.
  const auto id = audioMetaID(*c.transceiver);
  const auto& track = c.transceiver->local_track();
  if (id == 0 || !track) {
    log_.warn("sfu: client did not negotiate urn:vorlane:audio-meta:1; it will receive no audio");
    return;
  }
  auto d = Downstream::Create(std::make_shared<TrackSink>(track), id, counters_, Clock::now(), core_->metrics);
  c.down.store(d);
  if (c.tcp.load() && d->StartQueue(core_->executor)) {
    log_.debug("sfu: ICE-TCP receiver, downstream is queued");
  }
  // Published last, so if TCP is already known the queue has been started before the session can
  // reach this downstream.
  sess_->down.store(d);
}

Result<void> Peer::AddCandidate(const proto::ICECandidate& candidate) {
  // Accepted before the peer's state is looked at, so it succeeds even on a closed peer.
  if (candidate.Candidate.empty()) return {};  // end of candidates
  if (candidate.Candidate.size() > MaxCandidateBytes) return fail("sfu: candidate too long");
  std::lock_guard lock(mu_);
  if (closed_) return fail(Error(ErrClosed));
  if (!conn_) return fail("sfu: peer has no PeerConnection (restart it)");
  Conn& c = *conn_;
  if (c.answered) {
    if (c.remoteCands >= MaxRemoteCandidates) return fail("sfu: too many candidates");
    auto ok = c.pc->AddRemoteCandidate(candidate.Candidate);
    // One the connection ignores (an mDNS name, a link-local address) uses up no slot.
    if (!ok || *ok) ++c.remoteCands;
    if (!ok) return fail("sfu: add candidate: {}", ok.error().text());
    return {};
  }
  // Only length and number are checked here. A malformed candidate is accepted now and dropped
  // with a debug line when HandleAnswer applies it.
  if (c.pending.size() >= MaxRemoteCandidates) return fail("sfu: too many candidates");
  c.pending.push_back(candidate.Candidate);
  return {};
}

void Peer::onTrack(const std::shared_ptr<Conn>& c, const std::shared_ptr<rtc::RemoteTrack>& track) {
  if (track->kind() != rtc::MediaKind::kAudio || c->done.load()) return;
  // Only the connection's first audio track gets a handler; later ones are ignored.
  if (c->started.exchange(true)) return;
  c->upSSRC = track->ssrc();
  const auto extID = audioMetaID(*c->transceiver);
  if (extID == 0) {
    log_.warn("sfu: client upstream has no urn:vorlane:audio-meta:1; whisper and talk flags are ignored");
  }
  const auto codec = c->transceiver->NegotiatedCodec();
  const std::uint8_t expectedPT = codec ? codec->payload_type : OpusPayloadType;
  // Captures the forwarder and plain values, not the peer, so forwarding a packet never takes the
  // peer's lock or extends its life.
  track->SetHandler([fwd = forwarder_, extID, expectedPT](const rtc::RtpView& packet, Clock::time_point arrival) {
    fwd->Forward(packet, extID, expectedPT, arrival);
  });
}

void Peer::onState(const std::shared_ptr<Conn>& c, rtc::PeerConnectionState s) {
  // The stack reports states one at a time, in order, on the executor, and
  // without its locks held, so the hub's callback may start work of its own.
  const auto state = stateOf(s);
  // teardown sets done before it closes the connection, so a close made by the peer itself,
  // including the one in a restart, is not passed on as a state change.
  if (state == c->reported || c->done.load()) return;
  if (state == PeerState::Connected) checkTransport(*c);
  log_.debug("sfu: peer state", {{"state", Text(state)}, {"gen", c->gen}});
  c->reported = state;
  onState_(sess_->id, state);
}

void Peer::checkTransport(Conn& c) {
  const auto pair = c.pc->selected_pair();
  if (!pair) return;
  const auto remote = pair->remote.ToString();
  log_.info("sfu: media connected", {{"gen", c.gen},
                                     {"transport", rtc::ToString(pair->transport)},
                                     {"remote", remote},
                                     {"remote_type", rtc::ToString(pair->remote_type)}});
  if (pair->transport != rtc::Transport::kTcp) return;
  // Never set back, so the connection counts as TCP for the rest of its life.
  c.tcp = true;
  if (auto d = c.down.load(); d && d->StartQueue(core_->executor)) {
    log_.debug("sfu: ICE-TCP receiver, downstream is queued");
  }
}

Peer::Census Peer::census() {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {PeerState::Closed, false};
    c = conn_;
  }
  // Not closed but without a connection, as after a restart that failed.
  if (!c) return {PeerState::Failed, false};
  return {stateOf(c->pc->state()), c->tcp.load()};
}

std::string Peer::CurrentMid() {
  std::lock_guard lock(mu_);
  return conn_ ? conn_->mid : std::string();
}

sfu::Stats Peer::Stats() {
  sfu::Stats st;
  // Read before the closed check, so a closed peer still reports its totals.
  st.PacketsUp = counters_->packetsUp.load();
  st.BytesUp = counters_->bytesUp.load();
  st.PacketsDown = counters_->packetsDown.load();
  st.BytesDown = counters_->bytesDown.load();
  // 0 means that no audio has arrived yet, and LastAudio then keeps its default.
  if (const auto last = counters_->lastAudio.load(); last != 0) {
    // Arrival times are steady-clock readings; the caller wants wall time.
    const auto age = Clock::now().time_since_epoch() - std::chrono::nanoseconds(last);
    st.LastAudio = std::chrono::system_clock::now() -
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(age);
  }
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      st.State = PeerState::Closed;
      return st;
    }
    c = conn_;
  }
  if (!c) {
    st.State = PeerState::Failed;
    return st;
  }
  const auto pcs = c->pc->GetStats();
  st.State = stateOf(pcs.state);
  if ((st.State == PeerState::Connected || st.State == PeerState::Disconnected) && pcs.round_trip_time &&
      pcs.round_trip_time->count() > 0) {
    st.RTT = *pcs.round_trip_time;
  }
  if (const auto up = c->upSSRC.load(); up != 0) {
    for (const auto& r : pcs.remote) {
      if (r.ssrc != up) continue;
      st.JitterMs = r.jitter_seconds * 1000;
      // RTCP's loss count is signed and can fall below zero when duplicates arrive; such a value
      // is left out. With 5 lost and 95 received the result is 100 * 5 / 100 = 5 percent.
      if (r.packets_lost > 0) {
        const auto lost = static_cast<double>(r.packets_lost);
        st.LossUpPct = 100 * lost / (lost + static_cast<double>(r.packets_received));
      }
    }
  }
  for (const auto& l : pcs.local) {
    // The receiver report gives the loss as a fraction of 256, so 64 becomes 25 percent.
    if (l.ssrc == c->downSSRC && l.remote_report) st.LossDownPct = 100.0 * l.remote_report->fraction_lost / 256.0;
  }
  return st;
}

}  // namespace vorlane::sfu
