// Method-and-path routing. Patterns are "[METHOD ]PATH":
//   "/ws"              exactly /ws, any method
//   "/api/files/"      the subtree: /api/files/ and everything below it
//   "GET /healthz"     exactly /healthz for GET (and HEAD)
//   "GET /{$}"         exactly "/" (a trailing "/{$}" turns a subtree into one path)
// An exact path wins over a subtree, a longer subtree over a shorter one. A path
// that matches only patterns of other methods is answered 405 with an Allow
// header; a path that matches nothing, 404 "404 page not found".
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "httpd/http.hpp"
#include "vorlane/core/error.hpp"

namespace vorlane::httpd {

class Router {
 public:
  Router();

  // Adds a route; a malformed or duplicate pattern is an error.
  Result<void> handle(std::string_view pattern, Handler handler);

  // Routes one request. A Router is a Handler (copies share their routes); add
  // every route before serving.
  boost::asio::awaitable<Response> operator()(Request& request) const;

 private:
  struct Routes;
  std::shared_ptr<Routes> routes_;
};

}  // namespace vorlane::httpd
