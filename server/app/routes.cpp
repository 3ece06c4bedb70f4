/*
 * Builds the router of the HTTPS port and the text of its information page. newMux combines the
 * handlers it is given with two small ones of its own, one of which fills the page through
 * infoPageText.
 */
#include "app/routes.hpp"

#include <fmt/format.h>

#include "version/version.hpp"

namespace vorlane::app {

namespace asio = boost::asio;

std::string infoPageText(const InfoFacts& f, std::string_view host, std::string_view fingerprint) {
  // The line brings its own line break, so leaving it out for a server with a password leaves no
  // gap in the page.
  const std::string users = f.hasPassword ? std::string() : fmt::format("Users online: {}/{}\n", f.usersOnline, f.maxUsers);
  return fmt::format(
      "{}\n\nvorlane-server {}\n{}Connect with the vorlane desktop client to {} (TCP {}, UDP {}).\n"
      "Certificate SHA-256: {}\n",
      f.serverName, version::kNumber, users, host, f.tcpPort, f.udpPort, fingerprint);
}

Result<httpd::Router> newMux(RouteHandlers h) {
  httpd::Router router;
  httpd::Handler health = [](httpd::Request&) -> asio::awaitable<httpd::Response> {
    auto r = httpd::Response::text(200, "ok\n");
    r.headers.set("Cache-Control", "no-store");
    co_return r;
  };
  // Facts and fingerprint are fetched anew for each request. The captures live in the handler
  // object, not in the coroutine frame, so the handler must outlive the awaitable it returns.
  httpd::Handler info = [facts = h.facts, fp = h.fingerprint](httpd::Request& req) -> asio::awaitable<httpd::Response> {
    auto r = httpd::Response::text(200, infoPageText(facts(), req.header("Host"), fp(req.connection())));
    r.headers.set("X-Content-Type-Options", "nosniff");
    r.headers.set("Cache-Control", "no-store");
    co_return r;
  };
  for (auto [pattern, handler] : {std::pair{"/ws", h.ws},
                                  {"/api/files", h.files},
                                  {"/api/files/", h.files},
                                  {"GET /healthz", health},
                                  {"GET /{$}", info}}) {
    if (auto r = router.handle(pattern, std::move(handler)); !r) return std::unexpected(r.error().wrap("routes"));
  }
  return router;
}

}  // namespace vorlane::app
