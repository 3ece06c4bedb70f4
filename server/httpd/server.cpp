// The HTTP/1.1 side of the server on Boost.Beast over the TLS stream: TLS settings,
// accepting, one coroutine per connection with its time-outs, request parsing,
// streaming request bodies, response writing and graceful shutdown.
#include "httpd/server.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <openssl/ssl.h>

#include "httpd/beast_detail.hpp"
#include "httpd/detail.hpp"
#include "httpd/http2.hpp"

namespace vorlane::httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using detail::Strand;
using detail::TlsStream;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
// A body the handler left unread is discarded up to this size so that the
// connection can be kept; beyond it the connection is closed.
constexpr uint64_t maxDiscardBytes = 256 * 1024;
// After a response that ends the connection while the client may still be
// sending, keep reading (and dropping) that long so that closing with unread data
// does not reset the connection before the client has read the response.
constexpr auto lingerTime = std::chrono::milliseconds(500);

std::string formatDuration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

bool isTemporaryAcceptError(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::interrupted ||
         ec == asio::error::try_again || ec.value() == ENFILE;
}

class Conn;

}  // namespace

// ---- Server state shared by the server object and every connection task

struct Listener {
  explicit Listener(tcp::acceptor a) : acceptor(std::move(a)), backoff(acceptor.get_executor()) {}
  tcp::acceptor acceptor;
  asio::steady_timer backoff;
  bool closed = false;
};

struct Server::State : std::enable_shared_from_this<Server::State> {
  asio::any_io_executor executor;
  Options opts;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls{nullptr, SSL_CTX_free};

  mutable std::mutex mu;
  bool stopping = false;  // Shutdown or Close began: nothing new is served
  uint64_t lastId = 0;
  std::unordered_map<uint64_t, std::weak_ptr<Conn>> conns;
  std::vector<std::shared_ptr<Listener>> listeners;
  // Shutdown calls waiting for the last connection to end.
  std::vector<std::shared_ptr<asio::steady_timer>> drainWaiters;

  void logError(std::string_view line) const {
    if (opts.errorLog) {
      opts.errorLog(line);
    } else {
      fmt::print(stderr, "{}\n", line);
    }
  }

  bool isStopping() const {
    std::lock_guard lock(mu);
    return stopping;
  }

  void closeListeners() {
    std::vector<std::shared_ptr<Listener>> ls;
    {
      std::lock_guard lock(mu);
      ls.swap(listeners);
    }
    for (auto& l : ls) {
      asio::dispatch(l->acceptor.get_executor(), [l] {
        l->closed = true;
        beast::error_code ignored;
        l->acceptor.close(ignored);
        l->backoff.cancel();
      });
    }
  }

  void removeConn(uint64_t id) {
    std::vector<std::shared_ptr<asio::steady_timer>> waiters;
    {
      std::lock_guard lock(mu);
      conns.erase(id);
      if (conns.empty()) waiters.swap(drainWaiters);
    }
    for (auto& t : waiters) {
      asio::post(t->get_executor(), [t] { t->cancel(); });
    }
  }

  void startConn(tcp::socket socket, std::string alreadyRead, std::shared_ptr<void> hold);
};

