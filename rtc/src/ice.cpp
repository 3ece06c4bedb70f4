/*
 * Runs the answering side of ICE: it checks and answers the peer's STUN binding requests, keeps
 * the paths they arrive on, and sends on the one the peer nominates. A first check enters through
 * OnNewPath and later packets through OnPacket; both lead STUN to HandleStun, which attaches paths
 * and moves the state. Tick has to be called regularly, since timeouts and keepalives happen
 * there. mu_ guards paths, times and candidates, while Send works from atomics without it. State
 * changes are collected under the lock and reported through Notify once it is released.
 */
#include "vorlane/rtc/ice.hpp"

#include <openssl/rand.h>

#include <algorithm>

namespace vorlane::rtc {
namespace {

constexpr size_t kUfragLength = 16;
constexpr size_t kPwdLength = 32;
constexpr size_t kMinUfragLength = 4;   // RFC 8445: at least 24 bits of randomness
constexpr size_t kMinPwdLength = 22;    // RFC 8445: at least 128 bits
constexpr size_t kMaxUnknownListed = 16;

Result<std::string> RandomText(size_t length) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Bytes of 248 and more are skipped so that every character is equally likely.
  constexpr unsigned kLimit = 256 - 256 % kAlphabet.size();
  std::string out;
  uint8_t buf[64];
  // One round of 64 bytes nearly always covers 16 or 32 characters; if too many bytes are skipped,
  // the loop draws again. Byte 247 gives 247 % 62 = 61, the last character, while 248 would start
  // over at 'A'.
  while (out.size() < length) {
    if (RAND_bytes(buf, sizeof(buf)) != 1) return fail("ice: random source failed");
    for (uint8_t b : buf) {
      if (b < kLimit && out.size() < length) out.push_back(kAlphabet[b % kAlphabet.size()]);
    }
  }
  return out;
}

}  // namespace

std::string_view ToString(IceState s) {
  switch (s) {
    case IceState::kNew: return "new";
    case IceState::kChecking: return "checking";
    case IceState::kConnected: return "connected";
    case IceState::kDisconnected: return "disconnected";
    case IceState::kFailed: return "failed";
    case IceState::kClosed: return "closed";
  }
  return "new";
}

Result<IceCredentials> NewIceCredentials() {
  auto ufrag = RandomText(kUfragLength);
  if (!ufrag) return fail(ufrag.error());
  auto pwd = RandomText(kPwdLength);
  if (!pwd) return fail(pwd.error());
  return IceCredentials{std::move(*ufrag), std::move(*pwd)};
}

// An empty ufrag asks for generated credentials, which also replace a password given without one.
// A colon is refused because UsernameMatches expects it as the separator after the local ufrag.
// The agent has to live in a shared_ptr, since HandleStun passes shared_from_this() to the links.
Result<std::shared_ptr<IceAgent>> IceAgent::Create(IceAgentOptions options) {
  if (options.local.ufrag.empty()) {
    auto creds = NewIceCredentials();
    if (!creds) return fail(creds.error());
    options.local = std::move(*creds);
  }
  const auto& c = options.local;
  if (c.ufrag.size() < kMinUfragLength || c.ufrag.size() > 256 || c.ufrag.find(':') != std::string::npos) {
    return fail("ice: local ufrag must have 4 to 256 characters and no colon");
  }
  if (c.pwd.size() < kMinPwdLength || c.pwd.size() > 256) return fail("ice: local password must have 22 to 256 characters");
  return std::shared_ptr<IceAgent>(new IceAgent(std::move(options)));
}

IceAgent::IceAgent(IceAgentOptions options)
    : options_(std::move(options)), last_check_(Now()), last_received_(last_check_), last_keepalive_(last_check_) {}

IceAgent::~IceAgent() {
  for (auto& p : paths_) p.link->Close();
}

void IceAgent::SetRemoteUfrag(std::string ufrag) {
  std::lock_guard lock(mu_);
  remote_ufrag_ = std::move(ufrag);
}

Result<void> IceAgent::AddRemoteCandidate(const Candidate& candidate) {
  if (options_.remote_filter && !options_.remote_filter(candidate.address.address)) {
    return fail("ice: remote address {} is not allowed", candidate.address.address.to_string());
  }
  std::lock_guard lock(mu_);
  remote_candidates_.push_back(candidate);
  // A path first seen as peer-reflexive is this candidate once it is known.
  for (auto& p : paths_) {
    if (p.remote_type == CandidateType::kPrflx) p.remote_type = RemoteType(*p.link);
  }
  return {};
}

