// A minimal full-ICE WebRTC client for the peer connection's tests, built
// from the transport units: it answers our offer, sends nominating binding
// requests from a loopback UDP socket or an ICE-TCP connection, runs DTLS in
// the role its answer names, and encrypts and decrypts RTP and RTCP. What it
// receives is kept, decrypted, for the test to inspect.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vorlane/rtc/candidate.hpp"
#include "vorlane/rtc/dtls.hpp"
#include "vorlane/rtc/link.hpp"
#include "vorlane/rtc/rtcp.hpp"
#include "vorlane/rtc/rtp.hpp"
#include "vorlane/rtc/sdp.hpp"
#include "vorlane/rtc/srtp.hpp"
#include "vorlane/rtc/stun.hpp"

namespace vorlane::rtc::testing {

struct TestClientOptions {
  Transport transport = Transport::kUdp;
  SdpSetup setup = SdpSetup::kActive;  // of the answer
  std::vector<SdpExtmap> extmaps = {}; // the answer's
  uint8_t payload_type = 111;          // the answer's for opus
  std::optional<SdpCodec> codec{};     // the answer's codec instead of opus (its payload type wins)
  SdpDirection direction = SdpDirection::kSendRecv;
  bool announce_candidate = true;      // put our host candidate into the answer
  bool wrong_fingerprint = false;      // announce another certificate than the one we use
  bool nominate = true;                // USE-CANDIDATE in our checks
  std::chrono::milliseconds dtls_retransmit{500};  // our first DTLS retransmission time-out
  // RTP packets (by their sequence number) that the network loses on their
  // first way to us; a retransmission of the same number gets through.
  std::function<bool(uint16_t)> lose_first{};
};

class TestClient {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TestClient(TestClientOptions options = {}) : options_(std::move(options)) {
    certificate_ = DtlsCertificate::Generate().value();
  }
  ~TestClient() { Stop(); }

  const TestClientOptions& options() const { return options_; }
  uint32_t ssrc() const { return ssrc_; }
  const Endpoint& local() const { return local_; }

  // Reads the offer, connects the socket to the server's candidate of our
  // transport, and returns the answer.
  std::string Answer(const std::string& offer_text) {
    auto offer = SessionDescription::Parse(offer_text).value();
    const SdpMedia& m = offer.media.at(0);
    server_ice_ = {std::string(offer.IceUfragOf(m)), std::string(offer.IcePwdOf(m))};
    server_fingerprint_ = *offer.FingerprintOf(m);
    for (const auto& c : m.candidates) {
      auto cand = Candidate::Parse(c.ToString());
      if (cand && cand->transport == options_.transport) {
        server_ = cand->address;
        break;
      }
    }
    EXPECT_NE(server_.port, 0) << "offer has no candidate for the client's transport";
    if (fd_ < 0) Open();  // a later offer renegotiates on the same transport

    SessionDescription a;
    a.session_id = 7;
    a.session_version = 1;
    a.groups.push_back({"BUNDLE", {}});
    for (const auto& om : offer.media) {
      SdpMedia s;
      s.kind = om.kind;
      s.mid = om.mid;
      const SdpCodec codec = options_.codec.value_or(SdpCodec{options_.payload_type, "opus", 48000, 2, "minptime=10;useinbandfec=1", {}});
      s.formats = {std::to_string(codec.payload_type)};
      s.codecs = {codec};
      // A section the offer stopped stays stopped.
      s.direction = om.direction == SdpDirection::kInactive ? SdpDirection::kInactive : options_.direction;
      s.rtcp_mux = true;
      s.ice_ufrag = ice_.ufrag;
      s.ice_pwd = ice_.pwd;
      s.fingerprint = options_.wrong_fingerprint ? DtlsCertificate::Generate().value()->fingerprint()
                                                 : certificate_->fingerprint();
      s.setup = options_.setup;
      s.extmaps = options_.extmaps;
      s.msids = {{"client", "mic"}};
      s.ssrcs = {{ssrc_, "cname", "client"}};
      if (options_.announce_candidate) {
        SdpCandidate c;
        c.foundation = "1";
        c.transport = options_.transport == Transport::kUdp ? "udp" : "tcp";
        c.priority = 2130706431;
        c.address = local_.address.to_string();
        c.port = options_.transport == Transport::kUdp ? local_.port : 9;
        c.type = "host";
        if (options_.transport == Transport::kTcp) c.tcp_type = "active";
        s.candidates.push_back(c);
      }
      a.groups[0].mids.push_back(om.mid);
      a.media.push_back(std::move(s));
    }
    return a.ToString();
  }

