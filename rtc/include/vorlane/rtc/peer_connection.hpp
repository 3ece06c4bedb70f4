// A WebRTC peer connection as a server runs it: ICE-lite (controlled, no
// checks of its own), one bundled transport with RTCP multiplexed, DTLS-SRTP.
//
// A connection either offers or answers, for its whole life. Offering, the
// caller adds transceivers with the mids it chooses, creates an offer
// (complete: an ICE-lite agent knows all its candidates at once), applies the
// peer's answer and trickled candidates. Answering, SetRemoteOffer takes the
// peer's offer and returns the complete answer at once; the receiving
// transceivers come from the offer's sections. Either way the caller then
// writes RTP to its local tracks and reads RTP from the remote tracks
// reported on their first packet. The connection sends RTCP sender and
// receiver reports on its own and keeps the statistics that the reports carry.
//
// Renegotiation keeps the transport: a later offer (ours or the peer's) adds
// and removes sections under the same ICE credentials, certificate and DTLS
// roles. A re-offer from the peer with new ICE credentials (an ICE restart)
// or another certificate is refused with an error that says so: the peer
// then has to build a new connection, which costs one round of signalling
// and keeps this transport's state simple (one ufrag per connection for the
// muxes' whole life).
//
// Threads: packets arrive on the muxes' threads; timers, the state callback
// and the periodic reports run on the executor given in the configuration
// (once connected, the ticks of a connection in a TickGroup run on the
// group's).
// Received packets of one connection are handled under one receive lock, so
// they are seen one at a time, in arrival order; writes take a separate send
// lock. Lock order: receive before send, never the other way round. Neither
// path allocates per packet. The callbacks in the configuration must not own
// the connection (capture a weak_ptr): it would never be freed. Track
// handlers and send observers are dropped at Close.
//
// Streams: new streams find their section by the mid header extension or
// the SSRCs the remote description announces; a remote track carries the
// stream and track ids of its section's msid and is reported ended when its
// section stops sending, is removed, or the connection closes. A remote
// video stream whose section negotiated "nack" gets NACKs for its losses on
// its own (see nack.hpp); SendKeyframeRequest asks its sender for a
// keyframe. For the sending side, a send observer on a local track sees
// every packet in clear, WriteRaw sends one again (SRTP allows repeats),
// on_rtcp sees every incoming RTCP packet (NACK, PLI, FIR: NackResponder and
// AsksForKeyframe read them) and SendRtcp sends our own feedback.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "vorlane/core/error.hpp"
#include "vorlane/rtc/candidate.hpp"
#include "vorlane/rtc/dtls.hpp"
#include "vorlane/rtc/ice.hpp"
#include "vorlane/rtc/sdp.hpp"
#include "vorlane/rtc/srtp.hpp"
#include "vorlane/rtc/tcp_mux.hpp"
#include "vorlane/rtc/tick_group.hpp"
#include "vorlane/rtc/track.hpp"
#include "vorlane/rtc/udp_mux.hpp"

namespace vorlane::rtc {

enum class PeerConnectionState : uint8_t { kNew, kConnecting, kConnected, kDisconnected, kFailed, kClosed };
std::string_view ToString(PeerConnectionState s);  // "new", "connecting", ...

enum class SignalingState : uint8_t { kStable, kHaveLocalOffer, kClosed };

// What the connection tells its owner's log. Failures come as kWarn (the
// owner should pass them through a rate limiter: a flood of failing clients
// must not flood the log), state changes as kDebug.
enum class PeerLogLevel : uint8_t { kDebug, kWarn };

// Header extensions a connection understands itself.
inline constexpr std::string_view kSdesMidUri = "urn:ietf:params:rtp-hdrext:sdes:mid";

struct CodecSpec {
  std::string name = "opus";  // compared without regard to case
  uint32_t clock_rate = 48000;
  uint16_t channels = 2;      // 0 for video
  uint8_t payload_type = 111;
  std::string fmtp;
  std::vector<std::string> feedback;  // "nack", "nack pli", "ccm fir", ...
};

// What an answering connection accepts in a remote offer: the codecs it
// receives per kind (an offered codec matches by name, clock rate and
// channels, H.264 also by packetization mode and profile) and the header
// extensions it understands. Sections with no codec of ours are rejected.
struct AnswerPolicy {
  std::vector<CodecSpec> audio;
  std::vector<CodecSpec> video;
  std::vector<std::string> extensions = {std::string(kSdesMidUri)};  // URIs
};

struct HeaderExtensionSpec {
  uint16_t id = 0;  // the id we offer (1-14 for the one-byte form)
  std::string uri;
};

struct TransceiverInit {
  std::string mid;
  MediaKind kind = MediaKind::kAudio;
  SdpDirection direction = SdpDirection::kSendRecv;
  std::vector<CodecSpec> codecs = {CodecSpec{}};  // preferred first; we send with the first the answer accepts
  std::vector<HeaderExtensionSpec> extensions;
  // The local track, when the direction sends: stream and track ids (msid)
  // and its SSRC (0: a random one).
  std::string stream_id;
  std::string track_id;
  uint32_t ssrc = 0;
};

// One media section of the connection. Negotiated values are known once an
// answer was applied.
class Transceiver {
 public:
  const std::string& mid() const { return init_.mid; }
  MediaKind kind() const { return init_.kind; }
  SdpDirection direction() const { return init_.direction; }
  // Null for a receive-only section.
  const std::shared_ptr<LocalTrack>& local_track() const { return track_; }

