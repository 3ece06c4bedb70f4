// Where accepted TCP connections meet the HTTPS server and the media engine.
//
// Each connection from the limited listener carries a Slot: its place in the
// per-address and total counts, which must stay taken for as long as the
// connection is served. The HTTPS server keeps it with the connection and lets
// it go when it is done with it.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "netlimit/netlimit.hpp"
#include "sfu/api.hpp"

namespace vorlane::app {

class HTTPSIntake {
 public:
  // Serves one connection, keeping `slot` until it is done with it.
  using Serve = std::function<void(boost::asio::ip::tcp::socket socket, std::string alreadyRead,
                                   std::shared_ptr<netlimit::Slot> slot)>;

  // Connections delivered before Open wait, up to this many; later ones are closed.
  static constexpr std::size_t kMaxWaiting = 256;

  // Hands a connection and its slot to the HTTPS server. Any thread.
  void Deliver(netlimit::Conn conn, std::string alreadyRead);
  // Starts serving: waiting connections first, then each as it arrives.
  void Open(Serve serve);
  // Stops serving: waiting and later connections are closed.
  void Close();

 private:
  struct Waiting {
    netlimit::Conn conn;
    std::string alreadyRead;
  };
  void serveOne(const Serve& serve, netlimit::Conn conn, std::string alreadyRead);

  mutable std::mutex mu_;
  Serve serve_;
  bool closed_ = false;
  std::deque<Waiting> waiting_;
};

// The ICE side of the shared port, as the media engine sees it: connections the
// port multiplexer classified as ICE-TCP go to the engine's receiver. The slot is
// given back at the hand-over, since the engine takes only the socket.
class ICEIntake final : public sfu::StreamListener {
 public:
  explicit ICEIntake(std::string addr) : addr_(std::move(addr)) {}

  void OnConnection(Accept accept) override;
  std::string Addr() const override { return addr_; }

  // Called by the multiplexer; connections arriving without a receiver are closed.
  void Deliver(netlimit::Conn conn, std::string alreadyRead);
  // Drops the receiver.
  void Close();

 private:
  const std::string addr_;
  mutable std::mutex mu_;
  std::shared_ptr<Accept> accept_;
};

}  // namespace vorlane::app
