/*
 * Turns client addresses into grouping keys and admits TCP connections under a per-key and a total
 * limit. Accept derives a key from the peer's address, asks the Admission for a Slot, and either
 * returns socket and Slot together or closes the socket and waits for the next one. The counts sit
 * in the Admission behind one mutex; a Slot shares ownership of it, so a place can still be given
 * back after the Listener is gone.
 */
#include "netlimit/netlimit.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <fmt/format.h>

namespace vorlane::netlimit {
namespace asio = boost::asio;
using asio::ip::address;

std::string Key(const address& ip) {
  if (ip.is_v6()) {
    const auto v6 = ip.to_v6();
    // Mapped addresses must be unwrapped before the /64 cut, which would zero the embedded IPv4
    // part and put all such clients under one key.
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    auto bytes = v6.to_bytes();
    // Zeroing the last 8 of 16 bytes leaves the /64 prefix. Rebuilding the address from bytes
    // alone also drops the zone, so fe80::1%eth0 becomes fe80::/64.
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
  }
  return ip.to_v4().to_string();
}

std::string KeyString(std::string_view text) {
  std::string_view bare = text;
  while (!bare.empty() && bare.front() == '[') bare.remove_prefix(1);
  while (!bare.empty() && bare.back() == ']') bare.remove_suffix(1);
  boost::system::error_code ec;
  // The whole text is tried as an address first, so an unbracketed IPv6 address is not cut at its
  // last colon.
  if (auto ip = asio::ip::make_address(bare, ec); !ec) return Key(ip);

  // host:port, the host possibly in brackets
  if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    std::string_view host = text.substr(0, colon);
    const std::string_view port = text.substr(colon + 1);
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    const bool portOK = !port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos;
    // An unbracketed host with a colon is ambiguous and not host:port.
    if (portOK && (bracketed || host.find(':') == std::string_view::npos)) {
      if (auto ip = asio::ip::make_address(host, ec); !ec) return Key(ip);
    }
  }
  return std::string(text);
}

struct Slot::State {
  std::shared_ptr<Admission> owner;
  std::string key;
  std::atomic<bool> released{false};
};

Slot::Slot(std::shared_ptr<Admission> owner, std::string key)
    : state_(new State{std::move(owner), std::move(key)}) {}

Slot& Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    // The place held so far must go back first; replacing the state alone would leave it counted.
    Release();
    state_ = std::move(other.state_);
  }
  return *this;
}

Slot::Slot(Slot&&) noexcept = default;

Slot::~Slot() { Release(); }

const std::string& Slot::key() const {
  static const std::string none;
  return state_ ? state_->key : none;
}

void Slot::Release() {
  // The atomic exchange lets one caller through. The state stays, so key() still works after a
  // release; a moved-from slot has none and does nothing.
  if (state_ && !state_->released.exchange(true)) state_->owner->release(state_->key);
}

std::shared_ptr<Admission> Admission::Create(int perKey, int total, log::Logger log,
                                             std::function<Clock::time_point()> now) {
  // make_shared cannot reach the private constructor. Shared ownership is required, since Acquire
  // calls shared_from_this.
  return std::shared_ptr<Admission>(new Admission(perKey, total, std::move(log), std::move(now)));
}

Admission::Admission(int perKey, int total, log::Logger log, std::function<Clock::time_point()> now)
    : perKey_(perKey), total_(total), log_(std::move(log)), now_(std::move(now)) {}

std::optional<Slot> Admission::Acquire(const std::string& key) {
  std::lock_guard lock(mu_);
  // Uses find rather than operator[], so that a refused key leaves no entry in the map.
  const auto it = counts_.find(key);
  const int forKey = it == counts_.end() ? 0 : it->second;
  if (n_ >= total_ || forKey >= perKey_) {
    ++refused_;
    refusedTotal_.fetch_add(1, std::memory_order_relaxed);
    const auto now = now_();
    if (!warnedOnce_ || now - warned_ >= std::chrono::seconds(60)) {
      log_.warn("refusing TCP connections over the connection limit",
                {{"addr", key}, {"from_addr", forKey}, {"per_addr_limit", perKey_}, {"total", n_},
                 {"total_limit", total_}, {"refused", refused_}});
      warnedOnce_ = true;
      warned_ = now;
      // The count just logged includes this refusal; it restarts here, while refusedTotal_ keeps
      // growing.
      refused_ = 0;
    }
    return std::nullopt;
  }
  ++counts_[key];
  ++n_;
  return Slot(shared_from_this(), key);
}

void Admission::release(const std::string& key) {
  std::lock_guard lock(mu_);
  // Dropping a key at zero limits the map to keys with open connections.
  if (auto it = counts_.find(key); it != counts_.end() && --it->second < 1) counts_.erase(it);
  --n_;
}

int Admission::openFor(const std::string& key) const {
  std::lock_guard lock(mu_);
  const auto it = counts_.find(key);
  return it == counts_.end() ? 0 : it->second;
}

int Admission::open() const {
  std::lock_guard lock(mu_);
  return n_;
}

Listener::Listener(asio::ip::tcp::acceptor acceptor, int perKey, int total, log::Logger log)
    : acceptor_(std::move(acceptor)), admission_(Admission::Create(perKey, total, std::move(log))) {}

asio::awaitable<std::pair<boost::system::error_code, std::optional<Conn>>> Listener::Accept() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::pair{ec, std::optional<Conn>{}};
    boost::system::error_code peerErr;
    const auto peer = socket.remote_endpoint(peerErr);
    // Peers whose endpoint cannot be read share one key and so one per-key limit.
    const std::string key = peerErr ? std::string() : Key(peer.address());
    if (auto slot = admission_->Acquire(key)) {
      co_return std::pair{ec, std::optional<Conn>{Conn{std::move(socket), std::move(*slot)}}};
    }
    socket.close(peerErr);  // refused: closed before any byte is read
  }
}

asio::ip::tcp::endpoint Listener::Addr() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec);
}

void Listener::Close() {
  boost::system::error_code ec;
  acceptor_.close(ec);
}

}  // namespace vorlane::netlimit
