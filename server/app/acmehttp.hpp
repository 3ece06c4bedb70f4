// The ACME HTTP-01 challenge listener: plain HTTP on `tls.acme_http_port`, where
// the CA fetches "/.well-known/acme-challenge/<token>". One request per
// connection; the request header may take 16384 bytes and the whole exchange 10
// seconds. Anything else gets 404 (or 405 for another method than GET and HEAD).
// Connection errors are logged at debug level only: this port faces the internet.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "log/log.hpp"
#include "netlimit/netlimit.hpp"
#include "tlsutil/provider.hpp"
#include "vorlane/core/error.hpp"

namespace vorlane::app {

class ACMEHTTPServer {
 public:
  struct State;
  // `strand` is the executor of the listener's acceptor; every connection runs on
  // it too (this port sees a handful of requests per certificate order).
  ACMEHTTPServer(boost::asio::any_io_executor strand, std::unique_ptr<netlimit::Listener> listener,
                 tlsutil::ACMEHTTPHandlerFunc handler, log::Logger log);
  ~ACMEHTTPServer();

  // Accepts and answers until Close; fails on an accept error that is not
  // temporary.
  boost::asio::awaitable<Result<>> Serve();
  // Closes the listener and every open connection. Any thread.
  void Close();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vorlane::app
