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

// A BIO on the TCP socket: the bytes the protocol sniffer already took off the
// socket come first, then recv and send, never blocking. The socket is looked up
// at every call, so that after a close OpenSSL meets a closed descriptor
// (EBADF), never a number the system has handed out again.
struct TlsStream::SocketBio {
  static Core& coreOf(BIO* bio) { return *static_cast<Core*>(BIO_get_data(bio)); }

  static int read(BIO* bio, char* out, size_t size, size_t* got) {
    Core& core = coreOf(bio);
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

  static int write(BIO* bio, const char* data, size_t size, size_t* sent) {
    Core& core = coreOf(bio);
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

  static long control(BIO*, int command, long, void*) {
    // OpenSSL flushes after each flight of handshake messages; every write has
    // gone to the socket already.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
  }

  static int create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }

  static BIO_METHOD* method() {
    static BIO_METHOD* const m = [] {
      BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vorlane tcp socket");
      if (bm == nullptr) throw std::bad_alloc();
      BIO_meth_set_read_ex(bm, read);
      BIO_meth_set_write_ex(bm, write);
      BIO_meth_set_ctrl(bm, control);
      BIO_meth_set_create(bm, create);
      return bm;
    }();
    return m;
  }
};

TlsStream::TlsStream(next_layer_type socket, ssl_ctx_st* context)
    : core_(std::make_unique<Core>(std::move(socket))) {
  SSL* ssl = SSL_new(context);
  BIO* bio = ssl != nullptr ? BIO_new(SocketBio::method()) : nullptr;
  if (bio == nullptr) {
    SSL_free(ssl);
    ERR_clear_error();
    throw std::bad_alloc();
  }
  BIO_set_data(bio, core_.get());
  SSL_set_bio(ssl, bio, bio);
  // Buffers go back to the allocator whenever they are empty (an idle connection
  // holds none); a write may end after any whole record and may be repeated from
  // a buffer at another address holding the same bytes; reads take in as much as
  // the socket has, one recv for several records. Set here rather than on the
  // context, which belongs to the caller.
  SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                        SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_read_ahead(ssl, 1);
  core_->ssl = ssl;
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

// Every OpenSSL call starts from an empty error queue, so that what it leaves
// there is its own.
void clearErrors(int& lastErrno) {
  ERR_clear_error();
  lastErrno = 0;
}

}  // namespace

TlsStream::Outcome TlsStream::verdict(Core& core, int ret) {
  Outcome out;
  switch (SSL_get_error(core.ssl, ret)) {
    case SSL_ERROR_WANT_READ:
      out.want = Want::read;
      return out;
    case SSL_ERROR_WANT_WRITE:
      out.want = Want::write;
      return out;
    case SSL_ERROR_ZERO_RETURN:
      out.ec = asio::error::eof;  // the peer's close alert
      break;
    case SSL_ERROR_SYSCALL:
      if (core.lastErrno != 0) {
        out.ec = boost::system::error_code(core.lastErrno, boost::system::system_category());
      } else {
        out.ec = asio::ssl::error::stream_truncated;  // the end came without the close alert
      }
      break;
    default: {
      const unsigned long code = ERR_get_error();
      if (code == 0) {
        // Failed without saying why; after the peer's end, that end is why.
        out.ec = core.sawEnd ? boost::system::error_code(asio::ssl::error::stream_truncated)
                             : boost::system::error_code(asio::error::fault);
      } else {
        out.ec = boost::system::error_code(static_cast<int>(code), asio::error::get_ssl_category());
      }
      break;
    }
  }
  ERR_clear_error();
  return out;
}

TlsStream::Outcome TlsStream::readInto(Core& core, void* data, size_t size) {
  size_t total = 0;
  // Records OpenSSL has taken in already are handed over in the same read.
  do {
    clearErrors(core.lastErrno);
    size_t n = 0;
    const int ret = SSL_read_ex(core.ssl, static_cast<char*>(data) + total, size - total, &n);
    if (ret != 1) {
      Outcome out = verdict(core, ret);
      if (total == 0) return out;
      break;  // what was read goes now; a failure shows again on the next read
    }
    total += n;
  } while (total < size && SSL_has_pending(core.ssl) == 1);
  return Outcome{Want::nothing, {}, total};
}

TlsStream::Outcome TlsStream::writeFrom(Core& core, const void* data, size_t size) {
  size_t total = 0;
  // With partial writes OpenSSL returns after each record.
  while (total < size) {
    clearErrors(core.lastErrno);
    size_t n = 0;
    const int ret = SSL_write_ex(core.ssl, static_cast<const char*>(data) + total, size - total, &n);
    if (ret != 1) {
      Outcome out = verdict(core, ret);
      if (total == 0) return out;
      break;  // the records written count; the caller repeats the rest
    }
    total += n;
  }
  return Outcome{Want::nothing, {}, total};
}

TlsStream::Outcome TlsStream::handshakeStep(Core& core) {
  clearErrors(core.lastErrno);
  const int ret = SSL_do_handshake(core.ssl);
  return ret == 1 ? Outcome{} : verdict(core, ret);
}

TlsStream::Outcome TlsStream::shutdownStep(Core& core) {
  clearErrors(core.lastErrno);
  int ret = SSL_shutdown(core.ssl);
  if (ret == 0) {
    // Our close alert is out; a second call reads the peer's.
    clearErrors(core.lastErrno);
    ret = SSL_shutdown(core.ssl);
  }
  return ret == 1 ? Outcome{} : verdict(core, ret);
}

}  // namespace vorlane::httpd::detail