namespace {

// One connection: TLS handshake, then requests until the connection is not kept
// alive, a time-out passes, the peer leaves or the handler upgrades it.
class Conn final : public detail::Exchange, public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<Server::State> state, tcp::socket socket, std::string alreadyRead,
       uint64_t id, std::shared_ptr<void> hold)
      : state_(std::move(state)),
        timer_(socket.get_executor()),
        hold_(std::move(hold)),
        alreadyRead_(std::move(alreadyRead)) {
    beast::error_code ec;
    tcp::endpoint remote = socket.remote_endpoint(ec);
    tcp::endpoint local = socket.local_endpoint(ec);
    info_ = std::make_shared<Connection>(id, remote.address().to_string(), remote.port(),
                                         local.port());
    stream_ = std::make_unique<TlsStream>(std::move(socket), state_->tls.get());
    SSL* ssl = stream_->native_handle();
    SSL_set_ex_data(ssl, detail::connectionIndex(), info_.get());
    detail::ConnectionAccess::attach(*info_, ssl);
  }

  asio::awaitable<void> run() {
    auto self = shared_from_this();
    hook(ConnectionEvent::opened);
    try {
      co_await serve();
    } catch (const std::exception& e) {
      state_->logError(fmt::format("connection error from {}: {}", info_->remoteEndpoint(), e.what()));
    }
    disarm();
    closeSocket();
    hook(ConnectionEvent::closed);
    hold_.reset();
    state_->removeConn(info_->id());
  }

  // On the strand: called when graceful shutdown begins.
  void onShutdown() {
    if (phase_ == Phase::handshake || phase_ == Phase::idle) closeSocket();
    if (phase_ == Phase::http2 && h2_) h2_->shutdown();
  }

  // On the strand: close at once.
  void abort() { closeSocket(); }

  asio::any_io_executor get_executor() { return timer_.get_executor(); }

  // ---- detail::Exchange, for the Request being handled

  asio::awaitable<Result<size_t>> readBody(std::span<char> buffer) override {
    if (!stream_ || !parser_) co_return fail("httpd: connection closed");
    if (parser_->is_done()) co_return 0;
    if (bodyFailure_) co_return std::unexpected(*bodyFailure_);
    if (timedOut_ || Clock::now() >= readDeadline_) {
      timedOut_ = true;
      co_return fail("httpd: read body: i/o timeout");
    }
    if (expectContinue_ && !continueSent_) {
      continueSent_ = true;
      static constexpr std::string_view goOn = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(goOn), useTuple);
      if (ec) co_return bodyFailed(fmt::format("httpd: write 100-continue: {}", errorText(ec)), true);
    }
    for (;;) {
      auto& body = parser_->get().body();
      body.data = buffer.data();
      body.size = buffer.size();
      body.more = true;
      auto [ec, n] = co_await http::async_read_some(*stream_, buffer_, *parser_, useTuple);
      size_t got = buffer.size() - body.size;
      body.data = nullptr;
      body.size = 0;
      if (ec && ec != http::error::need_buffer) {
        co_return bodyFailed(fmt::format("httpd: read body: {}", errorText(ec)), endedByClient(ec));
      }
      if (got > 0 || parser_->is_done()) co_return got;
    }
  }

  void setReadTimeout(std::chrono::milliseconds timeout) override {
    readDeadline_ = Clock::now() + timeout;
    if (phase_ == Phase::active) arm(readDeadline_, Expiry::stopReading);
  }

  void setWriteTimeout(std::chrono::milliseconds timeout) override { writeTimeout_ = timeout; }

  bool isWebSocketUpgrade() const override {
    return parser_ && boost::beast::websocket::is_upgrade(parser_->get());
  }

  asio::awaitable<Result<std::shared_ptr<WebSocket>>> acceptWebSocket(
      const WebSocketOptions& options) override {
    if (!stream_ || !parser_) co_return fail("websocket: connection already handed over");
    if (buffer_.size() > 0) {
      // A client may send frames only after the upgrade answer.
      co_await refuse(400, "400 Bad Request");
      phase_ = Phase::upgraded;
      co_return fail("websocket: data after the upgrade request");
    }
    disarm();  // the WebSocket keeps its own time-outs
    phase_ = Phase::upgraded;
    auto self = shared_from_this();
    std::function<void(const std::shared_ptr<WebSocket>&)> remember =
        [self](const std::shared_ptr<WebSocket>& ws) { self->ws_ = ws; };
    auto result = co_await detail::acceptWebSocket(std::move(stream_), parser_->get(), info_,
                                                   options, std::move(remember));
    // The handler serves the WebSocket from inside this connection's task for
    // as long as the session lasts: the HTTP read buffer and the request's
    // parser are of no further use and go now.
    buffer_ = beast::flat_buffer();
    parser_.reset();
    if (result) hook(ConnectionEvent::upgraded);
    co_return result;
  }

 private:
  // upgraded: the connection left HTTP/1.1 (handed to a WebSocket, or refused);
  // http2: it speaks HTTP/2, which runs its own requests.
  enum class Phase { handshake, idle, active, upgraded, http2 };

  // A failed body read ends the request's body for good. The socket may be past
  // its end, and asio does not retry a read at once on a socket whose last read
  // found the end: it waits for a readiness event that never comes, so a read
  // after that would block until the read deadline while the peer is long gone.
  // Later reads, the discarding of the rest of the body included, get the same
  // failure at once.
  std::unexpected<Error> bodyFailed(std::string text, bool clientGone) {
    bodyFailure_.emplace(std::move(text));
    clientGone_ = clientGone;
    return std::unexpected(*bodyFailure_);
  }

  // The client ended its side of the connection (closed, reset or cut the TLS
  // stream): nothing more will come from it.
  static bool endedByClient(const beast::error_code& ec) {
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
           ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
           ec == http::error::partial_message || ec == http::error::end_of_stream;
  }

  std::string errorText(const beast::error_code& ec) const {
    return timedOut_ ? std::string("i/o timeout") : ec.message();
  }

  void hook(ConnectionEvent event) {
    if (state_->opts.connectionHook) state_->opts.connectionHook(*info_, event);
  }

  void closeSocket() {
    if (stream_) {
      beast::error_code ignored;
      stream_->lowest_layer().close(ignored);
    }
    if (auto ws = ws_.lock()) ws->abort();
  }

  // What happens when a deadline passes: the connection is closed, or, while a
  // handler reads the request body, only reading stops, so that the handler can
  // still answer before the connection closes.
  enum class Expiry { close, stopReading };

  void arm(Clock::time_point deadline, Expiry expiry = Expiry::close) {
    expiry_ = expiry;
    timer_.expires_at(deadline);
    timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      // A wait that completed just before the timer was re-armed is stale.
      if (!self || self->timer_.expiry() > Clock::now()) return;
      self->timedOut_ = true;
      if (self->expiry_ == Expiry::stopReading && self->stream_) {
        beast::error_code ignored;
        self->stream_->lowest_layer().cancel(ignored);
      } else {
        self->closeSocket();
      }
    });
  }
  void disarm() { timer_.expires_at(Clock::time_point::max()); }

  Clock::time_point after(std::chrono::milliseconds d) const {
    return d.count() > 0 ? Clock::now() + d : Clock::time_point::max();
  }

  asio::awaitable<void> serve() {
    const Options& opts = state_->opts;
    phase_ = Phase::handshake;
    if (state_->isStopping()) co_return;
    auto handshakeLimit = opts.headerReadTimeout;
    if (opts.readTimeout.count() > 0) handshakeLimit = std::min(handshakeLimit, opts.readTimeout);
    arm(after(handshakeLimit));
    beast::error_code ec;
    if (alreadyRead_.empty()) {
      std::tie(ec) = co_await stream_->async_handshake(asio::ssl::stream_base::server, useTuple);
    } else {
      std::tie(ec, std::ignore) = co_await stream_->async_handshake(
          asio::ssl::stream_base::server, asio::buffer(alreadyRead_), useTuple);
    }
    if (ec) {
      if (!state_->isStopping()) {
        state_->logError(fmt::format("tls handshake error from {}: {}", info_->remoteEndpoint(),
                                     errorText(ec)));
      }
      co_return;
    }
    alreadyRead_.clear();
    const Protocol protocol = negotiated();
    if (protocol == Protocol::other) co_return;
    if (protocol == Protocol::http2) {
      phase_ = Phase::http2;
      disarm();  // HTTP/2 keeps its own time-outs
      h2_ = std::make_shared<detail::Http2Connection>(
          *stream_, info_, opts, [state = state_](std::string_view line) { state->logError(line); });
      if (state_->isStopping()) h2_->shutdown();
      const bool orderly = co_await h2_->run();
      if (orderly) co_await closeGracefully(true);
      co_return;
    }

    bool first = true;
    for (;;) {
      Clock::time_point start = Clock::now();
      if (buffer_.size() == 0) {
        // Wait for the next request. The first one must come within the header time-out.
        phase_ = Phase::idle;
        if (state_->isStopping()) co_return;
        arm(after(first ? opts.headerReadTimeout : opts.idleTimeout));
        auto [rec, n] = co_await stream_->async_read_some(buffer_.prepare(4096), useTuple);
        if (rec) co_return;  // gone or idle too long: nothing to tell anyone
        buffer_.commit(n);
        if (!first) start = Clock::now();
      }
      first = false;
      phase_ = Phase::active;
      readDeadline_ = after(opts.readTimeout);
      arm(std::min(start + opts.headerReadTimeout, readDeadline_));
      parser_.emplace();
      bodyFailure_.reset();
      clientGone_ = false;
      parser_->header_limit(static_cast<std::uint32_t>(opts.maxHeaderBytes));
      parser_->body_limit(boost::none);
      auto [hec, hn] = co_await http::async_read_header(*stream_, buffer_, *parser_, useTuple);
      if (hec) {
        if (hec == http::error::header_limit) {
          co_await refuse(431, "431 Request Header Fields Too Large");
        } else if (hec.category() == http::make_error_code(http::error::bad_method).category() &&
                   hec != http::error::end_of_stream && hec != http::error::partial_message) {
          co_await refuse(400, "400 Bad Request");
        }
        co_return;
      }
      arm(readDeadline_, Expiry::stopReading);
      // (g++ 12 miscompiles co_await inside an if or while condition: the result
      // is always taken into a variable first.)
      bool keepAlive = co_await handleRequest();
      if (!keepAlive) co_return;
    }
  }

  // The protocol the handshake settled on. A client without ALPN speaks
  // HTTP/1.1; a handshake that settled on another protocol (an ACME challenge)
  // has done its job.
  enum class Protocol { http1, http2, other };
  Protocol negotiated() {
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(stream_->native_handle(), &proto, &len);
    const std::string_view name(reinterpret_cast<const char*>(proto), len);
    if (len == 0 || name == "http/1.1") return Protocol::http1;
    return name == "h2" ? Protocol::http2 : Protocol::other;
  }

  // Runs the handler and writes its response; true when the connection is kept.
  asio::awaitable<bool> handleRequest() {
    auto& message = parser_->get();
    Headers headers;
    for (const auto& field : message) headers.add(field.name_string(), field.value());
    Request request(std::string(message.method_string()), std::string(message.target()),
                    message.version(), std::move(headers), info_, this);
    expectContinue_ = message.version() >= 11 &&
                      beast::iequals(message[http::field::expect], "100-continue");
    continueSent_ = false;
    writeTimeout_ = state_->opts.writeTimeout;
    bool keepAlive = message.keep_alive();

    Response response;
    try {
      response = co_await state_->opts.handler(request);
    } catch (const std::exception& e) {
      state_->logError(fmt::format("handler error from {}: {}", info_->remoteEndpoint(), e.what()));
      response = Response::error(500, "Internal Server Error");
      keepAlive = false;
    }
    if (phase_ == Phase::upgraded || !stream_) co_return false;  // handed over

    bool bodyDone = parser_->is_done();
    if (!bodyDone && keepAlive) {
      // The rest of an unread body is read and dropped only to keep a small
      // request's connection. A body too large to drop, or a refusal whose body
      // has not fully arrived, is answered at once and the connection closed: the
      // client may wait for the answer before it sends the body it announced (it
      // may never send it without the go-ahead of "100 Continue"), and reading
      // would hold the answer until the read time-out.
      const auto left = parser_->content_length_remaining();
      const bool arrived = left && *left <= buffer_.size();
      const bool worthReading = (!expectContinue_ || continueSent_) && (!left || *left <= maxDiscardBytes) &&
                                (response.status < 400 || arrived);
      if (worthReading) bodyDone = co_await discardBody();
      keepAlive = bodyDone;
    }
    if (state_->isStopping() || timedOut_ || bodyFailure_) keepAlive = false;
    disarm();
    // A client that half-closed may still read the answer; one that is gone
    // makes the write fail.
    bool written = co_await writeResponse(std::move(response), request.method() == "HEAD",
                                          keepAlive);
    // Lingering only helps a client that may still be sending.
    if (written && !keepAlive) co_await closeGracefully(!bodyDone && !clientGone_);
    co_return written && keepAlive;
  }

  asio::awaitable<bool> discardBody() {
    char scratch[8192];
    uint64_t dropped = 0;
    while (dropped <= maxDiscardBytes) {
      auto n = co_await readBody(scratch);
      if (!n) co_return false;
      if (*n == 0) co_return true;
      dropped += *n;
    }
    co_return false;
  }

  asio::awaitable<bool> writeResponse(Response response, bool head, bool keepAlive) {
    const detail::Framing framing = detail::framingOf(response, head);
    http::response<http::string_body> out;
    out.version(parser_->get().version());
    out.result(static_cast<unsigned>(framing.status));
    if (auto text = Response::statusText(framing.status); !text.empty()) out.reason(text);
    for (const auto& [name, value] : response.headers) {
      if (detail::validHeaderName(name)) out.insert(name, detail::cleanHeaderValue(value));
    }
    out.erase(http::field::content_length);
    if (framing.contentLength) out.set(http::field::content_length, *framing.contentLength);
    out.erase(http::field::connection);
    out.erase(http::field::transfer_encoding);
    out.keep_alive(keepAlive);
    const bool fromFile = response.file.has_value();
    const bool sendBody = framing.sendBody;
    if (sendBody && !fromFile) out.body() = std::move(response.body);

    if (writeTimeout_.count() > 0) arm(after(writeTimeout_));
    beast::error_code ec;
    if (!sendBody || !fromFile) {
      std::tie(ec, std::ignore) = co_await http::async_write(*stream_, out, useTuple);
    } else {
      http::response_serializer<http::string_body> serializer(out);
      std::tie(ec, std::ignore) = co_await http::async_write_header(*stream_, serializer, useTuple);
      if (!ec) ec = co_await writeFile(*response.file);
    }
    disarm();
    co_return !ec;
  }

  asio::awaitable<beast::error_code> writeFile(const FileBody& file) {
    std::vector<char> chunk(64 * 1024);
    uint64_t offset = file.offset();
    uint64_t left = file.length();
    while (left > 0) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
      ssize_t got = ::pread(file.fd(), chunk.data(), want, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        // The file shrank or cannot be read: the promised length cannot be kept,
        // so the connection must end.
        co_return asio::error::make_error_code(asio::error::eof);
      }
      auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(chunk.data(), got), useTuple);
      if (ec) co_return ec;
      offset += static_cast<uint64_t>(got);
      left -= static_cast<uint64_t>(got);
    }
    co_return beast::error_code{};
  }

  // The server's own refusal of a request it could not read, ending the connection.
  asio::awaitable<void> refuse(int status, std::string_view message) {
    disarm();
    bool written = co_await writeResponse(Response::error(status, message), false, false);
    if (written) co_await closeGracefully(true);
  }

  // Sends the TLS close alert without waiting for the peer's, half-closes the TCP
  // connection and, when the client may still be sending, lingers so that
  // closing does not reset the connection before it read the response.
  asio::awaitable<void> closeGracefully(bool linger) {
    arm(after(lingerTime));
    SSL_set_shutdown(stream_->native_handle(), SSL_RECEIVED_SHUTDOWN);
    auto [ec] = co_await stream_->async_shutdown(useTuple);
    beast::error_code ignored;
    stream_->lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
    if (!ec && linger) {
      char scratch[4096];
      for (;;) {
        auto [rec, n] = co_await stream_->next_layer().async_read_some(asio::buffer(scratch), useTuple);
        if (rec) break;
      }
    }
    disarm();
  }

  std::shared_ptr<Server::State> state_;
  asio::steady_timer timer_;
  std::unique_ptr<TlsStream> stream_;  // null once handed to the WebSocket
  std::weak_ptr<WebSocket> ws_;
  std::shared_ptr<detail::Http2Connection> h2_;
  std::shared_ptr<Connection> info_;
  std::shared_ptr<void> hold_;  // the owner's, released when the connection is done
  std::string alreadyRead_;
  beast::flat_buffer buffer_;
  Phase phase_ = Phase::handshake;
  bool timedOut_ = false;
  Expiry expiry_ = Expiry::close;

  // The request being handled.
  std::optional<http::request_parser<http::buffer_body>> parser_;
  Clock::time_point readDeadline_ = Clock::time_point::max();
  std::chrono::milliseconds writeTimeout_{0};
  bool expectContinue_ = false;
  bool continueSent_ = false;
  std::optional<Error> bodyFailure_;  // why reading the body failed
  bool clientGone_ = false;           // the client ended its side while the body was read
};

}  // namespace