void IceAgent::StartConnectTimer() {
  std::lock_guard lock(mu_);
  if (!connect_started_) connect_started_ = Now();
}

std::shared_ptr<Link> IceAgent::PathFor(const Link& link) const {
  std::lock_guard lock(mu_);
  for (const auto& p : paths_) {
    if (p.link.get() == &link) return p.link;
  }
  return nullptr;
}

std::optional<SelectedPair> IceAgent::selected() const {
  std::lock_guard lock(mu_);
  if (selected_ >= paths_.size()) return std::nullopt;
  return SelectedPair{paths_[selected_].link, paths_[selected_].remote_type};
}

bool IceAgent::Send(std::span<const uint8_t> packet) {
  SelectedLinkCache once;
  return Send(packet, once);
}

bool IceAgent::Send(std::span<const uint8_t> packet, SelectedLinkCache& cache) {
  // The count is read before the link: a change made in between moves it
  // again, and the next send loads once more.
  if (const uint64_t now = selections_.load(std::memory_order_acquire); now != cache.selection) {
    cache.link = selected_link_.load(std::memory_order_acquire);
    cache.selection = now;
  }
  // Failing or closing clears the selected link; the state check covers a
  // send that loaded it just before.
  if (!cache.link || state() == IceState::kFailed || state() == IceState::kClosed) return false;
  // Counts attempts, including those the link then refuses; Tick compares this to tell whether a
  // keepalive is due.
  sent_.fetch_add(1, std::memory_order_relaxed);
  return cache.link->Send(packet);
}

// The link is stored before the count moves, so a sender that sees the new count also gets the new
// link. In the other order it could keep the old link under the new count until the next
// selection.
void IceAgent::SelectLinkLocked(std::shared_ptr<Link> link) {
  selected_link_.store(std::move(link), std::memory_order_release);
  selections_.fetch_add(1, std::memory_order_acq_rel);
}

void IceAgent::OnPacket(Link& link, PacketKind kind, std::span<uint8_t> packet) {
  const IceState s = state();
  // ZRTP, TURN channel data and unassigned first bytes are nothing a peer connection carries.
  if (s == IceState::kFailed || s == IceState::kClosed || kind == PacketKind::kOther) return;
  // Whatever gets this far counts as traffic, while consent rests on last_check_, which only a
  // request with valid integrity moves.
  received_.fetch_add(1, std::memory_order_relaxed);
  if (kind == PacketKind::kStun) {
    HandleStun(link, nullptr, packet);
  } else if (options_.on_packet) {
    options_.on_packet(link, kind, packet);
  }
}

void IceAgent::OnNewPath(const std::shared_ptr<Link>& link, std::span<uint8_t> stun) {
  const IceState s = state();
  if (s == IceState::kFailed || s == IceState::kClosed) return;
  HandleStun(*link, &link, stun);
}

