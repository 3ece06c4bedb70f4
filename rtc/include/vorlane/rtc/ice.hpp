// ICE-lite agent (RFC 8445 section 2.5): the server side of one peer
// connection's ICE. It never sends checks and is always the controlled agent.
//
// The agent is the PacketSink that the UDP and ICE-TCP muxes hand a peer's
// packets to (register it under its local ufrag with both). It answers binding
// requests that carry our ufrag and a valid MESSAGE-INTEGRITY, takes the path
// of every such request (up to max_paths), and selects the path of the latest
// request carrying USE-CANDIDATE. Other packets (DTLS, RTP, RTCP) on its paths
// go to on_packet. Time is read from an injectable clock and advanced by Tick,
// which the owner calls periodically (a few times a second); Tick runs the
// state time-outs and sends binding indications on the selected path when
// nothing else was sent on it for keepalive_interval.
//
// States: new until the first authenticated check, checking until a path is
// nominated, connected while packets arrive, disconnected after
// disconnected_timeout without any, connected again when they resume, failed
// after failed_timeout without any, after consent_timeout without an
// authenticated check (lost consent, RFC 7675), or when no path was nominated
// within connect_timeout of StartConnectTimer; closed by Close. Failed and
// closed are final, and a failed or closed agent sends nothing.
//
// Paths: a path that carried no authenticated check for consent_timeout is
// closed (the peer stopped using it), and when max_paths are open a new
// path replaces the one whose last check is oldest, so that a client that
// changes networks often is never locked out. The selected path stays.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlane/core/error.hpp"
#include "vorlane/rtc/candidate.hpp"
#include "vorlane/rtc/link.hpp"
#include "vorlane/rtc/stun.hpp"

namespace vorlane::rtc {

enum class IceState : uint8_t { kNew, kChecking, kConnected, kDisconnected, kFailed, kClosed };
std::string_view ToString(IceState s);  // "new", "checking", ...

struct IceCredentials {
  std::string ufrag;
  std::string pwd;
};

// Fresh random credentials from the cryptographic random source: a ufrag of
// 16 and a password of 32 letters and digits.
Result<IceCredentials> NewIceCredentials();

struct IceAgentOptions {
  IceCredentials local;  // empty ufrag: NewIceCredentials()
  std::vector<Candidate> local_candidates;

  std::chrono::milliseconds disconnected_timeout{5000};
  std::chrono::milliseconds failed_timeout{15000};
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds consent_timeout{30000};
  std::chrono::milliseconds keepalive_interval{2000};
  size_t max_paths = 32;  // open checked paths per agent; checks on further paths are ignored

  // Checks from addresses it refuses are ignored, and remote candidates with
  // such addresses are refused. Empty: every address is allowed.
  std::function<bool(const boost::asio::ip::address&)> remote_filter;
  // Empty: std::chrono::steady_clock::now.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // Called after each state change, without the agent's lock, on the thread
  // that caused it (a mux thread or Tick's caller). Calls from different
  // threads may overtake each other: read state() for the current state.
  std::function<void(IceState)> on_state;
  // DTLS, RTP and RTCP packets from the agent's paths (see PacketSink::OnPacket).
  std::function<void(Link&, PacketKind, std::span<uint8_t>)> on_packet;
};

struct SelectedPair {
  std::shared_ptr<Link> link;
  CandidateType remote_type = CandidateType::kPrflx;
};

class IceAgent final : public PacketSink, public std::enable_shared_from_this<IceAgent> {
 public:
  static Result<std::shared_ptr<IceAgent>> Create(IceAgentOptions options);
  ~IceAgent() override;

  const IceCredentials& local_credentials() const { return options_.local; }
  const std::vector<Candidate>& local_candidates() const { return options_.local_candidates; }

  // The peer's ufrag from its description. Until it is known, requests are
  // accepted whatever follows our ufrag in USERNAME.
  void SetRemoteUfrag(std::string ufrag);

