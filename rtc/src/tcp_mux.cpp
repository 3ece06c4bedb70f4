#include "vorlane/rtc/tcp_mux.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "ufrag_registry.hpp"
#include "vorlane/rtc/udp_mux.hpp"

namespace vorlane::rtc {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;

constexpr size_t kInitialReadBuffer = 4096;
constexpr size_t kFrameHeader = 2;
constexpr size_t kMaxFrame = 0xFFFF;
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);

Endpoint ToEndpoint(const tcp::endpoint& e) { return {Unmap(e.address()), e.port()}; }

}  // namespace

class TcpLink;

struct TcpMux::Core : std::enable_shared_from_this<TcpMux::Core> {
  asio::any_io_executor executor;
  TcpMuxOptions options;
  detail::UfragRegistry registry;

  std::mutex mu;  // guards closed, acceptors, links
  bool closed = false;
  std::vector<std::pair<Strand, std::shared_ptr<tcp::acceptor>>> acceptors;
  std::unordered_map<TcpLink*, std::weak_ptr<TcpLink>> links;

  std::atomic<uint64_t> accepted{0}, closed_no_stun{0}, closed_unattached{0}, write_dropped{0};

  void Adopt(tcp::socket socket, std::vector<uint8_t> already_read);
  void Forget(TcpLink* link) {
    std::lock_guard lock(mu);
    links.erase(link);
  }
  asio::awaitable<void> AcceptLoop(std::shared_ptr<tcp::acceptor> acceptor);
};

// One ICE-TCP connection. Socket, timer, read buffer and phase belong to the
// strand; the write queue and the sink are shared with other threads under mu_.
class TcpLink final : public Link, public std::enable_shared_from_this<TcpLink> {
 public:
  TcpLink(std::shared_ptr<TcpMux::Core> core, tcp::socket socket, Strand strand, Endpoint local, Endpoint remote,
          std::vector<uint8_t> already_read)
      : Link(Transport::kTcp, std::move(local), std::move(remote)),
        core_(std::move(core)),
        strand_(std::move(strand)),
        socket_(std::move(socket)),
        timer_(strand_),
        read_(std::move(already_read)) {
    filled_ = read_.size();
    read_.resize(std::max(read_.size(), kInitialReadBuffer));
  }

  void Start() {
    asio::co_spawn(strand_, ReadLoop(shared_from_this()), asio::detached);
  }

  bool Send(std::span<const uint8_t> packet) override {
    if (packet.size() > kMaxFrame) return false;
    std::lock_guard lock(mu_);
    if (closed()) return false;
    if (queued_ + kFrameHeader + packet.size() > core_->options.write_buffer_bytes) {
      core_->write_dropped.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    pending_.push_back(static_cast<uint8_t>(packet.size() >> 8));
    pending_.push_back(static_cast<uint8_t>(packet.size()));
    pending_.insert(pending_.end(), packet.begin(), packet.end());
    frames_.push_back({pending_.size(), Clock::now()});
    queued_ += kFrameHeader + packet.size();
    if (!writing_) {
      writing_ = true;
      asio::post(strand_, [self = shared_from_this()] { self->WriteNext(); });
    }
    return true;
  }

  bool Attach(std::shared_ptr<PacketSink> sink) override {
    std::lock_guard lock(mu_);
    if (closed() || sink_ || !sink) return false;
    sink_ = std::move(sink);
    return true;
  }

  void Close() override {
    if (!MarkClosed()) return;
    asio::post(strand_, [self = shared_from_this()] { self->Shutdown(); });
  }

 private:
  enum class Phase { kAwaitingStun, kUnattached, kAttached };

  // keep_alive holds the connection for as long as the loop runs.
  asio::awaitable<void> ReadLoop([[maybe_unused]] std::shared_ptr<TcpLink> keep_alive) {
    StartTimer(core_->options.first_stun_timeout);
    bool ok = ProcessFrames();
    while (ok && !closed()) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(read_.data() + filled_, read_.size() - filled_),
                                                      asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      filled_ += n;
      ok = ProcessFrames();
    }
    CloseNow();
  }

