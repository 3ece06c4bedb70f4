#include "vorlane/rtc/tick_group.hpp"

#include <algorithm>

#include "vorlane/rtc/peer_connection.hpp"

namespace vorlane::rtc {

std::shared_ptr<TickGroup> TickGroup::Create(boost::asio::any_io_executor executor,
                                             std::chrono::milliseconds interval) {
  return std::make_shared<TickGroup>(std::move(executor), interval);
}

TickGroup::TickGroup(boost::asio::any_io_executor executor, std::chrono::milliseconds interval)
    : interval_(std::max(interval, std::chrono::milliseconds(1))), timer_(std::move(executor)) {}

size_t TickGroup::size() const {
  std::lock_guard lock(mu_);
  return count_;
}

void TickGroup::Add(std::weak_ptr<PeerConnection> member) {
  std::lock_guard lock(mu_);
  members_.push_back(std::move(member));
  ++count_;
  if (!armed_) ArmLocked();
}

// The next multiple of the interval on the steady clock. The timer runs only
// while the group has members, so an idle server is not woken for nothing.
void TickGroup::ArmLocked() {
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval_);
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  timer_.expires_at(std::chrono::steady_clock::time_point((now / period + 1) * period));
  armed_ = true;
  timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->Sweep();
  });
}

// Members are taken out for the sweep, so that connections joining meanwhile
// wait for the next one and no lock is held while a connection ticks.
void TickGroup::Sweep() {
  {
    std::lock_guard lock(mu_);
    sweeping_.swap(members_);
  }
  std::erase_if(sweeping_, [](const std::weak_ptr<PeerConnection>& member) {
    const auto connection = member.lock();
    return !connection || !connection->TickConnected();
  });
  std::lock_guard lock(mu_);
  members_.insert(members_.end(), std::make_move_iterator(sweeping_.begin()),
                  std::make_move_iterator(sweeping_.end()));
  sweeping_.clear();
  count_ = members_.size();
  armed_ = false;
  if (!members_.empty()) ArmLocked();
}

}  // namespace vorlane::rtc
