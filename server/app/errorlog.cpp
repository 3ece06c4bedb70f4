/*
 * Turns each HTTPS error line into a limiter key, asks the limiter about it, and logs the line at
 * INFO or DEBUG accordingly, so a refused line is demoted rather than lost.
 */
#include "app/errorlog.hpp"

#include "netlimit/netlimit.hpp"
#include "vorlane/core/text.hpp"

namespace vorlane::app {
namespace {

using namespace std::chrono_literals;

constexpr auto kPerKey = 60s;
constexpr auto kWindow = 60s;
constexpr int kBurst = 20;
constexpr size_t kMaxKeys = 4096;

}  // namespace

std::string httpLogKey(std::string_view line) {
  const auto from = line.find(" from ");
  if (from == std::string_view::npos) return std::string(line);
  std::string_view peer = line.substr(from + 6);
  // The colons inside an IPv6 address or before the port have no space after them, so ": " ends
  // the peer, not the address.
  if (const auto end = peer.find(": "); end != std::string_view::npos) peer = peer.substr(0, end);
  return netlimit::KeyString(peer);
}

HTTPErrorLog::HTTPErrorLog(log::Logger log, std::function<Clock::time_point()> now)
    : log_(std::move(log)), now_(std::move(now)), lim_(kPerKey, kWindow, kBurst, kMaxKeys) {}

void HTTPErrorLog::operator()(std::string_view raw) {
  const std::string_view line = TrimSpace(raw);
  const auto decision = lim_.Allow(httpLogKey(line), now_());
  // The count waits for the next error line to arrive; no timer reports it.
  if (decision.droppedInPreviousWindow > 0) {
    log_.info("more https connection errors were logged at debug level only (rate limit)",
              {{"count", decision.droppedInPreviousWindow}, {"window", FormatDuration(kWindow)}});
  }
  log_.emit(decision.allow ? log::Level::Info : log::Level::Debug, "https connection error",
            {{"detail", line}});
}

}  // namespace vorlane::app