  // The id the answer gave a header extension in this section, if it took it.
  std::optional<uint16_t> NegotiatedExtensionId(std::string_view uri) const;
  // The codec the answer accepted first (its payload type as the answer wrote it).
  std::optional<SdpCodec> NegotiatedCodec() const;
  // The direction as the answer gave it, from the answer's point of view.
  // On an answering connection: the direction of the peer's offer.
  std::optional<SdpDirection> AnswerDirection() const;
  // StopTransceiver ended the local track; the mid stays retired.
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }

 private:
  friend class PeerConnection;
  Transceiver(TransceiverInit init, std::shared_ptr<LocalTrack> track) : init_(std::move(init)), track_(std::move(track)) {}

  const TransceiverInit init_;
  const std::shared_ptr<LocalTrack> track_;
  std::atomic<bool> stopped_{false};
  mutable std::mutex mu_;
  std::optional<SdpMedia> answer_;  // the remote description's section, once applied
};

// What a server shares between all its connections.
struct PeerTransportConfig {
  std::shared_ptr<const DtlsCertificate> certificate;
  std::shared_ptr<UdpMux> udp_mux;  // either mux may be absent
  std::shared_ptr<TcpMux> tcp_mux;
  std::vector<Candidate> candidates;  // offered as they are (see HostCandidates)
  // Remote addresses the ICE agent accepts (checks and candidates); empty: all.
  std::function<bool(const boost::asio::ip::address&)> remote_filter;
};

struct CandidatePairInfo {
  Transport transport = Transport::kUdp;
  Endpoint local;
  Endpoint remote;
  CandidateType remote_type = CandidateType::kPrflx;
};

struct PeerConnectionStats {
  PeerConnectionState state = PeerConnectionState::kNew;
  std::optional<CandidatePairInfo> selected_pair;
  std::optional<DtlsRole> dtls_role;  // ours, once an answer chose it
  // The most recent round-trip time from the peer's receiver reports.
  std::optional<std::chrono::microseconds> round_trip_time;
  std::vector<LocalTrackStats> local;
  std::vector<RemoteTrackStats> remote;
  SrtpCounters srtp;
  uint64_t rtcp_sent = 0;      // compound packets
  uint64_t rtcp_received = 0;
};

struct PeerConnectionConfig {
  PeerTransportConfig transport;
  // Timers, periodic reports and the state callback run here (through a strand).
  boost::asio::any_io_executor executor;

  // The setup attribute of our offers: actpass lets the peer choose its DTLS
  // role; active or passive imposes ours.
  SdpSetup offer_setup = SdpSetup::kActpass;