// fresh is set for a link offered through OnNewPath and null for one that already delivers
// packets. No path, time or state changes until the request has passed the tests below. Refusals
// before the integrity check succeeds go out unsigned, later ones are signed with the local
// password.
void IceAgent::HandleStun(Link& link, const std::shared_ptr<Link>* fresh, std::span<const uint8_t> data) {
  if (options_.remote_filter && !options_.remote_filter(link.remote().address)) return;
  auto request = stun::Message::Parse(data);
  // Only binding requests need an answer: indications are the peer's
  // keepalives (counted as traffic already), and as we send no requests,
  // responses are strays.
  if (!request || !request->IsBindingRequest()) return;

  const auto username = request->username();
  if (!username || !request->has_integrity()) {
    RespondError(link, *request, 400, false);
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (!UsernameMatches(*username)) {
      RespondError(link, *request, 401, false);
      return;
    }
  }
  if (!request->CheckIntegrity(options_.local.pwd)) {
    RespondError(link, *request, 401, false);
    return;
  }
  if (auto unknown = request->UnknownRequired(); !unknown.empty()) {
    unknown.resize(std::min(unknown.size(), kMaxUnknownListed));
    RespondError(link, *request, 420, true, unknown);
    return;
  }
  // A lite agent is always controlled; a peer that wants the same role is told so.
  if (request->ice_controlled()) {
    RespondError(link, *request, 487, true);
    return;
  }

  std::vector<IceState> changes;
  {
    std::lock_guard lock(mu_);
    // Read again under the lock: Close or a Tick on another thread may have ended the agent since
    // the first look.
    const IceState s = state();
    if (s == IceState::kFailed || s == IceState::kClosed) return;
    const auto now = Now();
    auto it = std::find_if(paths_.begin(), paths_.end(), [&](const Path& p) { return p.link.get() == &link; });
    if (it == paths_.end()) {
      // Only a path offered by a mux can be taken; one we already let go of stays dropped.
      if (fresh == nullptr) return;
      PruneLocked(now);
      if (paths_.size() >= options_.max_paths) {
        // Full: the path longest without a check makes room (never the selected one).
        auto oldest = paths_.end();
        for (auto p = paths_.begin(); p != paths_.end(); ++p) {
          if (static_cast<size_t>(p - paths_.begin()) == selected_) continue;
          if (oldest == paths_.end() || p->last_check < oldest->last_check) oldest = p;
        }
        // Nothing can make room when the selected path is the only one, as with max_paths of 1;
        // the check is then dropped unanswered.
        if (oldest == paths_.end()) return;
        oldest->link->Close();
        PruneLocked(now);
      }
      if (!(*fresh)->Attach(shared_from_this())) return;
      paths_.push_back({*fresh, RemoteType(link), now});
      it = paths_.end() - 1;
    }
    it->last_check = now;
    last_check_ = now;
    if (s == IceState::kNew) SetStateLocked(IceState::kChecking, changes);
    if (request->use_candidate()) {
      const auto index = static_cast<size_t>(it - paths_.begin());
      if (selected_ != index) {
        selected_ = index;
        SelectLinkLocked(it->link);
      }
      last_received_ = now;
      // A check that came through OnPacket is already in this count. Without taking it over, the
      // next Tick would see new traffic and set last_received_ to its own later time.
      received_seen_ = received_.load(std::memory_order_relaxed);
      SetStateLocked(IceState::kConnected, changes);
    }
    // Answered once the state says what the answer means, still under the
    // lock so that answers keep the order of the checks.
    Respond(link, *request);
  }
  Notify(changes);
}

// Erasing shifts indices, so the selected path is remembered by its link and found again
// afterwards: with three paths and selected_ 2, dropping the first makes it 1. selected_link_
// needs no update, since the selected path is not erased here, even when closed.
void IceAgent::PruneLocked(Clock::time_point now) {
  // Closed paths (an ICE-TCP connection the peer dropped, a tuple another
  // agent took over) and paths the peer stopped checking would otherwise use
  // up max_paths. The selected one stays until another is nominated.
  std::shared_ptr<Link> selected = selected_ < paths_.size() ? paths_[selected_].link : nullptr;
  std::erase_if(paths_, [&](const Path& p) {
    if (p.link == selected) return false;
    if (!p.link->closed() && now - p.last_check < options_.consent_timeout) return false;
    p.link->Close();
    return true;
  });
  selected_ = SIZE_MAX;
  for (size_t i = 0; i < paths_.size(); ++i) {
    if (paths_[i].link == selected) selected_ = i;
  }
}

bool IceAgent::UsernameMatches(std::string_view username) const {
  const std::string_view local = options_.local.ufrag;
  // The size test comes first so that the index for the colon exists. With local ufrag "abcd",
  // "abcd:xy" passes this line, while "abcd" and "abcdx:y" fail.
  if (username.size() <= local.size() || username.substr(0, local.size()) != local || username[local.size()] != ':') {
    return false;
  }
  return remote_ufrag_.empty() || username.substr(local.size() + 1) == remote_ufrag_;
}

CandidateType IceAgent::RemoteType(const Link& link) const {
  for (const auto& c : remote_candidates_) {
    if (c.transport != link.transport() || c.address.address != link.remote().address) continue;
    // An active TCP candidate announces port 9: its connections come from ports chosen later.
    if (c.address.port == link.remote().port || (c.transport == Transport::kTcp && c.tcp_type == TcpType::kActive)) {
      return c.type;
    }
  }
  return CandidateType::kPrflx;
}

