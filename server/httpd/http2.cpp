// HTTP/2 on libnghttp2: the library frames, decodes headers and keeps the
// protocol state; this file moves bytes between it and the TLS stream (one
// reading and one writing coroutine), turns streams into Requests for the
// handler, feeds responses back as DATA, and keeps the time-outs and limits.
#include "httpd/http2.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include "httpd/detail.hpp"

namespace vorlane::httpd::detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// Request body bytes a client may send ahead of the handler reading them, per
// stream and over the whole connection.
constexpr int32_t kStreamWindow = 256 * 1024;
constexpr int32_t kConnectionWindow = 1024 * 1024;
// CONTINUATION frames allowed after one HEADERS frame (each at most 16 KiB):
// enough for the largest header list we accept.
constexpr size_t kMaxContinuations = 8;
// Stream resets a client may send: a burst, then a few per second.
constexpr uint64_t kResetBurst = 200;
constexpr uint64_t kResetsPerSecond = 33;
// SETTINGS and PING frames a client may send: a burst, then a few per second.
constexpr double kControlBurst = 100;
constexpr double kControlPerSecond = 10;
// Outgoing frames the library may hold unwritten; beyond it reading pauses,
// so a client that sends faster than it reads only slows itself down.
constexpr size_t kMaxQueuedFrames = 1000;
// Request body bytes still taken in and dropped after the response is complete
// (clients may finish sending what they began); beyond it the stream is reset.
constexpr uint64_t kMaxDiscardBytes = 16 * 1024 * 1024;
constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kWriteChunk = 64 * 1024;

std::string lowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Fields of HTTP/1.1 connection management, which HTTP/2 forbids.
bool connectionSpecific(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         name == "transfer-encoding" || name == "upgrade" || name == "te";
}

Clock::time_point after(std::chrono::milliseconds d) {
  return d.count() > 0 ? Clock::now() + d : Clock::time_point::max();
}

class TokenBucket {
 public:
  TokenBucket(double burst, double perSecond) : tokens_(burst), burst_(burst), rate_(perSecond) {}
  bool take() {
    const auto now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    tokens_ = std::min(burst_, tokens_ + elapsed * rate_);
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  double tokens_;
  double burst_;
  double rate_;
  Clock::time_point last_ = Clock::now();
};

}  // namespace

// One request and its response.
struct Http2Stream final : Exchange {
  Http2Stream(Http2Connection::Session& s, int32_t streamId, asio::any_io_executor executor,
         Clock::time_point readUntil)
      : session(s), id(streamId), wake(std::move(executor)), readDeadline(readUntil) {}

  Http2Connection::Session& session;  // outlives the stream: handlers hold both
  const int32_t id;

  // The request as it arrives.
  std::string method, path, authority;
  Headers headers;
  size_t headerBytes = 0;
  bool headersTooLarge = false;
  std::string body;    // received, not yet read by the handler
  size_t bodyRead = 0;  // how much of `body` the handler has taken
  bool bodyEnded = false;  // the client sent its last body byte
  bool closed = false;     // the stream is over (reset, or answered and done)
  bool handlerDone = false;
  uint64_t discarded = 0;  // body bytes dropped after the handler returned
  bool responseSent = false;  // the last frame of the response is written
  bool resetSent = false;
  asio::steady_timer wake;  // a waiting readBody, woken by cancel
  Clock::time_point readDeadline;
  std::optional<Error> bodyFailure;
  bool expectContinue = false;
  bool continueSent = false;

  // The response being sent.
  std::chrono::milliseconds writeTimeout{0};
  Clock::time_point writeDeadline = Clock::time_point::max();
  std::string responseBody;
  std::optional<FileBody> responseFile;
  uint64_t sendOffset = 0;
  uint64_t sendLeft = 0;

  void notify() { wake.cancel(); }

  asio::awaitable<Result<size_t>> readBody(std::span<char> buffer) override;
  void setReadTimeout(std::chrono::milliseconds timeout) override { readDeadline = after(timeout); }
  void setWriteTimeout(std::chrono::milliseconds timeout) override { writeTimeout = timeout; }
  bool isWebSocketUpgrade() const override { return false; }
  asio::awaitable<Result<std::shared_ptr<WebSocket>>> acceptWebSocket(const WebSocketOptions&) override {
    co_return fail("websocket: upgrades need HTTP/1.1");
  }