  std::chrono::milliseconds ice_disconnected_timeout{5000};
  std::chrono::milliseconds ice_failed_timeout{15000};
  std::chrono::milliseconds ice_connect_timeout{30000};
  std::chrono::milliseconds ice_keepalive_interval{2000};
  std::chrono::milliseconds rtcp_interval{1000};
  // How often the connection runs its timers. Zero: never by itself, the
  // owner calls Tick (tests with a fake clock).
  std::chrono::milliseconds tick_interval{100};
  // Once connected, the connection is ticked by this group at the group's
  // interval instead of by its own timer, until it is no longer connected
  // (see TickGroup). For connections that need no fine timing once up (no
  // retransmission requests to time). Null: tick_interval throughout.
  std::shared_ptr<TickGroup> connected_ticks;
  // Empty: steady_clock and system_clock. The wall clock stamps sender
  // reports and times the peer's receiver reports for the round-trip time.
  std::function<std::chrono::steady_clock::time_point()> clock;
  std::function<std::chrono::system_clock::time_point()> wall_clock;

  SrtpOptions srtp;
  size_t max_remote_tracks = 16;  // further SSRCs are dropped

  // Called on every change of the connection state, one call at a time and in
  // order, on the executor, never with a lock of the connection held. The
  // initial "new" is not reported.
  std::function<void(PeerConnectionState)> on_state;
  // A new remote stream, before its first packet is handled. Runs on the
  // receiving thread under the receive lock (see RemoteTrack::Handler).
  std::function<void(const std::shared_ptr<RemoteTrack>&)> on_track;
  // Every RTCP compound packet received, decrypted, after the connection took
  // what it needs from it (reports). Same thread and lock rules.
  std::function<void(std::span<const uint8_t>)> on_rtcp;
  // A remote track ended: its section was removed, stopped or stopped
  // sending, or the connection closed. Runs on the executor, like on_state;
  // the track delivers nothing more.
  std::function<void(const std::shared_ptr<RemoteTrack>&)> on_track_ended;
  // Messages for the owner's log (see PeerLogLevel). Any thread, possibly
  // under a lock of the connection: must not call into it.
  std::function<void(PeerLogLevel, std::string_view)> log;

