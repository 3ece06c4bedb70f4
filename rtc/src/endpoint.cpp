/*
 * Formats an address and port as text, with brackets around IPv6 so the port's colon stays
 * distinct, and turns IPv4-mapped IPv6 addresses into plain IPv4.
 */
#include "vorlane/rtc/endpoint.hpp"

#include <fmt/format.h>

namespace vorlane::rtc {

std::string Endpoint::ToString() const {
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), port);
  return fmt::format("{}:{}", address.to_string(), port);
}

boost::asio::ip::address Unmap(const boost::asio::ip::address& addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
  }
  return addr;
}

}  // namespace vorlane::rtc