  // Handles every complete frame in the read buffer; false closes the connection.
  bool ProcessFrames() {
    size_t off = 0;
    while (filled_ - off >= kFrameHeader) {
      const size_t len = (size_t{read_[off]} << 8) | read_[off + 1];
      if (filled_ - off - kFrameHeader < len) break;
      if (!HandleFrame(std::span(read_.data() + off + kFrameHeader, len))) return false;
      if (closed()) return false;
      off += kFrameHeader + len;
    }
    if (off > 0) {
      std::memmove(read_.data(), read_.data() + off, filled_ - off);
      filled_ -= off;
    }
    // Make room for the frame that has begun, up to the 64 KiB a frame can hold.
    if (filled_ >= kFrameHeader) {
      const size_t need = kFrameHeader + ((size_t{read_[0]} << 8) | read_[1]);
      if (need > read_.size()) read_.resize(need);
    }
    return true;
  }

  bool HandleFrame(std::span<uint8_t> frame) {
    const PacketKind kind = ClassifyPacket(frame);
    if (phase_ == Phase::kUnattached) {
      std::lock_guard lock(mu_);
      if (sink_) {  // attached from outside a new-path call
        phase_ = Phase::kAttached;
        timer_.cancel();
      }
    }
    if (phase_ == Phase::kAttached) {
      if (!frame.empty()) {
        // A forwarded packet's UDP copies leave in one sendmmsg per socket.
        const UdpMux::DeferSends deferred;
        sink_->OnPacket(*this, kind, frame);  // sink_ changes only on this strand now
      }
      return true;
    }
    const std::string_view ufrag = kind == PacketKind::kStun ? TargetUfrag(frame) : std::string_view{};
    if (phase_ == Phase::kAwaitingStun) {
      if (ufrag.empty()) {
        core_->closed_no_stun.fetch_add(1, std::memory_order_relaxed);
        return false;  // ICE-TCP begins with a binding request; anything else is not for us
      }
      phase_ = Phase::kUnattached;
      StartTimer(core_->options.unknown_user_timeout);
    }
    if (ufrag.empty()) return true;  // nobody owns the connection yet: drop
    auto sink = core_->registry.Find(ufrag);
    if (!sink) return true;
    sink->OnNewPath(shared_from_this(), frame);
    std::lock_guard lock(mu_);
    if (sink_) {
      phase_ = Phase::kAttached;
      timer_.cancel();
    }
    return true;
  }

