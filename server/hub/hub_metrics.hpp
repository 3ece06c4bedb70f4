// What the hub counts for operators: requests by type, error replies by code,
// logins by result, refusals by limiter, connections admitted and still in
// their login handshake, and clients dropped for not reading. Only known request
// types and codes get series of their own (the rest count as "other"), so no
// client can make the metrics page grow. Counting is one relaxed atomic add.
#pragma once

#include <span>
#include <string_view>
#include <unordered_map>

#include "metrics/metrics.hpp"

namespace vorlane::hub {

class HubMetrics {
 public:
  // Registers the series in reg; with none, in a registry of its own that
  // nobody reads.
  HubMetrics(metrics::Registry* reg, std::span<const std::string_view> requestTypes,
             std::span<const std::string_view> limiters);

  void request(std::string_view type) { find(requests_, type).inc(); }
  void error(std::string_view code) { find(errors_, code).inc(); }
  // A login that ended with a welcome ("ok") or with the error code it was refused with.
  void login(std::string_view result) { find(logins_, result).inc(); }
  void limited(std::string_view limiter) { find(limited_, limiter).inc(); }
  metrics::Counter& slowClients() { return *slow_; }
  // Connections the hub admitted, from admission to their end, and those of
  // them that have not finished logging in.
  metrics::Gauge& admitted() { return *admitted_; }
  metrics::Gauge& handshaking() { return *handshaking_; }

 private:
  using Table = std::unordered_map<std::string_view, metrics::Counter*>;
  static metrics::Counter& find(const Table& t, std::string_view key) {
    auto it = t.find(key);
    return *(it != t.end() ? it->second : t.at("other"));
  }

  metrics::Registry own_;
  Table requests_, errors_, logins_, limited_;
  metrics::Counter* slow_ = nullptr;
  metrics::Gauge* admitted_ = nullptr;
  metrics::Gauge* handshaking_ = nullptr;
};

}  // namespace vorlane::hub
