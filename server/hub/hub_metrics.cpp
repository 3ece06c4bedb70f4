/*
 * Registers the hub's counters and gauges when the object is built, one series for each known
 * label value, and keeps pointers to them for later updates. Because all series exist from the
 * start, they are exported as zero before the first event. The request types and limiter names
 * come from the caller, the reply codes from the list below, and "other" is added as a label value
 * to each of the tables.
 */
#include "hub/hub_metrics.hpp"

#include <array>
#include <string>

#include "vorlane/proto/proto.hpp"

namespace vorlane::hub {

namespace {

// The closing "other" gives both the error and the login table their catch-all entry.
constexpr std::array kCodes = {
    proto::CodeBadRequest,   proto::CodeRateLimited,   proto::CodeNotFound,        proto::CodeForbidden,
    proto::CodeInvalid,      proto::CodeInternal,      proto::CodeAuthFailed,      proto::CodeBadPassword,
    proto::CodeBanned,       proto::CodeServerFull,    proto::CodeUnsupportedVersion, proto::CodeReplaced,
    proto::CodeChannelPassword, proto::CodeChannelFull, proto::CodeNickInUse,      proto::CodeRestart,
    std::string_view("other"),
};

}  // namespace

HubMetrics::HubMetrics(metrics::Registry* reg, std::span<const std::string_view> requestTypes,
                       std::span<const std::string_view> limiters) {
  // Without a registry from outside, the metrics live in own_, so the pointers are set either way
  // and callers need no null check.
  metrics::Registry& r = reg ? *reg : own_;
  auto add = [&](Table& t, std::string_view name, std::string_view help, std::string_view label,
                 std::string_view value) {
    t[value] = &r.counter(name, help, {{std::string(label), std::string(value)}});
  };
  for (auto type : requestTypes) add(requests_, "vorlane_requests_total", "Requests by type.", "type", type);
  add(requests_, "vorlane_requests_total", "Requests by type.", "type", "other");
  for (auto code : kCodes) {
    add(errors_, "vorlane_request_errors_total", "Error replies to requests by code.", "code", code);
    // The restart code gets an error series but none among the login results.
    if (code != proto::CodeRestart) {
      add(logins_, "vorlane_logins_total", "Logins by result: ok, or the refusal's code.", "result", code);
    }
  }
  add(logins_, "vorlane_logins_total", "Logins by result: ok, or the refusal's code.", "result", "ok");
  constexpr std::string_view limitedHelp = "Requests and logins refused by a rate limiter, by limiter.";
  for (auto name : limiters) add(limited_, "vorlane_rate_limited_total", limitedHelp, "limiter", name);
  add(limited_, "vorlane_rate_limited_total", limitedHelp, "limiter", "other");
  constexpr std::string_view connectionsHelp =
      "WebSocket connections admitted: all open ones, and those still logging in.";
  // The two states overlap: a connection still logging in counts in both, so they must not be
  // added up.
  admitted_ = &r.gauge("vorlane_hub_connections", connectionsHelp, {{"state", "admitted"}});
  handshaking_ = &r.gauge("vorlane_hub_connections", connectionsHelp, {{"state", "handshake"}});
  slow_ = &r.counter("vorlane_slow_clients_dropped_total",
                     "Connections closed because their outbound queue was full.");
}

}  // namespace vorlane::hub
