// The WebSocket side of the server, on Boost.Beast over the connection's TLS
// stream. Beast keeps one read and one write in flight and serialises pings and
// the close frame with message writes itself; this wrapper adds the guards for
// misuse, the write and pong time-outs, and the thread-safe abort.
#include "httpd/beast_detail.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace vorlane::httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using detail::Strand;
using detail::TlsStream;

// How Beast's WebSocket ends the TLS connection under it once the close frames
// are exchanged, found by argument-dependent lookup: the TLS close alert, then
// the TCP connection's own teardown (half-close, read to the end, close).
namespace detail {

namespace {

// Each finished step calls operator() again on the moved object, and step_ tells it where to go
// on. The object holds the stream by reference, so the stream must outlive the teardown.
class TeardownOp {
 public:
  TeardownOp(TlsStream& stream, beast::role_type role) : stream_(stream), role_(role) {}

  template <typename Self>
  void operator()(Self& self, beast::error_code ec = {}) {
    switch (step_) {
      case Step::start:
        // The step advances before the call because std::move(self) carries this object, step_
        // included, into the next operation.
        step_ = Step::tls;
        stream_.async_shutdown(std::move(self));
        return;
      case Step::tls:
        step_ = Step::tcp;
        // A failed TLS shutdown is only remembered here, so the TCP teardown still runs.
        tlsError_ = ec;
        ws::async_teardown(role_, stream_.next_layer(), std::move(self));
        return;
      case Step::tcp:
        // The TLS error takes precedence: if the shutdown failed and the TCP part succeeded, the
        // caller still gets the shutdown's error.
        self.complete(tlsError_ ? tlsError_ : ec);
        return;
    }
  }

 private:
  enum class Step { start, tls, tcp };
  TlsStream& stream_;
  beast::role_type role_;
  Step step_ = Step::start;
  beast::error_code tlsError_;
};

}  // namespace

template <typename Handler>
void async_teardown(beast::role_type role, TlsStream& stream, Handler&& handler) {
  asio::async_compose<Handler, void(beast::error_code)>(TeardownOp(stream, role), handler, stream);
}

}  // namespace detail

namespace {

// Operations awaited with this token return their error code in a tuple instead of throwing, hence
// the "auto [ec, n]" bindings below.
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// Cuts s to at most n bytes without splitting a UTF-8 sequence.
std::string_view cutUtf8(std::string_view s, size_t n) {
  // The early return also guarantees that s[n] exists in the loop. For the bytes 61 C3 A9 and n =
  // 2, s[2] is the continuation byte A9, so n drops to 1; s[1] = C3 starts a sequence, and only 61
  // is kept.
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// Clears a flag when the operation that set it ends, however it ends.
struct FlagGuard {
  bool& flag;
  explicit FlagGuard(bool& f) : flag(f) { flag = true; }
  // This also runs when a suspended coroutine is destroyed, so an abandoned operation does not
  // leave its flag set.
  ~FlagGuard() { flag = false; }
};

}  // namespace

struct WebSocket::Impl : std::enable_shared_from_this<WebSocket::Impl> {
  // The timers take their executor from socket, so socket must stay declared before them.
  Impl(std::unique_ptr<TlsStream> stream, std::shared_ptr<Connection> conn, WebSocketOptions opts)
      : socket(std::move(*stream)),
        connection(std::move(conn)),
        writeTimeout(opts.writeTimeout),
        writeWatch(socket.get_executor()),
        pingWatch(socket.get_executor()),
        pongWait(socket.get_executor()) {
    // Only handshakes are timed by Beast: the idle limit is off and no keep-alive pings are sent,
    // so a silent peer is noticed only through ping() or a write that times out.
    socket.set_option(ws::stream_base::timeout{
        opts.handshakeTimeout, ws::stream_base::none(), false});
    socket.read_message_max(opts.readLimit);
    // Each message goes out as a single frame instead of being split at the write buffer's size.
    socket.auto_fragment(false);
    // Beast calls this from inside a read. The count rises before the cancel, so a ping() woken by
    // it finds the new value. Capturing a bare this is enough because the stream is a member of
    // the same object.
    socket.control_callback([this](ws::frame_type kind, beast::string_view) {
      if (kind == ws::frame_type::pong) {
        ++pongs;
        pongWait.cancel();
      }
    });
  }

