/*
 * Turns the configured listen text into a listening TCP socket and holds the small rules around
 * it. listenTCP lets listenEndpoint parse the text, then opens, configures, binds and listens in
 * that order, naming the failed step in the error. The functions share no state.
 */
#include "app/listen.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <string>

#include <boost/asio/ip/v6_only.hpp>

namespace vorlane::app {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

int tcpConnsPerAddr(int64_t maxConnsPerIP) {
  // Testing before multiplying avoids overflow: above 268435455 the result is INT_MAX. A limit of
  // 5 gives 40, raised to 64; 20 gives 160.
  const int64_t n = maxConnsPerIP > INT_MAX / 8 ? INT_MAX : 8 * maxConnsPerIP;
  return static_cast<int>(std::max<int64_t>(n, 64));
}

Result<tcp::endpoint> listenEndpoint(std::string_view listen) {
  // The last colon starts the port, so "[::1]:8443" splits into "[::1]" and "8443". A bare "[::1]"
  // splits inside the brackets and fails on the port text "1]".
  const auto colon = listen.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = listen.substr(0, colon);
  const std::string_view portText = listen.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars takes no sign for an unsigned value and stops at the first character that is not a
  // digit, so "80x" fails the end test and 70000 the range test.
  if (portText.empty() || ec != std::errc{} || end != portText.data() + portText.size() || port > 65535) {
    return fail("invalid port {}", std::string(portText));
  }
  if (host.empty()) return tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
  // "localhost" is the IPv4 loopback address, present on every host, rather than
  // whatever a name lookup lists first: one listening socket serves one address.
  if (host == "localhost") return tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  boost::system::error_code bad;
  const auto ip = asio::ip::make_address(std::string(host), bad);
  if (bad) return fail("host must be an IP address or localhost, got {}", std::string(host));
  return tcp::endpoint(ip, static_cast<unsigned short>(port));
}

bool temporaryAcceptError(const boost::system::error_code& ec) {
  // no_descriptors is the limit of this process (EMFILE); ENFILE, the limit of the whole system,
  // is compared by number.
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::interrupted || ec == asio::error::try_again || ec.value() == ENFILE;
}

std::string withPort(std::string_view listen, int port) {
  // Brackets stay in place: "[::1]:0" with port 8443 becomes "[::1]:8443".
  const auto colon = listen.rfind(':');
  const std::string_view host = colon == std::string_view::npos ? std::string_view() : listen.substr(0, colon);
  return fmt::format("{}:{}", host, port);
}

Result<tcp::acceptor> listenTCP(const asio::any_io_executor& executor, std::string_view listen) {
  auto ep = listenEndpoint(listen);
  if (!ep) return std::unexpected(ep.error());
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  const bool anyV6 = ep->address().is_v6() && ep->address().is_unspecified();
  acceptor.open(ep->protocol(), ec);
  if (ec && anyV6) {
    // No IPv6 on this host: every IPv4 interface instead.
    *ep = tcp::endpoint(tcp::v4(), ep->port());
    acceptor.open(ep->protocol(), ec);
  }
  if (ec) return fail("socket: {}", ec.message());
  // Has to precede bind to let the socket take IPv4 too. After the IPv4 fallback the endpoint is
  // no longer v6 and the option is skipped.
  if (ep->address().is_v6() && anyV6) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (acceptor.bind(*ep, ec); ec) return fail("bind: {}", ec.message());
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail("listen: {}", ec.message());
  return acceptor;
}

}  // namespace vorlane::app