  // Gives back flow-control window for bytes received and not handed to the handler.
  void dropUnread();
};

struct Http2Connection::Session : std::enable_shared_from_this<Session> {
  Session(TlsStream& s, std::shared_ptr<Connection> i, const Options& o,
          std::function<void(std::string_view)> log)
      : stream(s),
        info(std::move(i)),
        opts(o),
        logError(std::move(log)),
        executor(s.get_executor()),
        writerWake(executor),
        readerWake(executor),
        watchTimer(executor),
        handlersDone(executor) {}

  ~Session() { nghttp2_session_del(ng); }

  TlsStream& stream;
  std::shared_ptr<Connection> info;
  const Options& opts;
  std::function<void(std::string_view)> logError;
  asio::any_io_executor executor;
  nghttp2_session* ng = nullptr;

  asio::steady_timer writerWake;
  asio::steady_timer readerWake;
  asio::steady_timer watchTimer;
  asio::steady_timer handlersDone;

  std::unordered_map<int32_t, std::shared_ptr<Http2Stream>> streams;  // open streams
  std::deque<std::shared_ptr<Http2Stream>> queued;  // complete requests waiting for a handler slot
  size_t running = 0;                          // handlers running, for open or reset streams
  bool dead = false;       // the socket failed, the peer left or the connection was cut
  bool finished = false;   // nothing more is read or written
  bool goingAway = false;  // GOAWAY submitted
  bool closing = false;    // ends once what is queued is written
  bool servedAny = false;
  Clock::time_point idleSince = Clock::now();
  std::optional<Clock::time_point> headerBlockSince;  // a header block is incomplete
  std::optional<Clock::time_point> writeSince;        // a socket write is under way
  TokenBucket control{kControlBurst, kControlPerSecond};

  Result<void> start();
  asio::awaitable<void> readLoop();
  asio::awaitable<void> writeLoop();
  asio::awaitable<void> watchLoop();
  asio::awaitable<void> serveStream(std::shared_ptr<Http2Stream> s);

  void wakeWriter() { writerWake.cancel(); }
  void reset(Http2Stream& s, uint32_t code) {
    if (s.resetSent) return;
    s.resetSent = true;
    nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, s.id, code);
    wakeWriter();
  }
  void rewatch() { watchTimer.cancel(); }
  void shutdown();
  void terminate(uint32_t code, std::string_view why);
  void cut(std::string_view why);
  void markDead();
  void dispatch(const std::shared_ptr<Http2Stream>& s);
  void startHandler(std::shared_ptr<Http2Stream> s);
  void submitResponse(Http2Stream& s, Response response);
  Http2Stream* find(int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
  }

  // nghttp2 callbacks; user data is the Session.
  static int onBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* self);
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t flags, void* self);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int onDataChunk(nghttp2_session*, uint8_t flags, int32_t id, const uint8_t* data, size_t len,
                         void* self);
  static int onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* self);
  static ssize_t readResponse(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                              nghttp2_data_source* source, void* self);
};

// ---- Http2Stream

void Http2Stream::dropUnread() {
  const size_t unread = body.size() - bodyRead;
  body.clear();
  bodyRead = 0;
  if (unread > 0) nghttp2_session_consume(session.ng, id, unread);
}

asio::awaitable<Result<size_t>> Http2Stream::readBody(std::span<char> buffer) {
  for (;;) {
    if (bodyRead < body.size()) {
      const size_t n = std::min(buffer.size(), body.size() - bodyRead);
      std::memcpy(buffer.data(), body.data() + bodyRead, n);
      bodyRead += n;
      if (bodyRead == body.size()) {
        body.clear();
        bodyRead = 0;
      }
      // The client may send as much again.
      nghttp2_session_consume(session.ng, id, n);
      session.wakeWriter();
      co_return n;
    }
    if (bodyEnded) co_return 0;
    if (bodyFailure) co_return std::unexpected(*bodyFailure);
    if (closed || session.dead || session.finished) {
      bodyFailure.emplace("httpd: read body: stream reset");
      continue;
    }
    if (Clock::now() >= readDeadline) {
      bodyFailure.emplace("httpd: read body: i/o timeout");
      continue;
    }
    if (expectContinue && !continueSent) {
      continueSent = true;
      static const nghttp2_nv goOn[] = {{const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(":status")),
                                         const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>("100")), 7, 3,
                                         NGHTTP2_NV_FLAG_NONE}};
      nghttp2_submit_headers(session.ng, NGHTTP2_FLAG_NONE, id, nullptr, goOn, 1, nullptr);
      session.wakeWriter();
    }
    wake.expires_at(readDeadline);
    co_await wake.async_wait(useTuple);
  }
}