  bool onStrand() {
    // target() gives null when the executor is not a Strand; that counts as being off the strand,
    // and the operation is refused.
    const Strand* strand = socket.get_executor().target<Strand>();
    return strand != nullptr && strand->running_in_this_thread();
  }

  void closeNow() {
    // Set before the socket closes, so that operations failing because of the close are reported
    // by failure() as ErrWebSocketClosed. This method must run on the strand, which is why the
    // destructor and abort() dispatch it.
    aborted = true;
    beast::error_code ignored;
    beast::get_lowest_layer(socket).close(ignored);
    writeWatch.cancel();
    pingWatch.cancel();
    pongWait.cancel();
  }

  // Closes the connection when `timer` expires before unwatch: a peer that stops
  // reading must not hold a writer forever.
  void watch(asio::steady_timer& timer, std::chrono::milliseconds timeout) {
    if (timeout.count() <= 0) return;
    timer.expires_after(timeout);
    // The weak pointer keeps a pending wait from prolonging the connection's life. The timer is a
    // member of Impl, so it may be touched only after lock() has succeeded.
    timer.async_wait([weak = weak_from_this(), &timer](beast::error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      // A wait that completed just before the timer was re-armed is stale.
      if (!self || timer.expiry() > asio::steady_timer::clock_type::now()) return;
      self->closeNow();
    });
  }

  Error failure(std::string_view what, beast::error_code ec) const {
    if (aborted) return Error(ErrWebSocketClosed);
    return Error(fmt::format("websocket: {}: {}", what, ec.message()));
  }

