/*
 * Passes accepted connections to whichever receiver is installed, HTTPS or ICE. Each intake guards
 * its receiver with a mutex but calls it after unlocking, so a slow receiver does not block other
 * deliveries.
 */
#include "app/intake.hpp"

#include <utility>

namespace vorlane::app {
void HTTPSIntake::Deliver(netlimit::Conn conn, std::string alreadyRead) {
  Serve serve;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;  // conn closes its socket and gives its slot back
    if (!serve_) {
      if (waiting_.size() < kMaxWaiting) waiting_.push_back({std::move(conn), std::move(alreadyRead)});
      return;
    }
    // Copied under the lock, so a concurrent Close can clear serve_ without disturbing this call,
    // which may still run after Close returns.
    serve = serve_;
  }
  serveOne(serve, std::move(conn), std::move(alreadyRead));
}

void HTTPSIntake::serveOne(const Serve& serve, netlimit::Conn conn, std::string alreadyRead) {
  serve(std::move(conn.socket), std::move(alreadyRead), std::make_shared<netlimit::Slot>(std::move(conn.slot)));
}

void HTTPSIntake::Open(Serve serve) {
  std::deque<Waiting> waiting;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // Set in the same locked step as the swap, so no connection can join the queue after it was
    // emptied.
    serve_ = serve;
    waiting.swap(waiting_);
  }
  for (auto& w : waiting) serveOne(serve, std::move(w.conn), std::move(w.alreadyRead));
}

void HTTPSIntake::Close() {
  std::deque<Waiting> waiting;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    serve_ = nullptr;
    waiting.swap(waiting_);
  }
  // Destroyed outside the lock: sockets close and slots go back.
}

void ICEIntake::OnConnection(Accept accept) {
  std::lock_guard lock(mu_);
  // An empty function becomes null, so Deliver needs only one check.
  accept_ = accept ? std::make_shared<Accept>(std::move(accept)) : nullptr;
}

void ICEIntake::Deliver(netlimit::Conn conn, std::string alreadyRead) {
  std::shared_ptr<Accept> accept;
  {
    std::lock_guard lock(mu_);
    accept = accept_;
  }
  if (!accept) return;  // conn closes on the way out
  conn.slot.Release();
  (*accept)(std::move(conn.socket), std::move(alreadyRead));
}

void ICEIntake::Close() {
  std::lock_guard lock(mu_);
  accept_.reset();
}

}  // namespace vorlane::app