  // The offering side: one sendonly H.264 section per mid, as a browser
  // sharing its screen writes them (with RTX, which an answer leaves out),
  // the sdes:mid extension as id 9, setup actpass.
  std::string Offer(const std::vector<std::string>& mids, const IceCredentials* ice = nullptr) {
    SessionDescription o;
    o.session_id = 9;
    o.session_version = ++offer_version_;
    o.groups.push_back({"BUNDLE", mids});
    for (const auto& mid : mids) {
      SdpMedia m;
      m.kind = "video";
      m.mid = mid;
      m.formats = {"106", "107"};
      m.codecs = {{106, "H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
                   {"nack", "nack pli", "ccm fir", "transport-cc"}},
                  {107, "rtx", 90000, 0, "apt=106", {}}};
      m.direction = SdpDirection::kSendOnly;
      m.rtcp_mux = true;
      m.ice_ufrag = ice ? ice->ufrag : ice_.ufrag;
      m.ice_pwd = ice ? ice->pwd : ice_.pwd;
      m.fingerprint = certificate_->fingerprint();
      m.setup = SdpSetup::kActpass;
      m.extmaps = {{9, "", "urn:ietf:params:rtp-hdrext:sdes:mid", ""}};
      m.msids = {{"screen", "s" + mid}};
      const uint32_t media = ssrc_ + static_cast<uint32_t>(std::stoul(mid)), repair = media + 1000;
      m.ssrc_groups = {{"FID", {media, repair}}};
      m.ssrcs = {{media, "cname", "client"}, {repair, "cname", "client"}};
      o.media.push_back(std::move(m));
    }
    return o.ToString();
  }
  // The SSRC Offer gives the stream of a mid.
  uint32_t SsrcOf(const std::string& mid) const { return ssrc_ + static_cast<uint32_t>(std::stoul(mid)); }

  // Reads the server's answer to Offer and connects the socket to its
  // candidate. The DTLS role is the other side of the answer's.
  void TakeAnswer(const std::string& answer_text) {
    auto answer = SessionDescription::Parse(answer_text).value();
    const SdpMedia& m = answer.media.at(0);
    server_ice_ = {std::string(answer.IceUfragOf(m)), std::string(answer.IcePwdOf(m))};
    server_fingerprint_ = *answer.FingerprintOf(m);
    role_ = answer.SetupOf(m) == SdpSetup::kActive ? DtlsRole::kServer : DtlsRole::kClient;
    for (const auto& c : m.candidates) {
      auto cand = Candidate::Parse(c.ToString());
      if (cand && cand->transport == options_.transport) {
        server_ = cand->address;
        break;
      }
    }
    EXPECT_NE(server_.port, 0) << "answer has no candidate for the client's transport";
    if (fd_ < 0) Open();
  }

  // Starts the checks, the handshake and reception on a thread of its own.
  void Start() {
    DtlsConfig config;
    config.role = role_.value_or(options_.setup == SdpSetup::kActive ? DtlsRole::kClient : DtlsRole::kServer);
    config.remote_fingerprint = server_fingerprint_;
    config.initial_retransmit = options_.dtls_retransmit;
    config.max_retransmit = std::max(config.max_retransmit, options_.dtls_retransmit);
    std::lock_guard lock(mu_);
    dtls_ = DtlsTransport::Create(certificate_, config, [this](std::span<const uint8_t> d) { SendRaw(d); }).value();
    running_ = true;
    thread_ = std::thread([this] { Run(); });
  }

