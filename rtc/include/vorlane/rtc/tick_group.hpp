// One timer for the connected peer connections of a process.
//
// A connected connection that needs no fine timing (voice: no retransmission
// requests to time) only has to run its ICE consent, keepalive and report
// timers a few times a second. With its own timer each one costs a timer
// queue entry, a handler and a strand hand-off per tick; a thousand of them
// make a thousand of each. A TickGroup instead ticks all its members from one
// timer, one after the other, on multiples of its interval on the steady
// clock. A connection joins once it is connected (PeerConnectionConfig::
// connected_ticks) and goes back to its own, finer timer when it is no longer
// connected; the group forgets connections that closed or went away.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace vorlane::rtc {

class PeerConnection;

class TickGroup : public std::enable_shared_from_this<TickGroup> {
 public:
  // The members' ticks run on `executor`, one sweep at a time.
  static std::shared_ptr<TickGroup> Create(boost::asio::any_io_executor executor, std::chrono::milliseconds interval);
  TickGroup(boost::asio::any_io_executor executor, std::chrono::milliseconds interval);
  TickGroup(const TickGroup&) = delete;
  TickGroup& operator=(const TickGroup&) = delete;

  std::chrono::milliseconds interval() const { return interval_; }
  // Connections ticked by the group now.
  size_t size() const;

 private:
  friend class PeerConnection;
  // The connection is ticked from the next sweep on. Any thread.
  void Add(std::weak_ptr<PeerConnection> member);
  void ArmLocked();
  void Sweep();

  const std::chrono::milliseconds interval_;
  mutable std::mutex mu_;
  boost::asio::steady_timer timer_;  // under mu_
  bool armed_ = false;
  size_t count_ = 0;  // members_ and those the running sweep took out
  std::vector<std::weak_ptr<PeerConnection>> members_;
  std::vector<std::weak_ptr<PeerConnection>> sweeping_;  // only the sweep's; kept for its capacity
};

}  // namespace vorlane::rtc