// ---- Session: set-up and the three loops

Result<void> Http2Connection::Session::start() {
  nghttp2_session_callbacks* cb = nullptr;
  if (nghttp2_session_callbacks_new(&cb) != 0) return fail("http2: out of memory");
  nghttp2_session_callbacks_set_on_begin_frame_callback(cb, onBeginFrame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onDataChunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, onFrameSend);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, onStreamClose);
  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cb);
    return fail("http2: out of memory");
  }
  // Window updates follow what handlers read, not what arrived.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_no_closed_streams(opt, 1);
  nghttp2_option_set_max_continuations(opt, kMaxContinuations);
  nghttp2_option_set_stream_reset_rate_limit(opt, kResetBurst, kResetsPerSecond);
  // Values with blanks around them are taken as HTTP/1.1 takes them (the blanks
  // dropped) rather than refused.
  nghttp2_option_set_no_rfc9113_leading_and_trailing_ws_validation(opt, 1);
  const int rv = nghttp2_session_server_new2(&ng, cb, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) return fail("http2: {}", nghttp2_strerror(rv));

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(opts.maxHeaderBytes)},
  };
  if (nghttp2_submit_settings(ng, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0 ||
      nghttp2_session_set_local_window_size(ng, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) != 0) {
    return fail("http2: cannot submit settings");
  }
  return {};
}

asio::awaitable<void> Http2Connection::Session::readLoop() {
  std::array<uint8_t, kReadChunk> buf;
  while (!dead && !finished && nghttp2_session_want_read(ng) != 0) {
    if (nghttp2_session_get_outbound_queue_size(ng) > kMaxQueuedFrames) {
      readerWake.expires_at(Clock::time_point::max());
      co_await readerWake.async_wait(useTuple);
      continue;
    }
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), useTuple);
    if (ec) {
      if (!finished) markDead();
      break;
    }
    const ssize_t rv = nghttp2_session_mem_recv(ng, buf.data(), n);
    if (rv < 0) {
      if (rv == NGHTTP2_ERR_BAD_CLIENT_MAGIC) {
        cut("not an HTTP/2 client preface");
      } else {
        terminate(rv == NGHTTP2_ERR_FLOODED ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR,
                  nghttp2_strerror(static_cast<int>(rv)));
      }
      break;
    }
    wakeWriter();
  }
}

asio::awaitable<void> Http2Connection::Session::writeLoop() {
  std::string out;
  for (;;) {
    out.clear();
    while (!dead && out.size() < kWriteChunk) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(ng, &data);
      if (n < 0) {
        cut(nghttp2_strerror(static_cast<int>(n)));
        break;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (dead) break;
    if (!out.empty()) {
      writeSince = Clock::now();
      rewatch();
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out), useTuple);
      writeSince.reset();
      if (ec) markDead();
      readerWake.cancel();
      continue;
    }
    if (closing || (nghttp2_session_want_read(ng) == 0 && nghttp2_session_want_write(ng) == 0)) break;
    writerWake.expires_at(Clock::time_point::max());
    co_await writerWake.async_wait(useTuple);
  }
  finished = true;
  boost::system::error_code ignored;
  stream.next_layer().cancel(ignored);  // ends a read under way
  readerWake.cancel();
  watchTimer.cancel();
  for (auto& [id, s] : streams) s->notify();
}

