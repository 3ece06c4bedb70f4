// The TCP side of the HTTPS port: the listening socket for `network.listen` and the
// per-address connection limit derived from the configuration.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "vorlane/core/error.hpp"

namespace vorlane::app {

// Raw TCP connections one address may hold: eight per allowed signalling
// connection (file transfers and reconnects need room), at least 64.
int tcpConnsPerAddr(int64_t maxConnsPerIP);

// The address to bind for "host:port", "[v6]:port" or ":port" (every interface,
// IPv6 and IPv4 together where the system allows). The host "localhost" stands for
// 127.0.0.1; any other host must be an IP address.
Result<boost::asio::ip::tcp::endpoint> listenEndpoint(std::string_view listen);

// Accept failures that pass (out of descriptors or memory, a connection aborted
// before it was taken): accepting goes on after a pause.
bool temporaryAcceptError(const boost::system::error_code& ec);

// `listen` ("host:port", "[v6]:port" or ":port") with its port replaced.
std::string withPort(std::string_view listen, int port);

// A listening socket on `listen`, bound with address reuse so that a restart does
// not wait for old connections to time out.
Result<boost::asio::ip::tcp::acceptor> listenTCP(const boost::asio::any_io_executor& executor, std::string_view listen);

}  // namespace vorlane::app
