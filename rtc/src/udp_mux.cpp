#include "vorlane/rtc/udp_mux.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "ufrag_registry.hpp"
#include "vorlane/rtc/stun.hpp"

namespace vorlane::rtc {
namespace {

// A socket address large enough for IPv4 and IPv6.
union SockAddr {
  sockaddr base;
  sockaddr_in v4;
  sockaddr_in6 v6;
  sockaddr_storage storage;
};

socklen_t ToSockAddr(const Endpoint& e, SockAddr& out) {
  std::memset(&out, 0, sizeof(out));
  if (e.address.is_v4()) {
    out.v4.sin_family = AF_INET;
    out.v4.sin_port = htons(e.port);
    out.v4.sin_addr.s_addr = htonl(e.address.to_v4().to_uint());
    return sizeof(sockaddr_in);
  }
  const auto v6 = e.address.to_v6();
  const auto bytes = v6.to_bytes();
  out.v6.sin6_family = AF_INET6;
  out.v6.sin6_port = htons(e.port);
  std::memcpy(&out.v6.sin6_addr, bytes.data(), bytes.size());
  out.v6.sin6_scope_id = v6.scope_id();
  return sizeof(sockaddr_in6);
}

Endpoint FromSockAddr(const SockAddr& a) {
  Endpoint e;
  if (a.base.sa_family == AF_INET) {
    e.address = boost::asio::ip::address_v4(ntohl(a.v4.sin_addr.s_addr));
    e.port = ntohs(a.v4.sin_port);
  } else {
    boost::asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &a.v6.sin6_addr, b.size());
    e.address = boost::asio::ip::address_v6(b, a.v6.sin6_scope_id);
    e.port = ntohs(a.v6.sin6_port);
  }
  return e;
}

// The remote half of a 5-tuple, as a cheap hash key.
struct RemoteKey {
  std::array<uint8_t, 16> addr{};
  uint32_t scope = 0;
  uint16_t port = 0;
  uint8_t family = 0;
  friend bool operator==(const RemoteKey&, const RemoteKey&) = default;
};

RemoteKey KeyOf(const SockAddr& a) {
  RemoteKey k;
  k.family = static_cast<uint8_t>(a.base.sa_family);
  if (a.base.sa_family == AF_INET) {
    std::memcpy(k.addr.data(), &a.v4.sin_addr, 4);
    k.port = a.v4.sin_port;
  } else {
    std::memcpy(k.addr.data(), &a.v6.sin6_addr, 16);
    k.port = a.v6.sin6_port;
    k.scope = a.v6.sin6_scope_id;
  }
  return k;
}

struct RemoteKeyHash {
  size_t operator()(const RemoteKey& k) const noexcept {
    uint64_t a, b;
    std::memcpy(&a, k.addr.data(), 8);
    std::memcpy(&b, k.addr.data() + 8, 8);
    uint64_t h = a * 0x9E3779B97F4A7C15ull ^ (b + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
    h ^= (uint64_t{k.port} << 32 | k.scope) * 0x165667B19E3779F9ull;
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

std::string Errno(std::string_view what, int err) { return fmt::format("{}: {}", what, std::strerror(err)); }

}  // namespace

class UdpLink;

// Queues a copy of the datagram when this thread defers its sends (see
// UdpMux::DeferSends); false when it does not, and the caller sends at once.
bool DeferIfQueued(UdpLink& link, std::span<const uint8_t> packet);

// An attached tuple: its link and the sink its packets go to. The table, not
// the link, keeps the sink alive, so closing the link (or the mux) lets go of
// the sink even while its owner still holds the link.
struct Route {
  std::shared_ptr<UdpLink> link;
  std::shared_ptr<PacketSink> sink;
};

// One bound socket with the table of tuples attached on it. Links reach it
// through a weak reference, so a closed mux releases the descriptor once the
// last send in progress returns.
struct SocketState {
  SocketState(int fd_, Endpoint local_) : fd(fd_), local(std::move(local_)) {}
  ~SocketState() { ::close(fd); }

  const int fd;
  const Endpoint local;
  std::atomic<bool> closed{false};
  std::mutex mu;  // guards links
  std::unordered_map<RemoteKey, Route, RemoteKeyHash> routes;

  // Written only by this socket's receive thread, or (send_failed) by senders.
  std::atomic<uint64_t> received{0}, delivered{0}, dropped_unknown{0}, dropped_oversize{0}, send_failed{0};
};

class UdpLink final : public Link, public std::enable_shared_from_this<UdpLink> {
 public:
  UdpLink(const std::shared_ptr<SocketState>& socket, const RemoteKey& key, const SockAddr& addr, socklen_t addr_len,
          std::string ufrag)
      : Link(Transport::kUdp, socket->local, FromSockAddr(addr)),
        socket_(socket),
        key_(key),
        addr_(addr),
        addr_len_(addr_len),
        ufrag_(std::move(ufrag)) {}

  bool Send(std::span<const uint8_t> packet) override {
    if (closed()) return false;
    if (DeferIfQueued(*this, packet)) return true;
    auto s = socket_.lock();
    if (!s || s->closed.load(std::memory_order_relaxed)) return false;
    if (::sendto(s->fd, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL, &addr_.base, addr_len_) < 0) {
      s->send_failed.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    return true;
  }

  bool Attach(std::shared_ptr<PacketSink> sink) override {
    auto s = socket_.lock();
    if (!s || !sink) return false;
    Route superseded;  // released after the lock
    std::lock_guard lock(s->mu);
    if (closed() || attached_ || s->closed.load()) return false;
    attached_ = true;
    auto& slot = s->routes[key_];
    if (slot.link) slot.link->MarkClosed();
    superseded = std::exchange(slot, Route{shared_from_this(), std::move(sink)});
    return true;
  }

  void Close() override {
    if (!MarkClosed()) return;
    auto s = socket_.lock();
    if (!s) return;
    Route route;  // released after the lock
    std::lock_guard lock(s->mu);
    if (auto it = s->routes.find(key_); it != s->routes.end() && it->second.link.get() == this) {
      route = std::move(it->second);
      s->routes.erase(it);
    }
  }

  std::string_view ufrag() const { return ufrag_; }
  std::shared_ptr<SocketState> socket() const { return socket_.lock(); }
  // When the tuple last carried a packet to its sink (receive thread only).
  void Received(std::chrono::steady_clock::time_point now) { last_received_ = now; }
  std::chrono::steady_clock::time_point last_received() const { return last_received_; }
  const SockAddr& addr() const { return addr_; }
  socklen_t addr_len() const { return addr_len_; }

  void CloseByMux() { MarkClosed(); }

 private:
  const std::weak_ptr<SocketState> socket_;
  const RemoteKey key_;
  const SockAddr addr_;
  const socklen_t addr_len_;
  const std::string ufrag_;
  bool attached_ = false;  // guarded by the socket's mu
  std::chrono::steady_clock::time_point last_received_ = std::chrono::steady_clock::now();
};

struct UdpMux::Core : std::enable_shared_from_this<UdpMux::Core> {
  UdpMuxOptions options;
  std::vector<std::shared_ptr<SocketState>> sockets;
  detail::UfragRegistry registry;
  int wake_fd = -1;
  std::atomic<bool> closed{false};
  std::mutex close_mu;
  std::vector<std::thread> threads;

  ~Core() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void ReceiveLoop(const std::shared_ptr<SocketState>& s);
  void Dispatch(const std::shared_ptr<SocketState>& s, std::span<uint8_t> data, const SockAddr& from,
                socklen_t from_len, std::chrono::steady_clock::time_point now);
  void Close();
};

void UdpMux::Core::ReceiveLoop(const std::shared_ptr<SocketState>& s) {
  const size_t batch = std::max<size_t>(options.batch, 1);
  const size_t slot = std::max<size_t>(options.max_datagram, stun::kHeaderSize);
  std::vector<uint8_t> storage(batch * slot);
  std::vector<mmsghdr> msgs(batch);
  std::vector<iovec> iov(batch);
  std::vector<SockAddr> from(batch);
  for (size_t i = 0; i < batch; ++i) {
    iov[i] = {storage.data() + i * slot, slot};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &from[i];
  }
  pollfd fds[2] = {{s->fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};

  // A read that filled less than the batch most likely emptied the socket:
  // the next one waits in poll first rather than trying and failing.
  bool drained = true;
  while (!closed.load(std::memory_order_acquire)) {
    if (drained && ::poll(fds, 2, -1) < 0 && errno != EINTR) ::poll(nullptr, 0, 10);
    if (closed.load(std::memory_order_acquire)) break;
    for (auto& m : msgs) {
      m.msg_hdr.msg_namelen = sizeof(SockAddr);
      m.msg_hdr.msg_flags = 0;
      m.msg_len = 0;
    }
    const int n = ::recvmmsg(s->fd, msgs.data(), static_cast<unsigned>(batch), MSG_DONTWAIT, nullptr);
    if (n <= 0) {
      // Nothing to read, or a transient error such as an ICMP report (after
      // which a short pause keeps an error loop from spinning).
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ::poll(nullptr, 0, 10);
      drained = true;
      continue;
    }
    drained = static_cast<size_t>(n) < batch;
    s->received.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    const auto now = std::chrono::steady_clock::now();  // one reading serves the batch
    // What the sinks send while handling the batch leaves together at its end.
    const UdpMux::DeferSends deferred;
    for (int i = 0; i < n; ++i) {
      if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) {
        s->dropped_oversize.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      try {
        Dispatch(s, std::span(storage.data() + i * slot, msgs[i].msg_len), from[i], msgs[i].msg_hdr.msg_namelen, now);
      } catch (...) {
        // A sink that throws loses its packet; the socket keeps serving everybody else.
      }
    }
  }
}

void UdpMux::Core::Dispatch(const std::shared_ptr<SocketState>& s, std::span<uint8_t> data, const SockAddr& from,
                            socklen_t from_len, std::chrono::steady_clock::time_point now) {
  const RemoteKey key = KeyOf(from);
  const PacketKind kind = ClassifyPacket(data);
  Route route;
  {
    std::lock_guard lock(s->mu);
    if (auto it = s->routes.find(key); it != s->routes.end()) route = it->second;
  }
  const auto& link = route.link;

  std::string_view ufrag;
  std::shared_ptr<PacketSink> new_owner;
  if (kind == PacketKind::kStun) {
    ufrag = TargetUfrag(data);
    // A request for another registered ufrag on a known tuple is a new
    // connection from the same client socket: the tuple moves to it once its
    // owner is gone or has gone quiet. While the owner still uses the tuple,
    // such a request is the owner's (which refuses it), so that nobody who
    // knows another connection's ufrag can steal a live tuple.
    if (!ufrag.empty() && (!link || ufrag != link->ufrag())) {
      new_owner = registry.Find(ufrag);
      if (new_owner && link && registry.Find(link->ufrag()) &&
          now - link->last_received() < options.takeover_silence) {
        new_owner = nullptr;
      }
    }
  }
  if (link && !new_owner) {
    link->Received(now);
    s->delivered.fetch_add(1, std::memory_order_relaxed);
    route.sink->OnPacket(*link, kind, data);
    return;
  }
  if (!new_owner) {
    s->dropped_unknown.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  auto fresh = std::make_shared<UdpLink>(s, key, from, from_len, std::string(ufrag));
  s->delivered.fetch_add(1, std::memory_order_relaxed);
  new_owner->OnNewPath(fresh, data);
}

void UdpMux::Core::Close() {
  std::lock_guard close_lock(close_mu);
  if (closed.exchange(true)) return;
  for (auto& s : sockets) s->closed.store(true);
  const uint64_t one = 1;
  if (wake_fd >= 0) (void)!::write(wake_fd, &one, sizeof(one));
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // closed from a sink callback: the loop ends after this packet
    } else if (t.joinable()) {
      t.join();
    }
  }
  threads.clear();
  registry.Clear();
  for (auto& s : sockets) {
    std::unordered_map<RemoteKey, Route, RemoteKeyHash> routes;
    {
      std::lock_guard lock(s->mu);
      routes.swap(s->routes);
    }
    for (auto& [key, route] : routes) route.link->CloseByMux();
  }
}

Result<UdpSocket> UdpSocket::Bind(const Endpoint& at, const UdpSocketOptions& options) {
  const bool v4 = at.address.is_v4();
  const int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return fail("udp socket: {}", std::strerror(errno));
  UdpSocket sock(fd, {});
  const int on = 1;
  if (!v4 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) != 0) {
    return fail("udp {}: {}", at.ToString(), Errno("IPV6_V6ONLY", errno));
  }
  if (options.reuse_address && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
    return fail("udp {}: {}", at.ToString(), Errno("SO_REUSEADDR", errno));
  }
  if (options.reuse_port && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0) {
    return fail("udp {}: {}", at.ToString(), Errno("SO_REUSEPORT", errno));
  }
  if (options.buffer_bytes > 0) {
    // The forcing variants pass the system maximum when we may; otherwise the
    // kernel caps the plain ones at that maximum.
    const int size = options.buffer_bytes;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size)) != 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    }
  }
  SockAddr addr;
  const socklen_t len = ToSockAddr(at, addr);
  if (::bind(fd, &addr.base, len) != 0) return fail("udp bind {}: {}", at.ToString(), std::strerror(errno));
  SockAddr bound;
  socklen_t bound_len = sizeof(bound);
  if (::getsockname(fd, &bound.base, &bound_len) != 0) {
    return fail("udp {}: {}", at.ToString(), Errno("getsockname", errno));
  }
  sock.local_ = FromSockAddr(bound);
  sock.local_.address = Unmap(sock.local_.address);
  return sock;
}