  void StartTimer(std::chrono::milliseconds after) {
    timer_.expires_after(after);
    const uint64_t generation = ++timer_generation_;
    timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this(), generation](boost::system::error_code ec) {
      if (ec || generation != self->timer_generation_ || self->phase_ == Phase::kAttached) return;
      auto& counter = self->phase_ == Phase::kAwaitingStun ? self->core_->closed_no_stun : self->core_->closed_unattached;
      counter.fetch_add(1, std::memory_order_relaxed);
      self->CloseNow();
    }));
  }

  // Takes the next piece of the queue to write: frames that waited longer
  // than max_queue_delay are dropped whole (late media is useless, and a
  // congested receiver must not build up seconds of delay), then whole frames
  // up to write_chunk_bytes (at least one) go in flight. Under mu_.
  void TakeNextLocked() {
    const auto now = Clock::now();
    size_t first = 0;
    while (first < frames_.size() && now - frames_[first].queued > core_->options.max_queue_delay) ++first;
    const size_t dropped_bytes = first > 0 ? frames_[first - 1].end - head_ : 0;
    if (first > 0) core_->write_dropped.fetch_add(first, std::memory_order_relaxed);
    size_t last = first;
    const size_t start = head_ + dropped_bytes;
    while (last < frames_.size() && (last == first || frames_[last].end - start <= core_->options.write_chunk_bytes)) ++last;
    const size_t end = last > first ? frames_[last - 1].end : start;
    in_flight_.assign(pending_.begin() + static_cast<ptrdiff_t>(start), pending_.begin() + static_cast<ptrdiff_t>(end));
    frames_.erase(frames_.begin(), frames_.begin() + static_cast<ptrdiff_t>(last));
    queued_ -= dropped_bytes;
    head_ = end;
    if (frames_.empty()) {
      pending_.clear();
      head_ = 0;
    } else if (head_ > pending_.size() / 2) {
      // Compact once half the buffer is spent, so that a long queue moves each byte about once.
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(head_));
      for (auto& f : frames_) f.end -= head_;
      head_ = 0;
    }
  }

  void WriteNext() {
    {
      std::lock_guard lock(mu_);
      if (!closed() && !frames_.empty()) TakeNextLocked();
      if (closed() || in_flight_.empty()) {
        writing_ = false;
        return;
      }
    }
    asio::async_write(socket_, asio::buffer(in_flight_),
                      asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec, size_t) {
                        {
                          std::lock_guard lock(self->mu_);
                          self->queued_ -= self->in_flight_.size();
                        }
                        self->in_flight_.clear();
                        if (ec) {
                          self->CloseNow();
                          return;
                        }
                        self->WriteNext();
                      }));
  }

  // On the strand: closes now rather than through a posted Shutdown.
  void CloseNow() {
    MarkClosed();
    Shutdown();
  }

  void Shutdown() {
    if (shut_) return;
    shut_ = true;
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    timer_.cancel();
    std::shared_ptr<PacketSink> sink;
    {
      std::lock_guard lock(mu_);
      sink = std::move(sink_);  // lets go of the owner; a link it still holds stays closed
      pending_.clear();
      frames_.clear();
      head_ = 0;
      queued_ = in_flight_.size();
    }
    core_->Forget(this);
  }

  const std::shared_ptr<TcpMux::Core> core_;
  Strand strand_;
  tcp::socket socket_;
  asio::steady_timer timer_;

  // Strand only.
  std::vector<uint8_t> read_;
  size_t filled_ = 0;
  Phase phase_ = Phase::kAwaitingStun;
  uint64_t timer_generation_ = 0;
  std::vector<uint8_t> in_flight_;
  bool shut_ = false;

  // Shared, under mu_.
  std::mutex mu_;
  std::shared_ptr<PacketSink> sink_;
  using Clock = std::chrono::steady_clock;
  struct Frame {
    size_t end;  // offset just past the frame in pending_
    Clock::time_point queued;
  };
  std::vector<uint8_t> pending_;  // frames from head_ on are still to be written
  size_t head_ = 0;
  std::vector<Frame> frames_;
  size_t queued_ = 0;  // pending plus in flight
  bool writing_ = false;
};

void TcpMux::Core::Adopt(tcp::socket socket, std::vector<uint8_t> already_read) {
  boost::system::error_code ec;
  const auto local = socket.local_endpoint(ec);
  const auto remote = ec ? tcp::endpoint{} : socket.remote_endpoint(ec);
  if (ec) return;  // the peer is already gone; the socket closes here
  // Media frames are small and late ones are useless: never hold one back to
  // coalesce, and keep little unsent data in the kernel, where no deadline
  // reaches it (our own queue drops what waits too long).
  socket.set_option(tcp::no_delay(true), ec);
  const int low_water = static_cast<int>(options.write_chunk_bytes);
  (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &low_water, sizeof(low_water));
  auto strand = asio::make_strand(executor);
  auto link = std::make_shared<TcpLink>(shared_from_this(), std::move(socket), strand, ToEndpoint(local),
                                        ToEndpoint(remote), std::move(already_read));
  {
    std::lock_guard lock(mu);
    if (closed) return;
    links.emplace(link.get(), link);
  }
  accepted.fetch_add(1, std::memory_order_relaxed);
  link->Start();
}