  void Stop() {
    if (running_.exchange(false) && thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Waits until pred holds (checked under the client's lock) or kWait passes.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, pred);
  }
  bool WaitConnected(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return WaitFor([this] { return srtp_ != nullptr; }, timeout);
  }
  bool WaitRtp(size_t n) {
    return WaitFor([&] { return rtp_.size() >= n; });
  }

  bool SendRtp(RtpPacket packet, uint32_t ssrc = 0) {
    std::lock_guard lock(mu_);
    if (!srtp_) return false;
    packet.ssrc = ssrc ? ssrc : ssrc_;
    std::array<uint8_t, 1500 + kSrtpMaxTrailer> buf{};
    auto n = packet.WriteTo(std::span(buf).first(1500));
    if (!n) return false;
    auto p = srtp_->ProtectRtp(buf, *n);
    if (!p) return false;
    SendRaw(std::span(buf).first(*p));
    return true;
  }
  bool SendRtcp(std::span<const uint8_t> compound) {
    std::lock_guard lock(mu_);
    if (!srtp_) return false;
    std::array<uint8_t, 1500 + kSrtpMaxTrailer> buf{};
    std::copy(compound.begin(), compound.end(), buf.begin());
    auto p = srtp_->ProtectRtcp(buf, compound.size());
    if (!p) return false;
    SendRaw(std::span(buf).first(*p));
    return true;
  }
  void SendClear(std::span<const uint8_t> data) {
    std::lock_guard lock(mu_);
    SendRaw(data);
  }

  std::vector<std::vector<uint8_t>> rtp() {
    std::lock_guard lock(mu_);
    return rtp_;
  }
  std::vector<std::vector<uint8_t>> rtcp() {
    std::lock_guard lock(mu_);
    return rtcp_;
  }
  // For a WaitFor predicate, which runs under the client's lock.
  const std::vector<std::vector<uint8_t>>& rtcp_locked() const { return rtcp_; }
  std::optional<DtlsState> dtls_state() {
    std::lock_guard lock(mu_);
    if (!dtls_) return std::nullopt;
    return dtls_->state();
  }
  void CloseDtls() {
    std::lock_guard lock(mu_);
    dtls_->Close();
  }
  // Stops answering and sending anything (a client that dropped off).
  void GoSilent() { silent_ = true; }

 private:
  void Open() {
    const bool udp = options_.transport == Transport::kUdp;
    fd_ = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server_.port);
    to.sin_addr.s_addr = htonl(server_.address.to_v4().to_uint());
    ASSERT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    sockaddr_in self{};
    socklen_t len = sizeof(self);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &len);
    local_ = {boost::asio::ip::make_address_v4(ntohl(self.sin_addr.s_addr)), ntohs(self.sin_port)};
  }

  // Under mu_ (or from the thread before others see the client).
  void SendRaw(std::span<const uint8_t> data) {
    if (fd_ < 0 || silent_) return;
    if (options_.transport == Transport::kUdp) {
      (void)::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      return;
    }
    std::vector<uint8_t> framed{static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())};
    framed.insert(framed.end(), data.begin(), data.end());
    (void)::send(fd_, framed.data(), framed.size(), MSG_NOSIGNAL);
  }

  void SendCheck() {
    stun::Builder b(stun::Class::kRequest, stun::kBindingMethod, stun::NewTransactionId());
    b.AddUsername(server_ice_.ufrag + ":" + ice_.ufrag).AddPriority(0x6e7f00ff).AddIceControlling(42);
    if (options_.nominate) b.AddUseCandidate();
    b.AddMessageIntegrity(server_ice_.pwd).AddFingerprint();
    SendRaw(b.bytes());
  }

