// A small plain-HTTP listener for what must not sit on the HTTPS port: the ACME
// HTTP-01 challenges on `tls.acme_http_port` (the CA fetches
// "/.well-known/acme-challenge/<token>") and the operators' metrics page. One
// request per connection; the request header may take 16384 bytes and the whole
// exchange 10 seconds. GET and HEAD only (405 otherwise); a path no route
// answers gets 404. Connection errors are logged at debug level only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "log/log.hpp"
#include "netlimit/netlimit.hpp"
#include "vorlane/core/error.hpp"

namespace vorlane::app {

// Answers targets that begin with `prefix`: the handler gets the rest of the
// target and gives the 200 body, or nothing (404).
struct PlainRoute {
  std::string prefix;
  std::string contentType;  // "text/plain; charset=utf-8" when empty
  std::function<std::optional<std::string>(std::string_view rest)> handler;
};

class PlainHTTPServer {
 public:
  struct State;
  // `strand` is the executor of the listener's acceptor; every connection runs on
  // it too (these ports see few requests).
  PlainHTTPServer(boost::asio::any_io_executor strand, std::unique_ptr<netlimit::Listener> listener,
                  std::vector<PlainRoute> routes, log::Logger log);
  ~PlainHTTPServer();

  // Accepts and answers until Close; fails on an accept error that is not
  // temporary.
  boost::asio::awaitable<Result<>> Serve();
  // Closes the listener and every open connection. Any thread.
  void Close();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vorlane::app
