// The media side of the voice load generator (bench/voice_load.mjs drives it):
// hundreds of voice clients in one process, each a full-ICE, DTLS-client,
// SRTP endpoint on its own loopback UDP socket, all served by one epoll
// thread so that the generator costs far less per packet than the server it
// loads.
//
// Commands, one per line on stdin; replies on stdout:
//   OFFER <client> <base64 offer>   -> ANSWER <client> <base64 answer>
//   TALK <client>                   the client sends while talking is on
//   START / PAUSE                   talkers send 50 packets/s / stop sending
//   STATS                           -> STATS key=value ...; starts a new window
//   QUIT
// Talkers send 40-byte Opus-like payloads (a CELT TOC byte, then the send
// time) with the upstream audio-meta extension (talk flag). Every received
// packet is decrypted and checked: the downstream extension names the
// speaker and its sequence number, so losses and duplicates are counted per
// speaker and receiver, and the send time gives the one-way latency: from
// the talker's send to the kernel's receive timestamp of the copy
// (SO_TIMESTAMPNS, taken when the server's send reaches our socket), so the
// generator's own queueing on its one thread is not counted as the server's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "vorlane/proto/audiometa.hpp"
#include "vorlane/rtc/candidate.hpp"
#include "vorlane/rtc/dtls.hpp"
#include "vorlane/rtc/ice.hpp"
#include "vorlane/rtc/link.hpp"
#include "vorlane/rtc/rtp.hpp"
#include "vorlane/rtc/sdp.hpp"
#include "vorlane/rtc/srtp.hpp"
#include "vorlane/rtc/stun.hpp"

namespace rtc = vorlane::rtc;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kPacketInterval = std::chrono::milliseconds(20);
constexpr size_t kPayloadSize = 40;
constexpr uint8_t kTalkFlag = 0x02;

std::string Base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> Unbase64(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out(in.size() / 4 * 3 + 1, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  size_t len = static_cast<size_t>(n);
  for (size_t i = in.size(); i > 0 && in[i - 1] == '='; --i) --len;  // DecodeBlock counts padding as zeros
  out.resize(len);
  return out;
}

int64_t Nanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The clock of the kernel's receive timestamps.
int64_t RealtimeNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// One datagram and the kernel's time of its arrival (realtime ns; 0: none).
ssize_t ReceiveStamped(int fd, std::span<uint8_t> buf, int64_t& arrival) {
  iovec iov{buf.data(), buf.size()};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(timespec))> control;
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  const ssize_t got = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  arrival = 0;
  if (got <= 0) return got;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts;
      std::memcpy(&ts, CMSG_DATA(c), sizeof(ts));
      arrival = int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
    }
  }
  return got;
}

// Counters of one measurement window.
struct Window {
  uint64_t sent = 0;
  uint64_t received = 0;
  uint64_t lost = 0;        // gaps in a speaker's sequence as one receiver heard it
  uint64_t duplicates = 0;  // a speaker's sequence number again, or going back
  uint64_t bad = 0;         // failed decryption, missing or malformed extension
  std::vector<uint32_t> latency_us;
};

struct Client {
  int index = 0;
  int fd = -1;
  bool talker = false;
  rtc::IceCredentials server_ice;
  rtc::IceCredentials ice;
  std::unique_ptr<rtc::DtlsTransport> dtls;
  std::unique_ptr<rtc::SrtpSession> srtp;
  bool ice_ok = false;
  Clock::time_point last_check{};
  uint8_t meta_id = 0;
  uint8_t payload_type = 111;
  uint32_t ssrc = 0;
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  int64_t last_slot = 0;  // the 20 ms period of the last packet sent
  // Speaker session id -> the last of its sequence numbers heard.
  std::unordered_map<uint32_t, uint16_t> heard;

  ~Client() {
    if (fd >= 0) ::close(fd);
  }
};

