/*
 * Gives tests hand-built HTTP/2 frames and two clients to talk to a server with. The raw client
 * writes bytes as given and notes what comes back, while the nghttp2 client lets the library keep
 * the protocol state and gathers replies per stream through callbacks. Submitting a request merely
 * queues it: bytes move in pump(), which the waiting methods call until the reply they want is
 * filled in. Both run on the caller's thread over a blocking TLS connection, so a silent server
 * holds up a read until the socket's timeout.
 */
#include "httpd/test_h2.hpp"

#include <cstring>

#include <nghttp2/nghttp2.h>

namespace vorlane::httpd::test {

// ---- Hand-built frames

namespace frames {

// Writes the 9-byte header in network byte order, then the payload. A 300-byte payload gives the
// length bytes 00 01 2c. The length field has 24 bits, so the payload must stay below 16 MiB.
// Nothing checks that type, flags and payload fit together.
std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  const size_t n = payload.size();
  f += static_cast<char>((n >> 16) & 0xff);
  f += static_cast<char>((n >> 8) & 0xff);
  f += static_cast<char>(n & 0xff);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  // The top bit of the stream field is reserved and goes out as zero.
  const uint32_t id = stream & 0x7fffffff;
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>((id >> shift) & 0xff);
  f += payload;
  return f;
}

namespace {
// An HPACK string: no Huffman coding, length as a 7-bit prefixed integer.
std::string hpackString(std::string_view s) {
  std::string out;
  size_t n = s.size();
  // A length below 127 fits in the first byte, whose clear high bit means no Huffman coding. From
  // 127 on, that byte is 7f and the remainder follows in groups of seven bits, lowest first: 300
  // leaves 173, sent as ad 01. Exactly 127 still needs a closing 00.
  if (n < 127) {
    out += static_cast<char>(n);
  } else {
    out += static_cast<char>(127);
    n -= 127;
    while (n >= 128) {
      out += static_cast<char>((n & 0x7f) | 0x80);
      n >>= 7;
    }
    out += static_cast<char>(n);
  }
  out += s;
  return out;
}
}  // namespace

std::string literal(std::string_view name, std::string_view value) {
  // The count form is needed: a "\0" literal converted to a string would be empty.
  return std::string(1, '\0') + hpackString(name) + hpackString(value);
}

std::string getBlock(std::string_view path) {
  // Pseudo-header fields must precede ordinary ones, so a test can append further literal() fields
  // to this block.
  return literal(":method", "GET") + literal(":scheme", "https") + literal(":authority", "localhost") +
         literal(":path", path);
}

std::string rstStream(uint32_t stream, uint32_t code) {
  std::string payload;
  for (int shift = 24; shift >= 0; shift -= 8) payload += static_cast<char>((code >> shift) & 0xff);
  return frame(RST_STREAM, 0, stream, payload);
}

}  // namespace frames

RawH2::RawH2(uint16_t port) : tls_(port, "h2") {
  if (connected()) send(std::string(frames::kPreface) + frames::frame(frames::SETTINGS, 0, 0, ""));
}

// The counts start afresh with each call, but a frame that has only partly arrived stays in in_
// for the next call to finish.
RawH2::Seen RawH2::drain() {
  Seen seen;
  for (;;) {
    while (in_.size() >= 9) {
      const auto byte = [&](size_t i) { return static_cast<uint8_t>(in_[i]); };
      const size_t length = size_t(byte(0)) << 16 | size_t(byte(1)) << 8 | byte(2);
      if (in_.size() < 9 + length) break;
      const uint8_t type = byte(3);
      const uint8_t flags = byte(4);
      // The ACK flag marks the server's answer to our own SETTINGS, which must not be acknowledged
      // in turn.
      if (type == frames::SETTINGS && !(flags & frames::ACK)) send(frames::frame(frames::SETTINGS, frames::ACK, 0, ""));
      if (type == frames::HEADERS) ++seen.headers;
      if (type == frames::RST_STREAM) ++seen.resets;
      if (type == frames::GOAWAY && length >= 8) {
        // The error code follows the 9-byte header and the 4-byte last stream id, hence offset 13.
        // The length test above keeps these reads inside the frame.
        seen.goaway = uint32_t(byte(13)) << 24 | uint32_t(byte(14)) << 16 | uint32_t(byte(15)) << 8 | byte(16);
      }
      in_.erase(0, 9 + length);
    }
    std::string more = tls_.readSome();
    if (more.empty()) {
      // An empty read means silence or the end of the connection; only the timeout flag tells them
      // apart.
      seen.closed = !tls_.timedOut();
      return seen;
    }
    in_ += more;
  }
}

// ---- The nghttp2 client

