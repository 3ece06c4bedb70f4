// Per-address grouping of clients and the connection-limiting TCP listener.
//
// Clients are grouped by an address key: the IPv4 address, or the /64 prefix of an
// IPv6 address (one customer usually holds a whole /64). Every per-address limit
// of the server, bans by address and refusal logs use this key.
//
// The Listener admits TCP connections under a per-key and a total limit before
// any byte is read; refused connections are closed at once and never reach the
// caller. Each admitted connection holds a Slot that gives its place back exactly
// once, when released or destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "log/log.hpp"

namespace vorlane::netlimit {

// Address key of an IP address: IPv4-mapped IPv6 becomes IPv4, zones are dropped,
// IPv6 becomes "<prefix>::/64".
std::string Key(const boost::asio::ip::address& ip);

// Address key of a text: an IP address (brackets allowed), else "host:port" with an
// IP host, else the text unchanged.
std::string KeyString(std::string_view text);

class Admission;

// A connection's place in the counts. Move-only; gives the place back once, even
// when Release is called from several threads.
class Slot {
 public:
  Slot() = default;
  Slot(std::shared_ptr<Admission> owner, std::string key);
  Slot(Slot&&) noexcept;
  Slot& operator=(Slot&& other) noexcept;
  ~Slot();

  const std::string& key() const;
  void Release();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The counting behind the listener: per-key and total limits, with a rate-limited
// warning about refusals (at most one per minute, carrying the refusals since the
// previous one).
class Admission : public std::enable_shared_from_this<Admission> {
 public:
  using Clock = std::chrono::steady_clock;

  static std::shared_ptr<Admission> Create(int perKey, int total, log::Logger log,
                                           std::function<Clock::time_point()> now = Clock::now);

  // A slot for key, or nothing when a limit is reached.
  std::optional<Slot> Acquire(const std::string& key);

  int openFor(const std::string& key) const;
  int open() const;
  // Connections refused since the start.
  std::uint64_t refusedTotal() const { return refusedTotal_.load(std::memory_order_relaxed); }

 private:
  friend class Slot;
  Admission(int perKey, int total, log::Logger log, std::function<Clock::time_point()> now);
  void release(const std::string& key);

  const int perKey_;
  const int total_;
  log::Logger log_;
  std::function<Clock::time_point()> now_;

  mutable std::mutex mu_;
  std::unordered_map<std::string, int> counts_;
  int n_ = 0;
  bool warnedOnce_ = false;
  Clock::time_point warned_{};
  int64_t refused_ = 0;
  std::atomic<std::uint64_t> refusedTotal_{0};
};

struct Conn {
  boost::asio::ip::tcp::socket socket;
  Slot slot;
};

class Listener {
 public:
  Listener(boost::asio::ip::tcp::acceptor acceptor, int perKey, int total, log::Logger log);

  // The next admitted connection; an accept error is returned as it comes.
  boost::asio::awaitable<std::pair<boost::system::error_code, std::optional<Conn>>> Accept();

  boost::asio::ip::tcp::endpoint Addr() const;
  void Close();
  const std::shared_ptr<Admission>& admission() const { return admission_; }

 private:
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<Admission> admission_;
};

}  // namespace vorlane::netlimit
