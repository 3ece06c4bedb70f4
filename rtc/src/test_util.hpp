// Helpers shared by the transport tests: a sink that records what reaches it,
// a plain loopback UDP client and STUN request builders.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorlane/rtc/link.hpp"
#include "vorlane/rtc/stun.hpp"
#include "vorlane/rtc/udp_mux.hpp"

namespace vorlane::rtc::testing {

using namespace std::chrono_literals;

inline constexpr auto kWait = 5s;  // upper bound for something that should happen at once

// Records every packet and new path; attaches new paths when `attach` is set.
class RecordingSink : public PacketSink, public std::enable_shared_from_this<RecordingSink> {
 public:
  struct Event {
    bool new_path = false;
    PacketKind kind = PacketKind::kOther;
    std::vector<uint8_t> data;
    std::shared_ptr<Link> link;  // new paths only
    Link* raw = nullptr;
    bool attached = false;
  };

  explicit RecordingSink(bool attach = true) : attach_(attach) {}

  void OnPacket(Link& link, PacketKind kind, std::span<uint8_t> packet) override {
    Record({false, kind, {packet.begin(), packet.end()}, nullptr, &link, false});
  }
  void OnNewPath(const std::shared_ptr<Link>& link, std::span<uint8_t> stun) override {
    const bool attached = attach_ && link->Attach(shared_from_this());
    Record({true, PacketKind::kStun, {stun.begin(), stun.end()}, link, link.get(), attached});
  }

  // Waits until at least n events arrived; returns event n-1 (or nullopt on time-out).
  std::optional<Event> Wait(size_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kWait, [&] { return events_.size() >= n; })) return std::nullopt;
    return events_[n - 1];
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  std::vector<Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  void Record(Event e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  const bool attach_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// A plain UDP socket on a loopback address standing in for a client.
class UdpClient {
 public:
  explicit UdpClient(const char* ip = "127.0.0.1")
      : sock_(UdpSocket::Bind({boost::asio::ip::make_address(ip), 0}).value()), local_(sock_.local()) {
    fd_ = sock_.release();
  }
  ~UdpClient() { ::close(fd_); }

  const Endpoint& local() const { return local_; }

  void SendTo(const Endpoint& to, std::span<const uint8_t> data) const {
    sockaddr_storage ss{};
    socklen_t len;
    if (to.address.is_v4()) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(to.port);
      a->sin_addr.s_addr = htonl(to.address.to_v4().to_uint());
      len = sizeof(sockaddr_in);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(to.port);
      auto b = to.address.to_v6().to_bytes();
      std::memcpy(&a->sin6_addr, b.data(), b.size());
      len = sizeof(sockaddr_in6);
    }
    ASSERT_EQ(::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&ss), len),
              static_cast<ssize_t>(data.size()));
  }
  void SendTo(const Endpoint& to, std::initializer_list<uint8_t> data) const {
    SendTo(to, std::span(data.begin(), data.size()));
  }

  std::optional<std::vector<uint8_t>> Receive(std::chrono::milliseconds timeout = kWait) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    std::vector<uint8_t> buf(2048);
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

 private:
  UdpSocket sock_;
  Endpoint local_;
  int fd_ = -1;
};

// A binding request as an ICE client sends it: USERNAME "local:remote" signed
// with the receiver's password.
inline std::vector<uint8_t> BindingRequest(std::string_view username, std::string_view pwd, bool nominate = false,
                                           uint32_t priority = 0x6e7f00ff, bool controlled = false) {
  stun::Builder b(stun::Class::kRequest, stun::kBindingMethod, stun::NewTransactionId());
  b.AddUsername(username).AddPriority(priority);
  if (controlled) {
    b.AddIceControlled(42);
  } else {
    b.AddIceControlling(42);
  }
  if (nominate) b.AddUseCandidate();
  b.AddMessageIntegrity(pwd).AddFingerprint();
  return {b.bytes().begin(), b.bytes().end()};
}

inline std::vector<uint8_t> ToVector(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

inline const std::vector<uint8_t> kDtlsRecord = {22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xab};
inline const std::vector<uint8_t> kRtpPacket = {0x80, 111, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7, 0xaa, 0xbb};

}  // namespace vorlane::rtc::testing