void Server::State::startConn(tcp::socket socket, std::string alreadyRead, std::shared_ptr<void> hold) {
  // The connection's socket, timers and tasks all run on one strand.
  Strand strand = asio::make_strand(executor);
  beast::error_code ec;
  auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return;  // already gone
  tcp::socket own(strand, protocol, socket.release(ec));
  if (ec) return;
  // Signalling messages are small request/reply pairs; Nagle's algorithm would
  // hold each reply back until the previous segment is acknowledged.
  own.set_option(tcp::no_delay(true), ec);
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(mu);
    if (stopping) return;  // `own` closes the socket
    conn = std::make_shared<Conn>(shared_from_this(), std::move(own), std::move(alreadyRead),
                                  ++lastId, std::move(hold));
    conns.emplace(lastId, conn);
  }
  asio::co_spawn(strand, [conn]() { return conn->run(); }, asio::detached);
}

// ---- Server

Result<std::unique_ptr<Server>> Server::New(asio::any_io_executor executor, Options options) {
  if (!options.handler) return fail("httpd: a handler is required");
  if (options.tls == nullptr) return fail("httpd: a TLS context is required");

  SSL_CTX* ctx = options.tls;
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    return fail("httpd: cannot set the lowest TLS version");
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_up_ref(ctx);

  auto state = std::make_shared<State>();
  state->executor = std::move(executor);
  state->tls.reset(ctx);  // takes the reference
  state->opts = std::move(options);
  state->opts.tls = nullptr;  // owned through `tls`
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

Server::Server(std::shared_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() { Close(); }

asio::awaitable<Result<void>> Server::Serve(tcp::acceptor acceptor) {
  std::shared_ptr<State> state = state_;
  // The acceptor gets a strand of its own so that Close can reach it from any thread.
  Strand strand = asio::make_strand(state->executor);
  beast::error_code ec;
  auto protocol = acceptor.local_endpoint(ec).protocol();
  if (ec) co_return fail("httpd: listener: {}", ec.message());
  auto listener = std::make_shared<Listener>(tcp::acceptor(strand, protocol, acceptor.release(ec)));
  if (ec) co_return fail("httpd: listener: {}", ec.message());
  {
    std::lock_guard lock(state->mu);
    if (state->stopping) co_return fail(ErrServerClosed);
    state->listeners.push_back(listener);
  }
  co_await asio::dispatch(asio::bind_executor(strand, asio::use_awaitable));

  std::chrono::milliseconds pause{0};
  for (;;) {
    auto [aec, socket] = co_await listener->acceptor.async_accept(
        asio::bind_executor(strand, useTuple));
    if (listener->closed || state->isStopping()) co_return fail(ErrServerClosed);
    if (!aec) {
      pause = std::chrono::milliseconds(0);
      state->startConn(std::move(socket), {}, nullptr);
      continue;
    }
    if (!isTemporaryAcceptError(aec)) co_return fail("httpd: accept: {}", aec.message());
    pause = std::clamp(pause * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
    state->logError(fmt::format("accept error: {}; retrying in {}", aec.message(),
                                formatDuration(pause)));
    listener->backoff.expires_after(pause);
    co_await listener->backoff.async_wait(asio::bind_executor(strand, useTuple));
    if (listener->closed) co_return fail(ErrServerClosed);
  }
}

void Server::ServeConnection(tcp::socket socket, std::string alreadyRead, std::shared_ptr<void> hold) {
  state_->startConn(std::move(socket), std::move(alreadyRead), std::move(hold));
}

asio::awaitable<Result<void>> Server::Shutdown(std::chrono::milliseconds timeout) {
  std::shared_ptr<State> state = state_;
  // The wait runs on a strand of its own, so that the wake-up from the last
  // connection cannot slip in between registering the waiter and waiting.
  Strand strand = asio::make_strand(state->executor);
  auto waiter = std::make_shared<asio::steady_timer>(strand);
  waiter->expires_after(timeout);
  co_await asio::dispatch(asio::bind_executor(strand, asio::use_awaitable));
  std::vector<std::shared_ptr<Conn>> conns;
  bool open = false;
  {
    std::lock_guard lock(state->mu);
    state->stopping = true;
    for (auto& [id, weak] : state->conns) {
      if (auto c = weak.lock()) conns.push_back(std::move(c));
    }
    open = !state->conns.empty();
    if (open) state->drainWaiters.push_back(waiter);
  }
  state->closeListeners();
  for (auto& c : conns) {
    asio::dispatch(c->get_executor(), [c] { c->onShutdown(); });
  }
  conns.clear();
  if (!open) co_return Result<void>{};
  // Cancelled when the last connection ends; expires at the deadline.
  co_await waiter->async_wait(asio::bind_executor(strand, useTuple));
  std::lock_guard lock(state->mu);
  std::erase(state->drainWaiters, waiter);
  if (state->conns.empty()) co_return Result<void>{};
  co_return fail("httpd: shutdown timed out; connections still open: {}", state->conns.size());
}

void Server::Close() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    for (auto& [id, weak] : state_->conns) {
      if (auto c = weak.lock()) conns.push_back(std::move(c));
    }
  }
  state_->closeListeners();
  for (auto& c : conns) {
    asio::dispatch(c->get_executor(), [c] { c->abort(); });
  }
}

std::size_t Server::ActiveConnections() const {
  std::lock_guard lock(state_->mu);
  return state_->conns.size();
}

}  // namespace vorlane::httpd