// New traffic is folded in first so that silence is measured from it, then paths are pruned and
// timeouts judged. last_received_ therefore takes the time of the tick that noticed the traffic,
// not of its arrival.
void IceAgent::Tick() {
  const auto now = Now();
  std::vector<IceState> changes;
  std::shared_ptr<Link> keepalive;
  {
    std::lock_guard lock(mu_);
    const IceState s = state();
    if (s == IceState::kFailed || s == IceState::kClosed) return;
    if (const uint64_t r = received_.load(std::memory_order_relaxed); r != received_seen_) {
      received_seen_ = r;
      last_received_ = now;
    }
    PruneLocked(now);
    if (s == IceState::kNew || s == IceState::kChecking) {
      if (connect_started_ && now - *connect_started_ >= options_.connect_timeout) {
        FailLocked(s == IceState::kNew ? "no check from the peer in time" : "the peer nominated no path in time", changes);
      }
    } else {
      const auto silent = now - last_received_;
      // The longest silence is tested first, so a late tick can go from connected straight to
      // failed without reporting disconnected.
      if (silent >= options_.failed_timeout) {
        FailLocked("nothing received from the peer for too long", changes);
      } else if (now - last_check_ >= options_.consent_timeout) {
        FailLocked("the peer's consent lapsed (no authenticated check for too long)", changes);
      } else if (silent >= options_.disconnected_timeout) {
        SetStateLocked(IceState::kDisconnected, changes);
      } else {
        SetStateLocked(IceState::kConnected, changes);
      }
    }
    // state() is read anew because the block above may just have failed the agent. A keepalive is
    // due only if sent_ stood still since the last look; it goes straight to the link without
    // counting in sent_, so the next idle interval sends another.
    if (state() != IceState::kFailed && selected_ < paths_.size() && now - last_keepalive_ >= options_.keepalive_interval) {
      const uint64_t sent = sent_.load(std::memory_order_relaxed);
      if (sent == sent_seen_) keepalive = paths_[selected_].link;
      sent_seen_ = sent;
      last_keepalive_ = now;
    }
  }
  if (keepalive) {
    stun::Builder b(stun::Class::kIndication, stun::kBindingMethod, stun::NewTransactionId());
    b.AddFingerprint();
    keepalive->Send(b.bytes());
  }
  Notify(changes);
}

// The paths are taken out under the lock and closed after it, so no link is called here while mu_
// is held. on_state hears of the closing once the links are closed, and a second call does
// nothing.
void IceAgent::Close() {
  std::vector<Path> paths;
  std::vector<IceState> changes;
  {
    std::lock_guard lock(mu_);
    if (state() == IceState::kClosed) return;
    SetStateLocked(IceState::kClosed, changes);
    paths.swap(paths_);
    selected_ = SIZE_MAX;
    SelectLinkLocked(nullptr);
  }
  for (auto& p : paths) p.link->Close();
  Notify(changes);
}

std::string IceAgent::failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

void IceAgent::FailLocked(std::string why, std::vector<IceState>& changes) {
  if (failure_.empty()) failure_ = std::move(why);
  SetStateLocked(IceState::kFailed, changes);
}

// Repeating the current state does nothing, so on_state sees only real changes. Failing clears the
// link used by Send but leaves paths_ and selected_ alone, so selected() can still report a pair.
void IceAgent::SetStateLocked(IceState s, std::vector<IceState>& changes) {
  if (state() == s) return;
  state_.store(s, std::memory_order_release);
  if (s == IceState::kFailed) SelectLinkLocked(nullptr);
  changes.push_back(s);
}

// Must be called without mu_, so that on_state can call methods of the agent that take it.
void IceAgent::Notify(const std::vector<IceState>& changes) {
  if (!options_.on_state) return;
  for (IceState s : changes) options_.on_state(s);
}

// Sent directly on the link, so answers do not count in sent_ and do not hold back keepalives. The
// fingerprint goes last, as it covers everything before it.
void IceAgent::Respond(Link& link, const stun::Message& request) const {
  stun::Builder b(stun::Class::kSuccess, stun::kBindingMethod, request.transaction_id());
  b.AddXorMappedAddress(link.remote()).AddMessageIntegrity(options_.local.pwd).AddFingerprint();
  if (b.ok()) link.Send(b.bytes());
}

void IceAgent::RespondError(Link& link, const stun::Message& request, int code, bool sign,
                            std::span<const uint16_t> unknown) const {
  stun::Builder b(stun::Class::kError, stun::kBindingMethod, request.transaction_id());
  b.AddErrorCode(code, stun::ReasonPhrase(code));
  if (!unknown.empty()) b.AddUnknownAttributes(unknown);
  if (sign) b.AddMessageIntegrity(options_.local.pwd);
  b.AddFingerprint();
  if (b.ok()) link.Send(b.bytes());
}

}  // namespace vorlane::rtc
