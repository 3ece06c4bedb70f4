#include "app/intake.hpp"

#include <utility>

namespace vorlane::app {
namespace {

std::string endpointKey(std::string_view address, uint16_t port) {
  std::string key(address);
  key += '|';
  key += std::to_string(port);
  return key;
}

}  // namespace

void HTTPSIntake::Deliver(netlimit::Conn conn, std::string alreadyRead) {
  Serve serve;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;  // conn closes its socket and gives its slot back
    if (!serve_) {
      if (waiting_.size() < kMaxWaiting) waiting_.push_back({std::move(conn), std::move(alreadyRead)});
      return;
    }
    serve = serve_;
  }
  serveOne(serve, std::move(conn), std::move(alreadyRead));
}

void HTTPSIntake::serveOne(const Serve& serve, netlimit::Conn conn, std::string alreadyRead) {
  boost::system::error_code ec;
  const auto remote = conn.socket.remote_endpoint(ec);
  if (ec) return;  // the peer is gone already
  // The HTTPS server reports the same address text and port for this connection.
  const std::string key = endpointKey(remote.address().to_string(), remote.port());
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    held_.emplace(key, std::move(conn.slot));
  }
  serve(std::move(conn.socket), std::move(alreadyRead));
}

void HTTPSIntake::Open(Serve serve) {
  std::deque<Waiting> waiting;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    serve_ = serve;
    waiting.swap(waiting_);
  }
  for (auto& w : waiting) serveOne(serve, std::move(w.conn), std::move(w.alreadyRead));
}

void HTTPSIntake::Close() {
  std::deque<Waiting> waiting;
  std::unordered_multimap<std::string, netlimit::Slot> held;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    serve_ = nullptr;
    waiting.swap(waiting_);
    held.swap(held_);
  }
  // Destroyed outside the lock: sockets close and slots go back.
}

void HTTPSIntake::OnConnectionEvent(const httpd::Connection& conn, httpd::ConnectionEvent event) {
  if (event != httpd::ConnectionEvent::closed) return;
  decltype(held_)::node_type done;  // gives the slot back outside the lock
  std::lock_guard lock(mu_);
  if (auto it = held_.find(endpointKey(conn.remoteAddress(), conn.remotePort())); it != held_.end()) {
    done = held_.extract(it);
  }
}

std::size_t HTTPSIntake::Held() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

void ICEIntake::OnConnection(Accept accept) {
  std::lock_guard lock(mu_);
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
