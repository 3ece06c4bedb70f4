// The TLS stream's OpenSSL side: the socket BIO and one attempt of each
// operation, with OpenSSL's results turned into asio's error codes.
#include "httpd/tls_stream.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace vorlane::httpd::detail {

namespace asio = boost::asio;

namespace {

// ---- A BIO on the TCP socket: the bytes the protocol sniffer already took off
// the socket come first, then recv and send, never blocking.

template <typename Core>
Core& coreOf(BIO* bio) {
  return *static_cast<Core*>(BIO_get_data(bio));
}

template <typename Core>
int bioRead(BIO* bio, char* out, size_t size, size_t* got) {
  Core& core = coreOf<Core>(bio);
  BIO_clear_retry_flags(bio);
  *got = 0;
  if (core.alreadyReadUsed < core.alreadyRead.size()) {
    const size_t n = std::min(size, core.alreadyRead.size() - core.alreadyReadUsed);
    std::memcpy(out, core.alreadyRead.data() + core.alreadyReadUsed, n);
    core.alreadyReadUsed += n;
    if (core.alreadyReadUsed == core.alreadyRead.size()) {
      std::string().swap(core.alreadyRead);
      core.alreadyReadUsed = 0;
    }
    *got = n;
    return 1;
  }
  ssize_t n;
  do {
    n = ::recv(core.socket.native_handle(), out, size, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    *got = static_cast<size_t>(n);
    return 1;
  }
  if (n == 0) {
    core.sawEnd = true;
  } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
    BIO_set_retry_read(bio);
  } else {
    core.lastErrno = errno;
  }
  return 0;
}

template <typename Core>
int bioWrite(BIO* bio, const char* data, size_t size, size_t* sent) {
  Core& core = coreOf<Core>(bio);
  BIO_clear_retry_flags(bio);
  *sent = 0;
  ssize_t n;
  do {
    n = ::send(core.socket.native_handle(), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) {
    *sent = static_cast<size_t>(n);
    return 1;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    BIO_set_retry_write(bio);
  } else {
    core.lastErrno = errno;
  }
  return 0;
}

long bioControl(BIO*, int command, long, void*) {
  // OpenSSL flushes after each flight of handshake messages; every write has
  // gone to the socket already.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int bioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

template <typename Core>
BIO_METHOD* socketMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vorlane tcp socket");
    BIO_meth_set_read_ex(m, bioRead<Core>);
    BIO_meth_set_write_ex(m, bioWrite<Core>);
    BIO_meth_set_ctrl(m, bioControl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

}  // namespace

TlsStream::TlsStream(next_layer_type socket, ssl_ctx_st* context)
    : core_(std::make_unique<Core>(std::move(socket))) {
  core_->ssl = SSL_new(context);
  if (core_->ssl == nullptr) {
    ERR_clear_error();
    throw std::bad_alloc();
  }
  BIO* bio = BIO_new(socketMethod<Core>());
  if (bio == nullptr) {
    SSL_free(core_->ssl);
    ERR_clear_error();
    throw std::bad_alloc();
  }
  BIO_set_data(bio, core_.get());
  SSL_set_bio(core_->ssl, bio, bio);
  // Buffers go back to the allocator whenever they are empty (an idle connection
  // holds none); a write may end after any whole record and may be repeated from
  // a buffer at another address holding the same bytes; reads take in as much as
  // the socket has, one recv for several records.
  SSL_set_mode(core_->ssl, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                               SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_read_ahead(core_->ssl, 1);
}

TlsStream::TlsStream(TlsStream&&) noexcept = default;

TlsStream::~TlsStream() {
  if (core_) SSL_free(core_->ssl);
}

void TlsStream::prepareHandshake(handshake_type type, std::string alreadyRead) {
  if (type == handshake_type::server) {
    SSL_set_accept_state(core_->ssl);
  } else {
    SSL_set_connect_state(core_->ssl);
  }
  core_->alreadyRead = std::move(alreadyRead);
  core_->alreadyReadUsed = 0;
}

namespace {

// OpenSSL's verdict on a call that returned `ret`, in asio's terms. The error
// queue is left empty.
template <typename Core, typename Outcome, typename Want>
Outcome judge(Core& core, int ret) {
  Outcome out;
  const int kind = SSL_get_error(core.ssl, ret);
  switch (kind) {
    case SSL_ERROR_WANT_READ:
      out.want = Want::read;
      break;
    case SSL_ERROR_WANT_WRITE:
      out.want = Want::write;
      break;
    case SSL_ERROR_ZERO_RETURN:
      out.ec = asio::error::eof;  // the peer's close alert
      break;
    case SSL_ERROR_SYSCALL:
      if (core.lastErrno != 0) {
        out.ec = boost::system::error_code(core.lastErrno, boost::system::system_category());
      } else {
        // The connection ended without the close alert.
        out.ec = asio::ssl::error::stream_truncated;
      }
      break;
    default: {
      const unsigned long code = ERR_get_error();
      if (core.sawEnd && (code == 0 || ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
        out.ec = asio::ssl::error::stream_truncated;
      } else if (code != 0) {
        out.ec = boost::system::error_code(static_cast<int>(code), asio::error::get_ssl_category());
      } else {
        out.ec = asio::error::fault;  // OpenSSL failed without saying why
      }
      break;
    }
  }
  if (out.want == Want::nothing) ERR_clear_error();
  return out;
}

template <typename Core>
void beforeCall(Core& core) {
  ERR_clear_error();
  core.lastErrno = 0;
}

}  // namespace

TlsStream::Outcome TlsStream::readInto(Core& core, void* data, size_t size) {
  size_t total = 0;
  // Records OpenSSL has taken in already are handed over in the same read.
  do {
    beforeCall(core);
    size_t n = 0;
    const int ret = SSL_read_ex(core.ssl, static_cast<char*>(data) + total, size - total, &n);
    if (ret != 1) {
      Outcome out = judge<Core, Outcome, Want>(core, ret);
      if (total == 0) return out;
      // What was read is delivered now; a failure shows again on the next read.
      ERR_clear_error();
      break;
    }
    total += n;
  } while (total < size && SSL_has_pending(core.ssl) == 1);
  return Outcome{Want::nothing, {}, total};
}

TlsStream::Outcome TlsStream::writeFrom(Core& core, const void* data, size_t size) {
  size_t total = 0;
  // With partial writes OpenSSL returns after each record.
  while (total < size) {
    beforeCall(core);
    size_t n = 0;
    const int ret = SSL_write_ex(core.ssl, static_cast<const char*>(data) + total, size - total, &n);
    if (ret != 1) {
      Outcome out = judge<Core, Outcome, Want>(core, ret);
      if (total == 0) return out;
      // The records written so far count; the caller repeats the rest.
      ERR_clear_error();
      break;
    }
    total += n;
  }
  return Outcome{Want::nothing, {}, total};
}

TlsStream::Outcome TlsStream::handshakeStep(Core& core) {
  beforeCall(core);
  const int ret = SSL_do_handshake(core.ssl);
  if (ret == 1) return {};
  return judge<Core, Outcome, Want>(core, ret);
}

TlsStream::Outcome TlsStream::shutdownStep(Core& core) {
  beforeCall(core);
  int ret = SSL_shutdown(core.ssl);
  // 0: our close alert is out; a second call reads the peer's.
  if (ret == 0) {
    beforeCall(core);
    ret = SSL_shutdown(core.ssl);
  }
  if (ret == 1) return {};
  return judge<Core, Outcome, Want>(core, ret);
}

}  // namespace vorlane::httpd::detail
