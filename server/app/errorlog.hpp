// The HTTPS server's own error lines (failed handshakes, broken connections) go to
// the process log through a limiter: any client can provoke them at will, so each
// client address gets one line per minute at INFO and the rest go to DEBUG.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "log/log.hpp"
#include "loglimit/loglimit.hpp"

namespace vorlane::app {

// The limiter key of one error line: the client's address key when the line names
// one (" from <address>: "), else the whole line.
std::string httpLogKey(std::string_view line);

class HTTPErrorLog {
 public:
  using Clock = loglimit::Clock;

  // `log` should carry component "https".
  explicit HTTPErrorLog(log::Logger log, std::function<Clock::time_point()> now = Clock::now);

  // Logs one error line of the HTTPS server. Any thread.
  void operator()(std::string_view line);

 private:
  log::Logger log_;
  std::function<Clock::time_point()> now_;
  loglimit::Limiter lim_;
};

}  // namespace vorlane::app
