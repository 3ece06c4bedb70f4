// Shares one TCP port between HTTPS and voice over TCP (ICE-TCP). The multiplexer
// accepts from the connection-limited listener, reads the first bytes of each
// connection and hands it, with the bytes already read, to the TLS consumer (the
// HTTPS server) or the ICE consumer (the media engine):
//   - a first byte of 22 (a TLS handshake record) goes to TLS at once;
//   - an RFC 4571 frame holding a STUN message goes to ICE, with its first frame
//     read ahead when it fits 514 bytes;
//   - anything else that sends at least two bytes goes to TLS (which refuses it).
// A peer that sends nothing, or not even a first message, within 10 s is closed
// and logged through a rate limiter, so a flood of them cannot fill the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "log/log.hpp"
#include "netlimit/netlimit.hpp"
#include "vorlane/core/error.hpp"

namespace vorlane::portmux {

// Whether the first 10 bytes of a stream are the start of an RFC 4571 frame that
// holds a STUN message: a length of at least 20, a STUN message type (top two bits
// zero) and the STUN magic cookie.
bool IsFramedSTUN(std::span<const uint8_t> first);

// Receives a classified connection and the bytes already read from it; it owns
// both from then on.
using Consumer = std::function<void(netlimit::Conn conn, std::string alreadyRead)>;

struct Options {
  std::chrono::milliseconds timeout{10000};  // for the first bytes of a connection
};

class Mux {
 public:
  struct State;

  // Starts accepting from base at once.
  static std::shared_ptr<Mux> New(boost::asio::any_io_executor executor, std::unique_ptr<netlimit::Listener> base,
                                  log::Logger logger, Consumer tls, Consumer ice, Options options = {});
  ~Mux();

  // Stops one output: connections classified for it afterwards are closed.
  void CloseTLS();
  void CloseICE();

  // Stops accepting, closes both outputs and the connections being classified, and
  // completes when every task of the multiplexer has ended. Later calls return the
  // first result.
  boost::asio::awaitable<Result<>> Close();

  boost::asio::ip::tcp::endpoint Addr() const;

 private:
  explicit Mux(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace vorlane::portmux
