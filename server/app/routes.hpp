// The four routes of the HTTPS port: the WebSocket endpoint, the file API, the
// health check and the plain-text information page.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "httpd/http.hpp"
#include "httpd/router.hpp"
#include "vorlane/core/error.hpp"

namespace vorlane::app {

// What the information page shows besides the request's own Host header and
// served fingerprint.
struct InfoFacts {
  std::string serverName;
  bool hasPassword = false;  // hides the number of users online
  int usersOnline = 0;
  int64_t maxUsers = 0;
  int tcpPort = 0;
  int udpPort = 0;
};

std::string infoPageText(const InfoFacts& facts, std::string_view host, std::string_view fingerprint);

struct RouteHandlers {
  httpd::Handler ws;     // "/ws"
  httpd::Handler files;  // "/api/files" and below
  // The facts of the information page at the time of a request.
  std::function<InfoFacts()> facts;
  // The certificate fingerprint served on a request's connection.
  std::function<std::string(const httpd::Connection&)> fingerprint;
};

// Everything else is answered 404, or 405 for another method on "/".
Result<httpd::Router> newMux(RouteHandlers handlers);

}  // namespace vorlane::app