asio::awaitable<void> TcpMux::Core::AcceptLoop(std::shared_ptr<tcp::acceptor> acceptor) {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(executor, asio::as_tuple(asio::use_awaitable));
    if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors or a connection that died in the queue: try again shortly.
      asio::steady_timer wait(co_await asio::this_coro::executor, kAcceptRetry);
      co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    Adopt(std::move(socket), {});
  }
}

TcpMux::TcpMux(asio::any_io_executor executor, TcpMuxOptions options) : core_(std::make_shared<Core>()) {
  core_->executor = std::move(executor);
  core_->options = options;
}

TcpMux::~TcpMux() { Close(); }

Result<Endpoint> TcpMux::Listen(const Endpoint& at) {
  auto strand = asio::make_strand(core_->executor);
  auto acceptor = std::make_shared<tcp::acceptor>(strand);
  const tcp::endpoint ep(at.address, at.port);
  boost::system::error_code ec;
  acceptor->open(ep.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && ep.address().is_v6()) acceptor->set_option(asio::ip::v6_only(!ep.address().is_unspecified()), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  tcp::endpoint bound;
  if (!ec) bound = acceptor->local_endpoint(ec);
  if (ec) return fail("ice-tcp listen {}: {}", at.ToString(), ec.message());
  {
    std::lock_guard lock(core_->mu);
    if (core_->closed) return fail("ice-tcp listen {}: mux closed", at.ToString());
    core_->acceptors.emplace_back(strand, acceptor);
  }
  asio::co_spawn(strand, core_->AcceptLoop(acceptor), asio::detached);
  return ToEndpoint(bound);
}

void TcpMux::Handoff(tcp::socket socket, std::vector<uint8_t> already_read) {
  {
    std::lock_guard lock(core_->mu);
    if (core_->closed) return;  // the socket closes here
  }
  if (socket.get_executor() == core_->executor) {
    core_->Adopt(std::move(socket), std::move(already_read));
    return;
  }
  // Move the descriptor onto our executor, so that its work runs where ours does.
  boost::system::error_code ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return;
  const int fd = socket.release(ec);
  if (ec) return;
  tcp::socket mine(core_->executor);
  mine.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  core_->Adopt(std::move(mine), std::move(already_read));
}

Result<void> TcpMux::Register(std::string_view ufrag, std::shared_ptr<PacketSink> sink) {
  {
    std::lock_guard lock(core_->mu);
    if (core_->closed) return fail("ice-tcp mux: closed");
  }
  if (auto r = core_->registry.Register(ufrag, std::move(sink)); !r) return fail(std::move(r.error()).wrap("ice-tcp mux"));
  return {};
}

void TcpMux::Unregister(std::string_view ufrag) { core_->registry.Unregister(ufrag); }

void TcpMux::Close() {
  std::vector<std::pair<Strand, std::shared_ptr<tcp::acceptor>>> acceptors;
  std::unordered_map<TcpLink*, std::weak_ptr<TcpLink>> links;
  {
    std::lock_guard lock(core_->mu);
    if (core_->closed) return;
    core_->closed = true;
    acceptors.swap(core_->acceptors);
    links.swap(core_->links);
  }
  core_->registry.Clear();
  for (auto& [strand, acceptor] : acceptors) {
    asio::post(strand, [acceptor] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
  }
  for (auto& [raw, weak] : links) {
    if (auto link = weak.lock()) link->Close();
  }
}

TcpMuxStats TcpMux::stats() const {
  TcpMuxStats st;
  {
    std::lock_guard lock(core_->mu);
    st.connections = core_->links.size();
  }
  st.accepted = core_->accepted.load();
  st.closed_no_stun = core_->closed_no_stun.load();
  st.closed_unattached = core_->closed_unattached.load();
  st.write_dropped = core_->write_dropped.load();
  return st;
}

}  // namespace vorlane::rtc