  void Run() {
    auto last_check = Clock::time_point{};
    std::vector<uint8_t> stream;  // ICE-TCP bytes not yet framed
    std::array<uint8_t, 4096> buf;
    while (running_) {
      {
        std::lock_guard lock(mu_);
        const auto now = Clock::now();
        if (now - last_check >= (ice_ok_ ? std::chrono::milliseconds(500) : std::chrono::milliseconds(50))) {
          SendCheck();
          last_check = now;
        }
        if (ice_ok_ && dtls_->state() == DtlsState::kNew) dtls_->Start(now);
        if (auto d = dtls_->NextTimeout(); d && now >= *d) dtls_->HandleTimeout(now);
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) != 1) continue;
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n <= 0) {
        if (options_.transport == Transport::kTcp && n == 0) break;
        continue;
      }
      if (silent_) continue;
      if (options_.transport == Transport::kUdp) {
        Handle(std::span(buf.data(), static_cast<size_t>(n)));
        continue;
      }
      stream.insert(stream.end(), buf.begin(), buf.begin() + n);
      while (stream.size() >= 2) {
        const size_t len = (size_t{stream[0]} << 8) | stream[1];
        if (stream.size() < 2 + len) break;
        std::vector<uint8_t> frame(stream.begin() + 2, stream.begin() + 2 + static_cast<ptrdiff_t>(len));
        stream.erase(stream.begin(), stream.begin() + 2 + static_cast<ptrdiff_t>(len));
        Handle(frame);
      }
    }
  }

  void Handle(std::span<uint8_t> packet) {
    std::lock_guard lock(mu_);
    switch (ClassifyPacket(packet)) {
      case PacketKind::kStun: {
        auto m = stun::Message::Parse(packet);
        if (m && m->cls() == stun::Class::kSuccess) ice_ok_ = true;
        break;
      }
      case PacketKind::kDtls:
        dtls_->HandleDatagram(packet, Clock::now());
        if (dtls_->state() == DtlsState::kConnected && !srtp_) {
          srtp_ = SrtpSession::FromKeyingMaterial(*dtls_->srtp_keying_material(),
                                                  dtls_->role() == DtlsRole::kClient).value();
        }
        break;
      case PacketKind::kRtp:
        if (srtp_ && options_.lose_first && packet.size() >= 4) {
          const uint16_t seq = static_cast<uint16_t>((packet[2] << 8) | packet[3]);
          if (options_.lose_first(seq) && lost_.insert(seq).second) break;
        }
        if (srtp_) {
          if (auto len = srtp_->UnprotectRtp(packet)) rtp_.emplace_back(packet.begin(), packet.begin() + static_cast<ptrdiff_t>(*len));
        }
        break;
      case PacketKind::kRtcp:
        if (srtp_) {
          if (auto len = srtp_->UnprotectRtcp(packet)) rtcp_.emplace_back(packet.begin(), packet.begin() + static_cast<ptrdiff_t>(*len));
        }
        break;
      default: break;
    }
    cv_.notify_all();
  }

  const TestClientOptions options_;
  std::shared_ptr<const DtlsCertificate> certificate_;
  const IceCredentials ice_{"clientufrag", "clientpassword0123456789"};
  const uint32_t ssrc_ = 0x5eed0001;
  std::optional<DtlsRole> role_;  // from an answer to our offer
  uint64_t offer_version_ = 0;
  IceCredentials server_ice_;
  Fingerprint server_fingerprint_;
  Endpoint server_;
  Endpoint local_;
  int fd_ = -1;
  std::atomic<bool> running_{false};
  std::atomic<bool> silent_{false};
  std::thread thread_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool ice_ok_ = false;
  std::unique_ptr<DtlsTransport> dtls_;
  std::unique_ptr<SrtpSession> srtp_;
  std::vector<std::vector<uint8_t>> rtp_;
  std::vector<std::vector<uint8_t>> rtcp_;
  std::set<uint16_t> lost_;
};

}  // namespace vorlane::rtc::testing