asio::awaitable<void> Http2Connection::Session::watchLoop() {
  while (!finished) {
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    const auto due = [&](Clock::time_point at) {
      if (at <= now) return true;
      next = std::min(next, at);
      return false;
    };
    // No request in progress: the first must come within the header time-out,
    // later ones within the idle time-out.
    if (streams.empty() && running == 0 && !goingAway) {
      const auto limit = servedAny ? opts.idleTimeout : opts.headerReadTimeout;
      if (limit.count() > 0 && due(idleSince + limit)) shutdown();
    }
    if (headerBlockSince && opts.headerReadTimeout.count() > 0 &&
        due(*headerBlockSince + opts.headerReadTimeout)) {
      cut("header block: i/o timeout");
    }
    // A client that reads nothing is let go after the idle time-out.
    if (writeSince && opts.idleTimeout.count() > 0 && due(*writeSince + opts.idleTimeout)) {
      cut("write: i/o timeout");
    }
    for (auto& [id, s] : streams) {
      if (s->writeDeadline != Clock::time_point::max() && due(s->writeDeadline)) {
        s->writeDeadline = Clock::time_point::max();
        reset(*s, NGHTTP2_CANCEL);
      }
      // The rest of a request body that no handler reads must still come in time.
      if (s->responseSent && !s->bodyEnded && s->readDeadline != Clock::time_point::max() &&
          due(s->readDeadline)) {
        s->readDeadline = Clock::time_point::max();
        reset(*s, NGHTTP2_CANCEL);
      }
    }
    if (finished || dead) break;
    watchTimer.expires_at(next);
    co_await watchTimer.async_wait(useTuple);
  }
}

// ---- Session: ending

