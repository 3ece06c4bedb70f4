// Internal to httpd: the stream type every connection is served on.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>

namespace vorlane::httpd::detail {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;
using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

}  // namespace vorlane::httpd::detail