  // Stores a remote candidate; paths from its address are reported with its
  // type (a path from an unknown address is peer-reflexive). How many to
  // accept is the caller's limit.
  Result<void> AddRemoteCandidate(const Candidate& candidate);

  // Starts the connect time-out (once the peer has our description and can
  // begin its checks); until then the agent waits without a limit.
  void StartConnectTimer();

  IceState state() const { return state_.load(std::memory_order_acquire); }
  // Why the agent failed; empty unless it did.
  std::string failure() const;
  std::optional<SelectedPair> selected() const;
  // The agent's own reference to one of its paths; null for a link it does not hold.
  std::shared_ptr<Link> PathFor(const Link& link) const;

  // Sends one packet on the selected path; false when there is none or the
  // packet was dropped. Any thread.
  bool Send(std::span<const uint8_t> packet);

  // The selected path as one sender last loaded it. Loading the shared link
  // costs a lock and two reference-count changes in this standard library, so
  // a sender that sends often keeps it and loads it again only when the
  // selection changed since.
  struct SelectedLinkCache {
    std::shared_ptr<Link> link;
    uint64_t selection = 0;  // the agent's count of selections it was loaded at
  };
  // Send, through `cache`; the caller serialises the calls that share it.
  bool Send(std::span<const uint8_t> packet, SelectedLinkCache& cache);

  void Tick();
  // Closes every path of the agent and reports kClosed. Idempotent. The
  // muxes hold the agent while it is registered or has paths: unregister it
  // and close it to release it.
  void Close();

  void OnPacket(Link& link, PacketKind kind, std::span<uint8_t> packet) override;
  void OnNewPath(const std::shared_ptr<Link>& link, std::span<uint8_t> stun) override;

 private:
  struct Path {
    std::shared_ptr<Link> link;
    CandidateType remote_type;
    std::chrono::steady_clock::time_point last_check;  // of the latest authenticated binding request
  };
  using Clock = std::chrono::steady_clock;

  explicit IceAgent(IceAgentOptions options);
  void HandleStun(Link& link, const std::shared_ptr<Link>* fresh, std::span<const uint8_t> data);
  bool UsernameMatches(std::string_view username) const;  // under mu_
  void PruneLocked(std::chrono::steady_clock::time_point now);
  void SelectLinkLocked(std::shared_ptr<Link> link);
  CandidateType RemoteType(const Link& link) const;        // under mu_
  void SetStateLocked(IceState s, std::vector<IceState>& changes);
  void FailLocked(std::string why, std::vector<IceState>& changes);
  void Notify(const std::vector<IceState>& changes);
  void Respond(Link& link, const stun::Message& request) const;
  void RespondError(Link& link, const stun::Message& request, int code, bool sign,
                    std::span<const uint16_t> unknown = {}) const;
  Clock::time_point Now() const { return options_.clock ? options_.clock() : Clock::now(); }

  const IceAgentOptions options_;

  std::atomic<IceState> state_{IceState::kNew};
  std::atomic<uint64_t> received_{0};  // packets on our paths
  std::atomic<uint64_t> sent_{0};      // packets through Send
  std::atomic<std::shared_ptr<Link>> selected_link_;
  // Moves after every change of selected_link_; starts at 1, so that an empty
  // cache is never current.
  std::atomic<uint64_t> selections_{1};

  mutable std::mutex mu_;
  std::string remote_ufrag_;
  std::vector<Candidate> remote_candidates_;
  std::vector<Path> paths_;
  size_t selected_ = SIZE_MAX;  // index into paths_
  std::optional<Clock::time_point> connect_started_;
  Clock::time_point last_check_;  // latest authenticated binding request on any path
  std::string failure_;
  uint64_t received_seen_ = 0;
  Clock::time_point last_received_;
  Clock::time_point last_keepalive_;
  uint64_t sent_seen_ = 0;
};

}  // namespace vorlane::rtc