void Http2Connection::Session::shutdown() {
  if (goingAway || finished || !ng) return;
  goingAway = true;
  nghttp2_submit_goaway(ng, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(ng), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  wakeWriter();
}

// Ends the connection with a GOAWAY carrying `code`, once it is written.
void Http2Connection::Session::terminate(uint32_t code, std::string_view why) {
  logError(fmt::format("http2 error from {}: {}", info->remoteEndpoint(), why));
  goingAway = true;
  closing = true;
  // Fails when the library already ended the session; its GOAWAY is queued then.
  (void)nghttp2_session_terminate_session(ng, code);
  wakeWriter();
}

// Ends the connection at once.
void Http2Connection::Session::cut(std::string_view why) {
  logError(fmt::format("http2 error from {}: {}", info->remoteEndpoint(), why));
  markDead();
}

// The connection is unusable (the peer left, the socket failed, or it was cut):
// everything waiting on it ends.
void Http2Connection::Session::markDead() {
  if (dead) return;
  dead = true;
  boost::system::error_code ignored;
  stream.next_layer().close(ignored);
  wakeWriter();
  readerWake.cancel();
  rewatch();
  for (auto& [id, s] : streams) s->notify();
}

// ---- Session: requests and responses

void Http2Connection::Session::dispatch(const std::shared_ptr<Http2Stream>& s) {
  servedAny = true;
  if (running < kMaxConcurrentStreams) {
    startHandler(s);
    return;
  }
  queued.push_back(s);
  if (queued.size() > kMaxConcurrentStreams) {
    queued.clear();
    terminate(NGHTTP2_ENHANCE_YOUR_CALM, "too many requests in progress");
  }
}

void Http2Connection::Session::startHandler(std::shared_ptr<Http2Stream> s) {
  ++running;
  asio::co_spawn(executor, serveStream(std::move(s)), asio::detached);
}

asio::awaitable<void> Http2Connection::Session::serveStream(std::shared_ptr<Http2Stream> s) {
  auto self = shared_from_this();
  // A stream reset before its handler began costs nothing more.
  std::optional<Response> response;
  if (s->headersTooLarge) {
    response = Response::error(431, "431 Request Header Fields Too Large");
  } else if (!s->closed && !dead) {
    if (!s->authority.empty() && !s->headers.has("Host")) s->headers.add("Host", s->authority);
    s->expectContinue = lowerCase(s->headers.get("Expect")) == "100-continue";
    Request request(s->method, s->path, 20, std::move(s->headers), info, s.get());
    try {
      response = co_await opts.handler(request);
    } catch (const std::exception& e) {
      logError(fmt::format("handler error from {}: {}", info->remoteEndpoint(), e.what()));
      response = Response::error(500, "Internal Server Error");
    }
  }
  s->handlerDone = true;
  s->dropUnread();
  if (response && !s->closed && !dead && !finished) submitResponse(*s, std::move(*response));
  --running;
  while (running < kMaxConcurrentStreams && !queued.empty()) {
    auto next = std::move(queued.front());
    queued.pop_front();
    if (!next->closed) startHandler(std::move(next));
  }
  wakeWriter();
  rewatch();
  if (running == 0) handlersDone.cancel();
}

void Http2Connection::Session::submitResponse(Http2Stream& s, Response response) {
  const Framing framing = framingOf(response, s.method == "HEAD");
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", std::to_string(framing.status));
  for (const auto& [name, value] : response.headers) {
    std::string lower = lowerCase(name);
    if (!validHeaderName(name) || connectionSpecific(lower) || lower == "content-length") continue;
    fields.emplace_back(std::move(lower), cleanHeaderValue(value));
  }
  if (framing.contentLength) fields.emplace_back("content-length", *framing.contentLength);
  std::vector<nghttp2_nv> nv;
  nv.reserve(fields.size());
  for (auto& [name, value] : fields) {
    nv.push_back({reinterpret_cast<uint8_t*>(name.data()), reinterpret_cast<uint8_t*>(value.data()), name.size(),
                  value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  if (framing.sendBody) {
    if (response.file) {
      s.sendOffset = response.file->offset();
      s.sendLeft = response.file->length();
      s.responseFile = std::move(response.file);
    } else {
      s.sendLeft = response.body.size();
      s.responseBody = std::move(response.body);
    }
  }
  nghttp2_data_provider body{};
  body.source.ptr = &s;
  body.read_callback = readResponse;
  if (nghttp2_submit_response(ng, s.id, nv.data(), nv.size(), s.sendLeft > 0 ? &body : nullptr) != 0) return;
  if (s.writeTimeout.count() > 0) {
    s.writeDeadline = Clock::now() + s.writeTimeout;
    rewatch();
  }
}

// ---- nghttp2 callbacks

int Http2Connection::Session::onBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* self) {
  auto& sess = *static_cast<Session*>(self);
  if (hd->type == NGHTTP2_HEADERS && !sess.headerBlockSince) {
    sess.headerBlockSince = Clock::now();
    sess.rewatch();
  }
  if ((hd->type == NGHTTP2_HEADERS || hd->type == NGHTTP2_CONTINUATION) && (hd->flags & NGHTTP2_FLAG_END_HEADERS)) {
    sess.headerBlockSince.reset();
  }
  return 0;
}

int Http2Connection::Session::onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto& sess = *static_cast<Session*>(self);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  const auto readUntil = after(sess.opts.readTimeout);
  sess.streams[frame->hd.stream_id] = std::make_shared<Http2Stream>(sess, frame->hd.stream_id, sess.executor, readUntil);
  return 0;
}

int Http2Connection::Session::onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                                       size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                                       void* self) {
  auto& sess = *static_cast<Session*>(self);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers
  Http2Stream* s = sess.find(frame->hd.stream_id);
  if (!s || s->headersTooLarge) return 0;
  // Counted as HTTP/2 counts a header list: name, value and 32 bytes per field.
  s->headerBytes += namelen + valuelen + 32;
  if (s->headerBytes > sess.opts.maxHeaderBytes) {
    s->headersTooLarge = true;
    s->headers = Headers();
    return 0;
  }
  const std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (n == ":method") {
    s->method = v;
  } else if (n == ":path") {
    s->path = v;
  } else if (n == ":authority") {
    s->authority = v;
  } else if (!n.starts_with(':')) {
    s->headers.add(n, v);
  }
  return 0;
}

int Http2Connection::Session::onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto& sess = *static_cast<Session*>(self);
  const bool ack = (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0;
  switch (frame->hd.type) {
    case NGHTTP2_PING:
    case NGHTTP2_SETTINGS:
      if (!ack && !sess.control.take()) sess.terminate(NGHTTP2_ENHANCE_YOUR_CALM, "too many SETTINGS or PING frames");
      return 0;
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA: {
      auto it = sess.streams.find(frame->hd.stream_id);
      if (it == sess.streams.end()) return 0;
      auto s = it->second;
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        s->bodyEnded = true;
        s->notify();
      }
      if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) sess.dispatch(s);
      return 0;
    }
    default: return 0;
  }
}

