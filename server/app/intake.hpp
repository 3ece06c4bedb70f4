// Where accepted TCP connections meet the HTTPS server and the media engine.
//
// Each connection from the limited listener carries a Slot: its place in the
// per-address and total counts, which must stay taken for as long as the
// connection is served. The HTTPS server takes only the socket, so HTTPSIntake
// keeps the slots itself, keyed by the client's address and port, and gives each
// back when the server reports that connection closed. (Should the peer vanish in
// the moment between this intake reading its address and the server doing the
// same, the server sees no address and that one slot stays held until Close.)
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/ip/tcp.hpp>

#include "httpd/connection.hpp"
#include "netlimit/netlimit.hpp"
#include "sfu/api.hpp"

namespace vorlane::app {

class HTTPSIntake {
 public:
  using Serve = std::function<void(boost::asio::ip::tcp::socket socket, std::string alreadyRead)>;

  // Connections delivered before Open wait, up to this many; later ones are closed.
  static constexpr std::size_t kMaxWaiting = 256;

  // Hands a connection to the HTTPS server, keeping its slot until the server is
  // done with it. Any thread.
  void Deliver(netlimit::Conn conn, std::string alreadyRead);
  // Starts serving: waiting connections first, then each as it arrives.
  void Open(Serve serve);
  // Stops serving: waiting and later connections are closed.
  void Close();
  // The HTTPS server's connection hook: gives the slot back when a connection closes.
  void OnConnectionEvent(const httpd::Connection& conn, httpd::ConnectionEvent event);

  // Slots held for connections being served.
  std::size_t Held() const;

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
  std::unordered_multimap<std::string, netlimit::Slot> held_;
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