  // What SetRemoteOffer accepts.
  AnswerPolicy answer;
  // ICE without authenticated checks from the peer for this long is lost
  // consent: the connection fails (RFC 7675 allows 30 s).
  std::chrono::milliseconds ice_consent_timeout{30000};
};

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  using Clock = std::chrono::steady_clock;

  // Creates the ICE agent and registers it with the muxes under fresh credentials.
  static Result<std::shared_ptr<PeerConnection>> Create(PeerConnectionConfig config);
  ~PeerConnection();  // Close()
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Adds a media section; it goes into the next offer. The mid must be unique
  // and a valid SDP token.
  Result<std::shared_ptr<Transceiver>> AddTransceiver(TransceiverInit init);
  std::vector<std::shared_ptr<Transceiver>> transceivers() const;

  // Builds an offer of every transceiver with the complete candidate set and
  // makes it the pending local description.
  Result<std::string> CreateOffer();
  // Applies the peer's answer to the pending offer. On failure nothing
  // changes: the offer stays pending and the connection as it was. The ICE
  // connect time-out counts from the first answer applied.
  Result<void> SetRemoteAnswer(std::string_view sdp);
  // Applies the peer's offer and returns our answer (candidates and
  // end-of-candidates included). The first makes this an answering
  // connection; later ones renegotiate it. On failure nothing changes.
  Result<std::string> SetRemoteOffer(std::string_view sdp);
  // One trickled candidate ("candidate:..." with or without "a="). True when
  // the agent took it; false when it is well formed but of no use to the
  // agent (a host name such as an mDNS ".local" name, a link-local or a
  // filtered address) and was ignored, as the same candidate inside a
  // description would be; an empty text (end of candidates) gives false too.
  // An error only for text that is no candidate.
  Result<bool> AddRemoteCandidate(std::string_view candidate);

  // Stops sending on a local track of ours: the track writes nothing more and
  // the next offer marks its section inactive. Its mid is never used again.
  Result<void> StopTransceiver(std::string_view mid);

  SignalingState signaling_state() const;
  PeerConnectionState state() const { return state_.load(std::memory_order_acquire); }
  std::optional<CandidatePairInfo> selected_pair() const;
  const IceCredentials& local_credentials() const;
  PeerConnectionStats GetStats() const;

  // Sends an RTCP compound packet of the caller's (feedback such as PLI or
  // NACK). False when it could not be sent.
  bool SendRtcp(std::span<const uint8_t> compound);

  // Asks the sender of a remote stream for a keyframe: a PLI, or with
  // full_intra a FIR (for senders that ignore PLI). False when not sent.
  bool SendKeyframeRequest(uint32_t media_ssrc, bool full_intra = false);

  // Runs the timers: ICE time-outs and keepalives, DTLS retransmissions and
  // the periodic reports. Called by the connection itself every tick_interval
  // unless that is zero, or by its connected_ticks group.
  void Tick();

  // Sends DTLS close_notify, closes the ICE agent and reports "closed". Idempotent.
  void Close();

 private:
  friend class TickGroup;
  struct Receive;
  struct Route;
  explicit PeerConnection(PeerConnectionConfig config);
  Result<void> Start();
  void ScheduleTick();
  void OnIceState(IceState s);
  void OnPacket(Link& link, PacketKind kind, std::span<uint8_t> packet);
  void HandleRtp(std::span<uint8_t> packet, Clock::time_point arrival);
  void HandleRtcp(std::span<uint8_t> packet);
  void SendDtls(std::span<const uint8_t> datagram);
  void AfterDtlsLocked();
  void MaybeStartDtlsLocked();
  void SendReports(Clock::time_point now);
  void SendNacksLocked(Clock::time_point now);  // under the receive lock
  // The DTLS transport of the first remote description.
  Result<std::unique_ptr<DtlsTransport>> NewDtls(DtlsRole role, const Fingerprint& remote);
  // Under sig_mu_: installs the receive routes (and the DTLS transport of a
  // first description); returns the remote tracks left without a section.
  std::vector<std::shared_ptr<RemoteTrack>> InstallLocked(std::vector<Route> routes,
                                                          std::optional<uint16_t> mid_extension,
                                                          std::unique_ptr<DtlsTransport> transport);
  void EndTracks(std::vector<std::shared_ptr<RemoteTrack>> tracks);
  void Log(PeerLogLevel level, std::string_view message) const;
  void UpdateState();
  void Dispatch();
  // The group's tick. False when the connection leaves the group: closed, or
  // no longer connected and back on its own timer.
  bool TickConnected();
  Clock::time_point Now() const;
  std::chrono::system_clock::time_point WallNow() const;

  const PeerConnectionConfig config_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::steady_timer timer_;
  std::shared_ptr<IceAgent> agent_;
  const std::shared_ptr<detail::SendPath> send_;
  std::string cname_;
  uint32_t report_ssrc_ = 0;  // sender SSRC of our receiver reports when no track sends

  // Signalling, under sig_mu_.
  mutable std::mutex sig_mu_;
  std::vector<std::shared_ptr<Transceiver>> transceivers_;
  std::optional<SessionDescription> pending_offer_;
  std::vector<std::shared_ptr<Transceiver>> offered_;  // the pending offer's sections
  std::optional<SessionDescription> remote_;  // the applied answer
  IceCredentials remote_ice_;
  Fingerprint remote_fingerprint_;
  DtlsRole role_ = DtlsRole::kServer;  // ours, once answered
  SignalingState signaling_ = SignalingState::kStable;
  bool answering_ = false;  // SetRemoteOffer made this connection the answerer
  uint64_t session_id_ = 0;
  uint64_t session_version_ = 0;

  // Receiving side, under recv_mu_.
  mutable std::mutex recv_mu_;
  std::unique_ptr<Receive> recv_;

  std::atomic<bool> closed_{false};
  std::atomic<bool> answered_{false};
  std::atomic<DtlsState> dtls_state_{DtlsState::kNew};
  std::atomic<bool> transport_failed_{false};
  std::mutex state_mu_;  // orders the computations of state_
  std::atomic<PeerConnectionState> state_{PeerConnectionState::kNew};
  // Changes not yet handed to on_state, oldest first (under state_mu_). A
  // dispatch is posted when the first one is queued, so each change is
  // reported even when the next one follows before the strand runs.
  std::vector<PeerConnectionState> unreported_;
  uint8_t fir_sequence_ = 0;  // under the send path's lock
  std::atomic<uint64_t> rtcp_sent_{0};
  std::atomic<uint64_t> rtcp_received_{0};
  Clock::time_point last_report_{};  // on the tick's thread
};

}  // namespace vorlane::rtc