  ws::stream<TlsStream> socket;
  std::shared_ptr<Connection> connection;
  std::chrono::milliseconds writeTimeout;
  asio::steady_timer writeWatch;
  asio::steady_timer pingWatch;
  asio::steady_timer pongWait;
  // Counts the pongs received; ping() compares it with an earlier value instead of matching
  // payloads.
  uint64_t pongs = 0;
  bool reading = false;
  bool writing = false;
  bool pinging = false;
  // Set by close() and not cleared again, even when the closing handshake fails.
  bool closing = false;
  bool aborted = false;
  // Filled in by read() when it ends with the peer's close frame, so it stays empty if nobody
  // reads.
  std::optional<CloseStatus> peerClose;
};

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() {
  // The last holder is gone: nothing can use the connection any more.
  asio::dispatch(impl_->socket.get_executor(), [impl = impl_] { impl->closeNow(); });
}

asio::any_io_executor WebSocket::executor() const { return impl_->socket.get_executor(); }

const Connection& WebSocket::connection() const { return *impl_->connection; }

asio::awaitable<Result<Message>> WebSocket::read() {
  // This copy keeps Impl alive while the coroutine is suspended, even if the WebSocket is
  // destroyed meanwhile. It is declared before the guard, so the guard clears its flag while Impl
  // still exists.
  std::shared_ptr<Impl> impl = impl_;
  // The strand test comes first because the flags below have no lock and may be read only there.
  if (!impl->onStrand()) co_return fail("websocket: read called outside the connection's executor");
  if (impl->reading) co_return fail("websocket: read already in progress");
  if (impl->aborted) co_return fail(ErrWebSocketClosed);
  FlagGuard busy(impl->reading);
  Message message;
  // Beast appends the payload straight into message.data, fragments included, so no second copy is
  // made.
  auto buffer = asio::dynamic_buffer(message.data);
  auto [ec, n] = co_await impl->socket.async_read(buffer, useTuple);
  if (ec == ws::error::closed) {
    const ws::close_reason& reason = impl->socket.reason();
    impl->peerClose = CloseStatus{static_cast<uint16_t>(reason.code),
                                  std::string(reason.reason.data(), reason.reason.size())};
    co_return fail(ErrWebSocketClosed);
  }
  if (ec == ws::error::message_too_big) co_return fail("websocket: message too big");
  if (ec) co_return std::unexpected(impl->failure("read", ec));
  // got_text() describes the latest message, so it is asked before another read can start.
  message.kind = impl->socket.got_text() ? MessageKind::text : MessageKind::binary;
  co_return message;
}

asio::awaitable<Result<void>> WebSocket::write(std::string_view data, MessageKind kind) {
  std::shared_ptr<Impl> impl = impl_;
  if (!impl->onStrand()) co_return fail("websocket: write called outside the connection's executor");
  if (impl->writing) co_return fail("websocket: write already in progress");
  if (impl->aborted || impl->closing) co_return fail(ErrWebSocketClosed);
  FlagGuard busy(impl->writing);
  // The text setting sticks to the stream, so it is set again for each message.
  impl->socket.text(kind == MessageKind::text);
  impl->watch(impl->writeWatch, impl->writeTimeout);
  auto [ec, n] = co_await impl->socket.async_write(asio::buffer(data), useTuple);
  impl->writeWatch.cancel();
  if (ec) co_return std::unexpected(impl->failure("write", ec));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> WebSocket::ping(std::chrono::milliseconds pongTimeout) {
  std::shared_ptr<Impl> impl = impl_;
  if (!impl->onStrand()) co_return fail("websocket: ping called outside the connection's executor");
  if (impl->pinging) co_return fail("websocket: ping already in progress");
  if (impl->aborted || impl->closing) co_return fail(ErrWebSocketClosed);
  FlagGuard busy(impl->pinging);
  // Taken before the ping is sent, because the pong can arrive before async_ping resumes this
  // coroutine. If the count was 4 and is 5 by then, the wait below is skipped.
  const uint64_t before = impl->pongs;
  impl->watch(impl->pingWatch, impl->writeTimeout);
  auto [ec] = co_await impl->socket.async_ping({}, useTuple);
  impl->pingWatch.cancel();
  if (ec) co_return std::unexpected(impl->failure("ping", ec));
  if (impl->pongs == before) {
    // The reading task cancels this wait when the pong arrives.
    impl->pongWait.expires_after(pongTimeout);
    // The wait's result is ignored: expiry, a pong and closeNow() all end it, and the checks below
    // tell them apart.
    co_await impl->pongWait.async_wait(useTuple);
  }
  if (impl->pongs != before) co_return Result<void>{};
  if (impl->aborted) co_return fail(ErrWebSocketClosed);
  co_return fail("websocket: no pong within {} ms", pongTimeout.count());
}

asio::awaitable<Result<void>> WebSocket::close(uint16_t code, std::string_view reason) {
  std::shared_ptr<Impl> impl = impl_;
  if (!impl->onStrand()) co_return fail("websocket: close called outside the connection's executor");
  if (impl->aborted || impl->closing) co_return fail(ErrWebSocketClosed);
  // Set before the coroutine suspends, so that writes and pings begun during the handshake are
  // refused.
  impl->closing = true;
  // The cut has to come first, since assigning more than the capacity to the fixed-size reason
  // would throw.
  std::string_view text = cutUtf8(reason, ws::reason_string::static_capacity);
  ws::close_reason frame(code);
  frame.reason.assign(text.data(), text.size());
  auto [ec] = co_await impl->socket.async_close(frame, useTuple);
  if (ec) co_return std::unexpected(impl->failure("close", ec));
  co_return Result<void>{};
}

void WebSocket::abort() {
  asio::dispatch(impl_->socket.get_executor(), [impl = impl_] { impl->closeNow(); });
}

void WebSocket::setReadLimit(uint64_t bytes) { impl_->socket.read_message_max(bytes); }

void WebSocket::setWriteTimeout(std::chrono::milliseconds timeout) {
  impl_->writeTimeout = timeout;
}

std::optional<CloseStatus> WebSocket::peerClose() const { return impl_->peerClose; }

asio::awaitable<Result<std::shared_ptr<WebSocket>>> detail::acceptWebSocket(
    std::unique_ptr<TlsStream> stream, const RequestHeader& request,
    std::shared_ptr<Connection> connection, WebSocketOptions options,
    std::function<void(const std::shared_ptr<WebSocket>&)> created) {
  auto impl = std::make_shared<WebSocket::Impl>(std::move(stream), std::move(connection), options);
  auto socket = std::make_shared<WebSocket>(impl);
  // The callback gets the socket before the handshake starts, so its holder can abort a handshake
  // in progress. It is called even if the upgrade then fails.
  if (created) created(socket);
  // The request was already read by the caller, so Beast is given a copy of its header; the copy
  // lives in the coroutine frame until the accept ends.
  boost::beast::http::request<boost::beast::http::empty_body> upgrade(request);
  auto [ec] = co_await impl->socket.async_accept(upgrade, useTuple);
  if (ec) co_return std::unexpected(impl->failure("upgrade", ec));
  co_return socket;
}

}  // namespace vorlane::httpd