int Http2Connection::Session::onDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                                          void* self) {
  auto& sess = *static_cast<Session*>(self);
  Http2Stream* s = sess.find(id);
  if (!s || s->handlerDone) {
    nghttp2_session_consume(sess.ng, id, len);  // nobody will read it
    if (s && (s->discarded += len) > kMaxDiscardBytes && s->responseSent) sess.reset(*s, NGHTTP2_NO_ERROR);
    return 0;
  }
  s->body.append(reinterpret_cast<const char*>(data), len);
  s->notify();
  return 0;
}

int Http2Connection::Session::onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto& sess = *static_cast<Session*>(self);
  // The library's own refusals (stream reset flood, flow-control or protocol
  // errors); ours were logged when they were decided.
  if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR && !sess.goingAway) {
    sess.logError(fmt::format("http2 error from {}: sent GOAWAY {}", sess.info->remoteEndpoint(),
                              nghttp2_http2_strerror(frame->goaway.error_code)));
    return 0;
  }
  // Resets wait for the whole response: the library sends them ahead of DATA.
  const bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (ends && (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS)) {
    if (Http2Stream* s = sess.find(frame->hd.stream_id)) {
      s->responseSent = true;
      if (!s->bodyEnded && s->discarded > kMaxDiscardBytes) sess.reset(*s, NGHTTP2_NO_ERROR);
      sess.rewatch();
    }
  }
  return 0;
}

int Http2Connection::Session::onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* self) {
  auto& sess = *static_cast<Session*>(self);
  auto it = sess.streams.find(id);
  if (it == sess.streams.end()) return 0;
  auto s = std::move(it->second);
  sess.streams.erase(it);
  s->closed = true;
  s->dropUnread();
  s->notify();
  if (sess.streams.empty()) {
    sess.idleSince = Clock::now();
    sess.rewatch();
  }
  return 0;
}

ssize_t Http2Connection::Session::readResponse(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                                               uint32_t* flags, nghttp2_data_source* source, void*) {
  auto& s = *static_cast<Http2Stream*>(source->ptr);
  const size_t want = static_cast<size_t>(std::min<uint64_t>(length, s.sendLeft));
  size_t got = want;
  if (s.responseFile) {
    ssize_t n = 0;
    do {
      n = ::pread(s.responseFile->fd(), buf, want, static_cast<off_t>(s.sendOffset));
    } while (n < 0 && errno == EINTR);
    // The file shrank or cannot be read: the promised length cannot be kept.
    if (n <= 0 && want > 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    got = static_cast<size_t>(n);
  } else {
    std::memcpy(buf, s.responseBody.data() + s.sendOffset, want);
  }
  s.sendOffset += got;
  s.sendLeft -= got;
  if (s.sendLeft == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(got);
}

// ---- Http2Connection

Http2Connection::Http2Connection(TlsStream& stream, std::shared_ptr<Connection> info, const Options& options,
                                 std::function<void(std::string_view)> logError)
    : session_(std::make_shared<Session>(stream, std::move(info), options, std::move(logError))) {}

Http2Connection::~Http2Connection() = default;

asio::awaitable<bool> Http2Connection::run() {
  std::shared_ptr<Session> s = session_;
  if (auto started = s->start(); !started) {
    s->logError(fmt::format("http2 error from {}: {}", s->info->remoteEndpoint(), started.error().text()));
    co_return false;
  }
  if (s->goingAway) {  // shut down before it began
    s->goingAway = false;
    s->shutdown();
  }
  co_await (s->readLoop() && s->writeLoop() && s->watchLoop());
  while (s->running > 0) {
    s->handlersDone.expires_at(Clock::time_point::max());
    co_await s->handlersDone.async_wait(useTuple);
  }
  co_return !s->dead;
}

void Http2Connection::shutdown() {
  if (!session_->ng) {
    session_->goingAway = true;  // run submits the GOAWAY once the session exists
    return;
  }
  session_->shutdown();
}

}  // namespace vorlane::httpd::detail