class Generator {
 public:
  Generator() : certificate_(rtc::DtlsCertificate::Generate().value()), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}

  // Reads commands until QUIT or the end of stdin.
  void Commands() {
    for (std::string line; std::getline(std::cin, line);) {
      const auto space = line.find(' ');
      const std::string cmd = line.substr(0, space);
      const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
      std::lock_guard lock(mu_);
      if (cmd == "OFFER") {
        Offer(rest);
      } else if (cmd == "TALK") {
        if (auto it = clients_.find(std::atoi(rest.c_str())); it != clients_.end()) it->second->talker = true;
      } else if (cmd == "START") {
        talking_ = true;
      } else if (cmd == "PAUSE") {
        talking_ = false;
      } else if (cmd == "STATS") {
        Stats();
      } else if (cmd == "QUIT") {
        break;
      }
    }
    running_ = false;
  }

  // The network loop: receives, keeps ICE and DTLS going, sends for talkers.
  void Run() {
    std::array<epoll_event, 256> events;
    std::array<uint8_t, 2048> buf;
    auto next_tick = Clock::now();
    while (running_) {
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 2);
      std::lock_guard lock(mu_);
      const auto now = Clock::now();
      for (int i = 0; i < n; ++i) {
        auto it = clients_.find(static_cast<int>(events[i].data.u32));
        if (it == clients_.end()) continue;
        Client& c = *it->second;
        for (;;) {
          int64_t arrival = 0;
          const ssize_t got = ReceiveStamped(c.fd, buf, arrival);
          if (got <= 0) break;
          Handle(c, std::span(buf.data(), static_cast<size_t>(got)), now, arrival ? arrival : RealtimeNanos());
        }
      }
      if (now >= next_tick) {
        Tick(now);
        next_tick = now + std::chrono::milliseconds(1);
      }
    }
  }

 private:
  void Offer(const std::string& rest) {
    const auto space = rest.find(' ');
    if (space == std::string::npos) return;
    const int index = std::atoi(rest.substr(0, space).c_str());
    const auto text = Unbase64(rest.substr(space + 1));
    if (!text) return Fail(index, "offer is not base64");
    auto offer = rtc::SessionDescription::Parse(*text);
    if (!offer || offer->media.empty()) return Fail(index, "offer does not parse");
    const rtc::SdpMedia& m = offer->media.at(0);

    auto c = std::make_unique<Client>();
    c->index = index;
    c->server_ice = {std::string(offer->IceUfragOf(m)), std::string(offer->IcePwdOf(m))};
    c->ice = {"load" + std::to_string(index) + "x" + std::to_string(++generation_), "loadgeneratorpassword012345"};
    c->ssrc = 0x10000000u + static_cast<uint32_t>(index) * 16 + static_cast<uint32_t>(generation_ % 16);
    c->seq = static_cast<uint16_t>(index * 977);
    for (const auto& e : m.extmaps) {
      if (e.uri == vorlane::proto::AudioMetaURI) c->meta_id = static_cast<uint8_t>(e.id);
    }
    for (const auto& codec : m.codecs) {
      if (codec.name == "opus" || codec.name == "OPUS") c->payload_type = codec.payload_type;
    }
    std::optional<rtc::Endpoint> server;
    for (const auto& cand : m.candidates) {
      auto parsed = rtc::Candidate::Parse(cand.ToString());
      if (parsed && parsed->transport == rtc::Transport::kUdp && parsed->address.address.is_v4()) {
        server = parsed->address;
        break;
      }
    }
    if (!server) return Fail(index, "offer has no IPv4 UDP candidate");

    c->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server->port);
    to.sin_addr.s_addr = htonl(server->address.to_v4().to_uint());
    const int size = 1 << 20;
    ::setsockopt(c->fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    const int on = 1;
    ::setsockopt(c->fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
    if (::bind(c->fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0 ||
        ::connect(c->fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
      return Fail(index, std::string("socket: ") + std::strerror(errno));
    }
    sockaddr_in self{};
    socklen_t len = sizeof(self);
    ::getsockname(c->fd, reinterpret_cast<sockaddr*>(&self), &len);

    rtc::DtlsConfig config;
    config.role = rtc::DtlsRole::kClient;
    config.remote_fingerprint = *offer->FingerprintOf(m);
    const int fd = c->fd;
    auto dtls = rtc::DtlsTransport::Create(certificate_, config, [fd](std::span<const uint8_t> d) {
      (void)::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
    });
    if (!dtls) return Fail(index, "dtls: " + dtls.error().text());
    c->dtls = std::move(*dtls);

    rtc::SessionDescription a;
    a.session_id = 1000 + static_cast<uint64_t>(index);
    a.session_version = 1;
    a.groups.push_back({"BUNDLE", {m.mid}});
    rtc::SdpMedia s;
    s.kind = m.kind;
    s.mid = m.mid;
    s.formats = {std::to_string(c->payload_type)};
    s.codecs = {{c->payload_type, "opus", 48000, 2, "minptime=10;useinbandfec=1", {}}};
    s.direction = rtc::SdpDirection::kSendRecv;
    s.rtcp_mux = true;
    s.ice_ufrag = c->ice.ufrag;
    s.ice_pwd = c->ice.pwd;
    s.fingerprint = certificate_->fingerprint();
    s.setup = rtc::SdpSetup::kActive;
    if (c->meta_id != 0) s.extmaps = {{c->meta_id, "", std::string(vorlane::proto::AudioMetaURI), ""}};
    s.msids = {{"load", "mic"}};
    s.ssrcs = {{c->ssrc, "cname", "load"}};
    rtc::SdpCandidate cand;
    cand.foundation = "1";
    cand.transport = "udp";
    cand.priority = 2130706431;
    cand.address = "127.0.0.1";
    cand.port = ntohs(self.sin_port);
    cand.type = "host";
    s.candidates.push_back(cand);
    a.media.push_back(std::move(s));

    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(index);
    if (auto old = clients_.find(index); old != clients_.end()) {
      c->talker = old->second->talker;
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, old->second->fd, nullptr);
    }
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c->fd, &ev);
    clients_[index] = std::move(c);
    std::printf("ANSWER %d %s\n", index, Base64(a.ToString()).c_str());
    std::fflush(stdout);
  }

  void Fail(int index, const std::string& why) {
    std::printf("FAIL %d %s\n", index, why.c_str());
    std::fflush(stdout);
  }

  void SendCheck(Client& c) {
    rtc::stun::Builder b(rtc::stun::Class::kRequest, rtc::stun::kBindingMethod, rtc::stun::NewTransactionId());
    b.AddUsername(c.server_ice.ufrag + ":" + c.ice.ufrag).AddPriority(0x6e7f00ff).AddIceControlling(42);
    b.AddUseCandidate();
    b.AddMessageIntegrity(c.server_ice.pwd).AddFingerprint();
    const auto bytes = b.bytes();
    (void)::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  // Per client: checks (fast until answered, then as consent keepalives), the
  // DTLS handshake and its retransmissions, and the talkers' packets, each
  // talker at its own phase within the 20 ms period.
  void Tick(Clock::time_point now) {
    const auto period = std::chrono::duration_cast<std::chrono::nanoseconds>(kPacketInterval).count();
    for (auto& [index, cp] : clients_) {
      Client& c = *cp;
      const auto every = c.ice_ok ? std::chrono::milliseconds(2000) : std::chrono::milliseconds(100);
      if (now - c.last_check >= every) {
        SendCheck(c);
        c.last_check = now;
      }
      if (c.ice_ok && c.dtls->state() == rtc::DtlsState::kNew) c.dtls->Start(now);
      if (auto d = c.dtls->NextTimeout(); d && now >= *d) c.dtls->HandleTimeout(now);
      if (!talking_ || !c.talker || !c.srtp) continue;
      // Due when the current period's phase of this talker has passed and
      // its last packet belongs to an earlier period.
      const int64_t phase = (static_cast<int64_t>(index) * 7919 % 20) * 1'000'000;
      const int64_t due_slot = (Nanos(now) - phase) / period;
      if (due_slot <= c.last_slot) continue;
      c.last_slot = due_slot;
      SendAudio(c);
    }
  }

  void SendAudio(Client& c) {
    rtc::RtpPacket p;
    p.payload_type = c.payload_type;
    p.sequence = c.seq++;
    p.timestamp = c.timestamp += 960;
    p.ssrc = c.ssrc;
    std::array<uint8_t, kPayloadSize> payload{};
    payload[0] = 0xf8;  // CELT fullband 20 ms, mono, one frame
    const int64_t sent = RealtimeNanos();  // the loop's `now` may be a while ago
    std::memcpy(payload.data() + 1, &sent, sizeof(sent));
    p.payload = payload;
    const std::array<uint8_t, 2> meta{kTalkFlag, 0};
    if (c.meta_id != 0) (void)p.SetExtension(c.meta_id, meta);
    std::array<uint8_t, 256 + rtc::kSrtpMaxTrailer> buf{};
    auto n = p.WriteTo(std::span(buf).first(256));
    if (!n) return;
    auto protectedLen = c.srtp->ProtectRtp(buf, *n);
    if (!protectedLen) return;
    if (::send(c.fd, buf.data(), *protectedLen, MSG_NOSIGNAL) > 0) ++window_.sent;
  }

  // `arrival`: when the kernel received the packet (realtime ns).
  void Handle(Client& c, std::span<uint8_t> packet, Clock::time_point now, int64_t arrival) {
    switch (rtc::ClassifyPacket(packet)) {
      case rtc::PacketKind::kStun: {
        auto m = rtc::stun::Message::Parse(packet);
        if (m && m->cls() == rtc::stun::Class::kSuccess) c.ice_ok = true;
        break;
      }
      case rtc::PacketKind::kDtls:
        c.dtls->HandleDatagram(packet, now);
        if (c.dtls->state() == rtc::DtlsState::kConnected && !c.srtp) {
          auto s = rtc::SrtpSession::FromKeyingMaterial(*c.dtls->srtp_keying_material(), true);
          if (s) c.srtp = std::move(*s);
        }
        break;
      case rtc::PacketKind::kRtp: Receive(c, packet, arrival); break;
      default: break;  // RTCP reports: not checked here
    }
  }

  void Receive(Client& c, std::span<uint8_t> packet, int64_t arrival) {
    if (!c.srtp) return;
    auto len = c.srtp->UnprotectRtp(packet);
    if (!len) {
      ++window_.bad;
      return;
    }
    auto view = rtc::RtpView::Parse(packet.first(*len));
    if (!view) {
      ++window_.bad;
      return;
    }
    const auto meta = c.meta_id ? view->Extension(c.meta_id) : std::nullopt;
    const auto payload = view->payload();
    if (!meta || meta->size() != vorlane::proto::DownMetaSize || payload.size() != kPayloadSize) {
      ++window_.bad;
      return;
    }
    ++window_.received;
    const auto& d = *meta;
    const uint32_t speaker = uint32_t{d[1]} << 24 | uint32_t{d[2]} << 16 | uint32_t{d[3]} << 8 | d[4];
    const uint16_t seq = static_cast<uint16_t>(d[5] << 8 | d[6]);
    auto [it, fresh] = c.heard.try_emplace(speaker, seq);
    if (!fresh) {
      const int delta = rtc::SequenceDelta(it->second, seq);
      if (delta <= 0) {
        ++window_.duplicates;
      } else {
        window_.lost += static_cast<uint64_t>(delta - 1);
        it->second = seq;
      }
    }
    int64_t sent = 0;
    std::memcpy(&sent, payload.data() + 1, sizeof(sent));
    const int64_t us = (arrival - sent) / 1000;
    window_.latency_us.push_back(static_cast<uint32_t>(std::clamp<int64_t>(us, 0, UINT32_MAX)));
  }

  void Stats() {
    size_t ice = 0, connected = 0, talkers = 0;
    for (const auto& [index, c] : clients_) {
      ice += c->ice_ok;
      connected += c->srtp != nullptr;
      talkers += c->talker && c->srtp;
    }
    auto& lat = window_.latency_us;
    std::sort(lat.begin(), lat.end());
    const auto pct = [&](double q) { return lat.empty() ? 0u : lat[std::min(lat.size() - 1, static_cast<size_t>(q * lat.size()))]; };
    std::printf("STATS clients=%zu ice=%zu connected=%zu talkers=%zu sent=%llu received=%llu lost=%llu dup=%llu bad=%llu "
                "p50=%u p99=%u max=%u\n",
                clients_.size(), ice, connected, talkers, static_cast<unsigned long long>(window_.sent),
                static_cast<unsigned long long>(window_.received), static_cast<unsigned long long>(window_.lost),
                static_cast<unsigned long long>(window_.duplicates), static_cast<unsigned long long>(window_.bad),
                pct(0.5), pct(0.99), lat.empty() ? 0u : lat.back());
    std::fflush(stdout);
    window_ = Window{};
  }

  const std::shared_ptr<const rtc::DtlsCertificate> certificate_;
  const int epoll_;
  std::atomic<bool> running_{true};
  std::mutex mu_;  // everything below: the command thread and the network loop
  std::map<int, std::unique_ptr<Client>> clients_;
  uint64_t generation_ = 0;
  bool talking_ = false;
  Window window_;
};

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  Generator g;
  std::thread net([&] { g.Run(); });
  g.Commands();
  net.join();
  return 0;
}