struct H2Client::Impl {
  // An entry appears as soon as a callback names its stream, so its presence alone does not mean
  // that a response came. Nothing removes entries, so a stream can be waited for again.
  std::map<int32_t, H2Reply> replies;
  std::map<int32_t, std::string> bodies;  // request bodies still to send
  std::map<int32_t, size_t> sent;
  H2Client* owner = nullptr;

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* self) {
    auto& impl = *static_cast<Impl*>(self);
    const std::string n(reinterpret_cast<const char*>(name), namelen);
    const std::string v(reinterpret_cast<const char*>(value), valuelen);
    auto& r = impl.replies[frame->hd.stream_id];
    if (n == ":status") {
      const int status = std::atoi(v.c_str());
      if (status >= 200) {  // a final answer replaces any interim one
        r.status = status;
        // After a 103 and then a 200, the fields of the 103 are dropped here. Trailers carry no
        // :status, so they join the final headers.
        r.headers.clear();
      }
    } else {
      r.headers[n] = v;
    }
    return 0;
  }
  static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* self) {
    static_cast<Impl*>(self)->replies[id].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* self) {
    auto& impl = *static_cast<Impl*>(self);
    // END_STREAM sits on HEADERS when the response has no body or ends in trailers, otherwise on
    // the last DATA frame.
    if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      impl.replies[frame->hd.stream_id].complete = true;
    }
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      auto& r = impl.replies[frame->hd.stream_id];
      r.reset = true;
      r.resetCode = frame->rst_stream.error_code;
    }
    if (frame->hd.type == NGHTTP2_GOAWAY) impl.owner->goaway_ = frame->goaway.error_code;
    return 0;
  }
  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* self) {
    static_cast<Impl*>(self)->replies[id].closed = true;
    return 0;
  }
  // Called by nghttp2 while pump() collects output. Each call hands over the next piece, at most
  // length bytes: with a length of 16384, a 20000-byte body goes as 16384 and then 3616. The EOF
  // flag makes the library end the stream; an empty body sets it on the first call.
  static ssize_t readBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* self) {
    auto& impl = *static_cast<Impl*>(self);
    const std::string& body = impl.bodies[id];
    size_t& at = impl.sent[id];
    const size_t n = std::min(length, body.size() - at);
    std::memcpy(buf, body.data() + at, n);
    at += n;
    if (at == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

H2Client::H2Client(uint16_t port) : tls_(port, "h2"), impl_(std::make_unique<Impl>()) {
  // The pointer stays good because the client can be neither copied nor moved.
  impl_->owner = this;
  if (!tls_.connected() || tls_.protocol() != "h2") return;
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_header_callback(cb, Impl::onHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, Impl::onData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, Impl::onFrameRecv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, Impl::onStreamClose);
  // Header blocks beyond the usual 64 KiB, so that the server's own limit is what
  // a test meets.
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_max_send_header_block_length(opt, 1 << 20);
  // The session copies the callbacks and options, so both are freed below. The Impl pointer comes
  // back to each callback as self.
  nghttp2_session_client_new2(&session_, cb, impl_.get(), opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  // This only queues the SETTINGS frame; it leaves after the connection preface in the first
  // pump().
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  connected_ = true;
}

H2Client::~H2Client() { nghttp2_session_del(session_); }

namespace {
Fields requestFields(const std::string& method, const std::string& path, const Fields& fields) {
  Fields all = {{":method", method}, {":scheme", "https"}, {":path", path}};
  bool authority = false;
  for (const auto& [n, v] : fields) authority = authority || n == ":authority";
  // The default goes in before the caller's fields to keep pseudo-headers first. A caller's own
  // :authority keeps its place in fields, so it belongs ahead of ordinary ones.
  if (!authority) all.emplace_back(":authority", "localhost");
  all.insert(all.end(), fields.begin(), fields.end());
  return all;
}
// The entries point into the strings of all, which must stay alive and unchanged until nghttp2 has
// copied them during the submit call.
std::vector<nghttp2_nv> nameValues(Fields& all) {
  std::vector<nghttp2_nv> nv;
  for (auto& [n, v] : all) {
    nv.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                  NGHTTP2_NV_FLAG_NONE});
  }
  return nv;
}
}  // namespace

int32_t H2Client::open(const std::string& method, const std::string& path, const Fields& fields) {
  if (!connected_) return -1;
  Fields all = requestFields(method, path, fields);
  auto nv = nameValues(all);
  return nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, -1, nullptr, nv.data(), nv.size(), nullptr);
}

int32_t H2Client::submit(const std::string& method, const std::string& path, const Fields& fields,
                         std::optional<std::string> body) {
  if (!connected_) return -1;
  Fields all = requestFields(method, path, fields);
  auto nv = nameValues(all);
  nghttp2_data_provider provider{};
  provider.read_callback = Impl::readBody;
  const int32_t id = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(), body ? &provider : nullptr, nullptr);
  // The id is known only after submitting. Storing the body now is early enough, since readBody()
  // first runs in a later pump().
  if (id > 0 && body) impl_->bodies[id] = std::move(*body);
  return id;
}

// Sends all pending output first, because the server may need it before it answers, then blocks
// for one read. Parsing that input can queue replies such as a SETTINGS ACK, which go out in the
// next round.
bool H2Client::pump() {
  for (;;) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n <= 0) break;
    if (!tls_.write(std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(n)))) return false;
  }
  const std::string in = tls_.readSome();
  if (in.empty()) return false;
  return nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(in.data()), in.size()) >= 0;
}

std::optional<H2Reply> H2Client::wait(int32_t stream) {
  // A failed submit yields a negative id, so request() can pass its result straight in.
  if (!connected_ || stream <= 0) return std::nullopt;
  for (;;) {
    auto it = impl_->replies.find(stream);
    if (it != impl_->replies.end() && (it->second.complete || it->second.reset)) {
      // A reset that follows a complete response (the server did not want the
      // rest of the request body) still leaves the response.
      H2Reply r = it->second;
      return r;
    }
    if (!pump()) {
      if (it != impl_->replies.end() && it->second.reset) return it->second;
      return std::nullopt;
    }
  }
}

std::optional<H2Reply> H2Client::waitClosed(int32_t stream) {
  if (!connected_ || stream <= 0) return std::nullopt;
  for (;;) {
    auto it = impl_->replies.find(stream);
    if (it != impl_->replies.end() && it->second.closed) return it->second;
    if (!pump()) return std::nullopt;
  }
}

bool H2Client::waitClosed() {
  while (connected_) {
    // A failed round counts as the end of the connection unless the last read timed out.
    if (!pump()) return !tls_.timedOut();
  }
  return true;
}

}  // namespace vorlane::httpd::test