Result<std::vector<UdpSocket>> UdpSocket::BindGroup(const Endpoint& at, size_t count, UdpSocketOptions options) {
  std::vector<UdpSocket> group;
  if (count <= 1) {
    auto one = Bind(at, options);
    if (!one) return std::unexpected(one.error());
    group.push_back(std::move(*one));
    return group;
  }
  Endpoint where = at;
  if (where.port == 0) {
    // A port the kernel picks for a SO_REUSEPORT socket may be one that
    // another group of this user already holds; a port a plain socket got
    // is free of groups. It is released before the group binds it.
    auto probe = Bind(at, {0, options.reuse_address, false});
    if (!probe) return std::unexpected(probe.error());
    where.port = probe->local().port;
  }
  options.reuse_port = true;
  for (size_t i = 0; i < count; ++i) {
    auto s = Bind(where, options);
    if (!s) return std::unexpected(s.error());
    group.push_back(std::move(*s));
  }
  return group;
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept : fd_(other.release()), local_(std::move(other.local_)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
    local_ = std::move(other.local_);
  }
  return *this;
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

int UdpSocket::release() { return std::exchange(fd_, -1); }

UdpMux::UdpMux(std::vector<UdpSocket> sockets, UdpMuxOptions options) : core_(std::make_shared<Core>()) {
  core_->options = options;
  core_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  for (auto& sock : sockets) {
    Endpoint local = sock.local();
    core_->sockets.push_back(std::make_shared<SocketState>(sock.release(), std::move(local)));
  }
  for (const auto& s : core_->sockets) {
    core_->threads.emplace_back([core = core_, s] { core->ReceiveLoop(s); });
  }
}

UdpMux::~UdpMux() { Close(); }

std::vector<Endpoint> UdpMux::LocalAddresses() const {
  std::vector<Endpoint> out;
  for (const auto& s : core_->sockets) out.push_back(s->local);
  return out;
}

Result<void> UdpMux::Register(std::string_view ufrag, std::shared_ptr<PacketSink> sink) {
  if (core_->closed.load()) return fail("udp mux: closed");
  if (auto r = core_->registry.Register(ufrag, std::move(sink)); !r) return fail(std::move(r.error()).wrap("udp mux"));
  return {};
}

void UdpMux::Unregister(std::string_view ufrag) { core_->registry.Unregister(ufrag); }

void UdpMux::Close() { core_->Close(); }

UdpMuxStats UdpMux::stats() const {
  UdpMuxStats st;
  for (const auto& s : core_->sockets) {
    st.received += s->received.load(std::memory_order_relaxed);
    st.delivered += s->delivered.load(std::memory_order_relaxed);
    st.dropped_unknown += s->dropped_unknown.load(std::memory_order_relaxed);
    st.dropped_oversize += s->dropped_oversize.load(std::memory_order_relaxed);
    st.send_failed += s->send_failed.load(std::memory_order_relaxed);
  }
  return st;
}

// ---- batched sending ----

struct UdpMux::Batch::Impl {
  struct Entry {
    SocketState* socket;
    SockAddr addr;
    socklen_t addr_len;
    std::span<const uint8_t> packet;
  };
  size_t capacity;
  std::vector<Entry> entries;
  std::vector<std::shared_ptr<SocketState>> sockets;  // keeps each socket of the batch alive
  std::vector<mmsghdr> msgs;
  std::vector<iovec> iov;
  std::vector<bool> done;  // entries already handed to sendmmsg during a flush

  size_t SendAll(SocketState& s, std::span<mmsghdr> group) {
    size_t sent = 0;
    for (size_t off = 0; off < group.size();) {
      const int r = ::sendmmsg(s.fd, group.data() + off, static_cast<unsigned>(group.size() - off),
                               MSG_DONTWAIT | MSG_NOSIGNAL);
      if (r < 0) {
        if (errno == EINTR) continue;
        s.send_failed.fetch_add(1, std::memory_order_relaxed);  // this datagram is dropped; go on with the rest
        ++off;
        continue;
      }
      off += static_cast<size_t>(r);
      sent += static_cast<size_t>(r);
    }
    return sent;
  }
};

UdpMux::Batch::Batch(size_t capacity) : impl_(std::make_unique<Impl>()) {
  impl_->capacity = std::max<size_t>(capacity, 1);
  impl_->entries.reserve(impl_->capacity);
  impl_->msgs.resize(impl_->capacity);
  impl_->iov.resize(impl_->capacity);
  impl_->done.reserve(impl_->capacity);
}

UdpMux::Batch::~Batch() = default;

void UdpMux::Batch::Add(Link& link, std::span<const uint8_t> packet) {
  auto* udp = dynamic_cast<UdpLink*>(&link);
  if (udp == nullptr) {
    link.Send(packet);
    return;
  }
  if (udp->closed()) return;
  if (impl_->entries.size() == impl_->capacity) Flush();
  auto mine = udp->socket();
  if (!mine || mine->closed.load(std::memory_order_relaxed)) return;
  SocketState* raw = mine.get();
  if (std::find(impl_->sockets.begin(), impl_->sockets.end(), mine) == impl_->sockets.end()) {
    impl_->sockets.push_back(std::move(mine));
  }
  impl_->entries.push_back({raw, udp->addr(), udp->addr_len(), packet});
}

size_t UdpMux::Batch::Flush() {
  auto& in = *impl_;
  size_t sent = 0;
  auto& done = in.done;
  done.assign(in.entries.size(), false);
  for (size_t first = 0; first < in.entries.size(); ++first) {
    if (done[first]) continue;
    SocketState* s = in.entries[first].socket;
    size_t count = 0;
    for (size_t i = first; i < in.entries.size(); ++i) {
      auto& e = in.entries[i];
      if (done[i] || e.socket != s) continue;
      done[i] = true;
      in.iov[count] = {const_cast<uint8_t*>(e.packet.data()), e.packet.size()};
      auto& h = in.msgs[count].msg_hdr;
      h = {};
      h.msg_name = &e.addr;
      h.msg_namelen = e.addr_len;
      h.msg_iov = &in.iov[count];
      h.msg_iovlen = 1;
      ++count;
    }
    if (!s->closed.load(std::memory_order_relaxed)) sent += in.SendAll(*s, std::span(in.msgs.data(), count));
  }
  in.entries.clear();
  in.sockets.clear();
  return sent;
}

// ---- deferred sends ----

namespace {

// One thread's deferred datagrams: copies (the callers reuse their buffers at
// once) in fixed slots, queued in a Batch that sends them per socket.
struct DeferredSends {
  static constexpr size_t kSlots = 64;
  static constexpr size_t kSlotBytes = 2048;

  int depth = 0;
  size_t used = 0;
  UdpMux::Batch batch{kSlots};
  std::unique_ptr<uint8_t[]> storage = std::make_unique<uint8_t[]>(kSlots * kSlotBytes);

  void Flush() {
    batch.Flush();
    used = 0;
  }
};

thread_local DeferredSends* t_deferring = nullptr;  // set while a DeferSends lives on the thread

DeferredSends& ThreadDeferredSends() {
  static thread_local DeferredSends queue;  // made on the first use of each thread
  return queue;
}

}  // namespace

bool DeferIfQueued(UdpLink& link, std::span<const uint8_t> packet) {
  DeferredSends* q = t_deferring;
  if (q == nullptr || packet.size() > DeferredSends::kSlotBytes) return false;
  if (q->used == DeferredSends::kSlots) q->Flush();
  uint8_t* slot = q->storage.get() + q->used++ * DeferredSends::kSlotBytes;
  std::memcpy(slot, packet.data(), packet.size());
  q->batch.Add(link, std::span<const uint8_t>(slot, packet.size()));
  return true;
}

UdpMux::DeferSends::DeferSends() {
  auto& q = ThreadDeferredSends();
  if (q.depth++ == 0) t_deferring = &q;
}

UdpMux::DeferSends::~DeferSends() {
  auto& q = ThreadDeferredSends();
  if (--q.depth > 0) return;
  t_deferring = nullptr;
  q.Flush();
}

}  // namespace vorlane::rtc
