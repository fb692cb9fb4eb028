/*
 * Turns socket calls and OpenSSL calls into the same Step, so an exchange need not know whether
 * its connection is encrypted. ReceiveSome and SendSome pick the plain or TLS path by whether the
 * connection has a session, and hand a would-block back as a wait, which AwaitReady performs in a
 * coroutine. Handshake loops over SSL_do_handshake and AwaitReady until the session is secured,
 * fails or expires. OpenSSL's error queue belongs to the thread, which many connections share, so
 * it is cleared before each TLS operation and after a failed one.
 */
#include "platform/http/transport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <string>

#include <boost/asio.hpp>
#include <fmt/format.h>

#include "platform/http/connection.h"
#include "platform/http/handshake_report.h"
#include "platform/http/listen_address.h"
#include "platform/http/worker.h"

namespace quillon::platform::http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Awaited operations return their error as a value, so a cancelled wait comes back as a code, not
// as an exception.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// Gathered writes on a plain connection take at most this many parts.
constexpr size_t kMaxParts = 4;

error_code SystemError(int value) { return error_code(value, asio::error::get_system_category()); }

// What OpenSSL's verdict on a call that did not succeed means here. The
// thread's error queue is left empty, for the next connection's calls.
Step TlsStep(SSL* ssl, int result) {
  // Saved first, because the calls below may change errno.
  int saved_errno = errno;
  Step step;
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
      step.wait = Wait::kRead;
      break;
    case SSL_ERROR_WANT_WRITE:
      step.wait = Wait::kWrite;
      break;
    // The peer sent close_notify, an orderly end of the TLS stream.
    case SSL_ERROR_ZERO_RETURN:
      step.eof = true;
      break;
    case SSL_ERROR_SYSCALL:
      if (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK) {
        step.wait = Wait::kRead;
      } else if (saved_errno != 0) {
        step.error = SystemError(saved_errno);
      } else {
        step.eof = true;
      }
      break;
    default:
      // A broken record or alert: nothing more can be said to the peer.
      step.error = asio::error::connection_reset;
      break;
  }
  ERR_clear_error();
  return step;
}

// Expects a non-blocking descriptor and a size above zero: recv of zero bytes also returns 0,
// which would be taken for the peer's end of stream.
Step PlainReceive(int fd, void* data, size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd, data, size, 0);
    if (n > 0) return Step::Moved(static_cast<size_t>(n));
    if (n == 0) return Step::Ended();
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::Waiting(Wait::kRead);
    return Step::Failed(SystemError(errno));
  }
}

Step PlainSend(int fd, std::span<const asio::const_buffer> parts) {
  std::array<iovec, kMaxParts> vectors;
  size_t count = std::min(parts.size(), kMaxParts);
  for (size_t i = 0; i < count; ++i) {
    // iovec has no const form; sendmsg only reads through the pointer.
    vectors[i] = iovec{const_cast<void*>(parts[i].data()), parts[i].size()};
  }
  msghdr message{};
  message.msg_iov = vectors.data();
  message.msg_iovlen = count;
  for (;;) {
    ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n >= 0) {
      Step step = Step::Moved(static_cast<size_t>(n));
      // The total covers all parts, even those beyond kMaxParts, so a short write reports both
      // progress and a wait. With parts of 200 and 5000 bytes and 3000 taken, bytes is 3000 and
      // wait is kWrite; the caller resumes at byte 3000.
      if (step.bytes < asio::buffer_size(parts)) step.wait = Wait::kWrite;
      return step;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::Waiting(Wait::kWrite);
    return Step::Failed(SystemError(errno));
  }
}

// Writes the parts in order, each through its own SSL_write_ex calls; an empty part makes no call.
Step TlsSend(SSL* ssl, std::span<const asio::const_buffer> parts) {
  Step step;
  for (const asio::const_buffer& part : parts) {
    size_t done = 0;
    while (done < part.size()) {
      ERR_clear_error();
      size_t n = 0;
      int result = SSL_write_ex(ssl, static_cast<const char*>(part.data()) + done,
                                part.size() - done, &n);
      if (result != 1) {
        Step failed = TlsStep(ssl, result);
        // Bytes already accepted are reported along with the wait or error. If a 100-byte head
        // went out and the body must wait, bytes is 100, so the retry starts at the body and
        // repeats nothing.
        failed.bytes = step.bytes;
        return failed;
      }
      done += n;
      step.bytes += n;
    }
  }
  return step;
}


// Why the handshake failed, in OpenSSL's words, and whether the peer spoke
// plain HTTP. Empties the thread's error queue.
struct HandshakeFailure {
  std::string reason;
  bool plainHttp = false;
  bool silentEof = false;  // the peer left without a byte: a port probe
};

// Prefers the newest entry in OpenSSL's queue, then errno, then plain "EOF". The queue must still
// hold the failed call's errors, so this runs before anything clears it.
HandshakeFailure Explain(SSL* ssl, int result) {
  int saved_errno = errno;
  HandshakeFailure failure;
  int kind = SSL_get_error(ssl, result);
  unsigned long code = ERR_peek_last_error();
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    failure.reason = reason != nullptr ? reason : fmt::format("error {:#x}", code);
    failure.plainHttp = ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_HTTP_REQUEST;
  } else if (kind == SSL_ERROR_SYSCALL && saved_errno != 0) {
    failure.reason = ErrnoText(saved_errno);
  } else {
    failure.reason = "EOF";
  }
  // Gone before its first byte, whatever OpenSSL calls it: a port probe.
  failure.silentEof = BIO_number_read(SSL_get_rbio(ssl)) == 0 && !failure.plainHttp;
  ERR_clear_error();
  return failure;
}

// The retry flag is what makes SSL_get_error answer WANT_WRITE instead of a system error. It is
// cleared first, so a flag left by an earlier call cannot make a hard failure look like a wait.
int BioWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  ssize_t n;
  do {
    n = ::send(fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

// Mirrors BioWrite: would-block sets the read retry flag, while 0 at the peer's end goes back
// without it.
int BioRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  ssize_t n;
  do {
    n = ::recv(fd, data, static_cast<size_t>(size), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

long BioControl(BIO*, int command, long, void*) {
  // OpenSSL flushes after every record it writes; nothing is buffered here.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* bio) {
  // OpenSSL refuses to read or write through a BIO not marked initialised.
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* SocketBioMethod() {
  // Built once, on first use; the language guards this initialisation against several worker
  // threads arriving together. No destroy callback is set, so freeing a BIO leaves its descriptor
  // open.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK,
                                 "socket without SIGPIPE");
    if (m != nullptr) {
      BIO_meth_set_write(m, &BioWrite);
      BIO_meth_set_read(m, &BioRead);
      BIO_meth_set_ctrl(m, &BioControl);
      BIO_meth_set_create(m, &BioCreate);
    }
    return m;
  }();
  return method;
}

}  // namespace

std::string PeerText(int fd) {
  asio::ip::tcp::endpoint remote;
  socklen_t size = static_cast<socklen_t>(remote.capacity());
  if (::getpeername(fd, remote.data(), &size) != 0) return "unknown peer";
  // Sets the endpoint to the length the kernel filled in, which differs between IPv4 and IPv6.
  remote.resize(size);
  return EndpointText(remote);
}

BIO* NewSocketBio(int fd) {
  const BIO_METHOD* method = SocketBioMethod();
  if (method == nullptr) return nullptr;
  BIO* bio = BIO_new(method);
  // The BIO's data is the descriptor itself, never dereferenced.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  if (bio != nullptr) BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  return bio;
}

Step ReceiveSome(Connection& conn, void* data, size_t size) {
  SSL* ssl = conn.Tls();
  if (ssl == nullptr) return PlainReceive(conn.Fd(), data, size);
  ERR_clear_error();
  size_t n = 0;
  int result = SSL_read_ex(ssl, data, size, &n);
  if (result == 1) return Step::Moved(n);
  return TlsStep(ssl, result);
}

Step SendSome(Connection& conn, std::span<const asio::const_buffer> parts) {
  SSL* ssl = conn.Tls();
  return ssl == nullptr ? PlainSend(conn.Fd(), parts) : TlsSend(ssl, parts);
}

asio::awaitable<error_code> AwaitReady(Connection& conn, Wait wait) {
  // Out of memory for the reactor's record: the connection just ends.
  if (!conn.Register()) co_return asio::error::operation_aborted;
  auto which = wait == Wait::kRead ? Connection::Socket::wait_read : Connection::Socket::wait_write;
  // Cancelling the socket ends this wait with an error; the worker does so for an expired
  // handshake or a dropped head.
  auto [ec] = co_await conn.socket().async_wait(which, kUseTuple);
  co_return ec;
}

asio::awaitable<error_code> Handshake(Connection& conn) {
  SSL* ssl = conn.Tls();
  for (;;) {
    // Its deadline has told the report already.
    if (conn.HandshakeExpired()) co_return asio::error::timed_out;
    ERR_clear_error();
    int result = SSL_do_handshake(ssl);
    if (result == 1) {
      // From here the worker's handshake deadline does nothing for this connection, and its later
      // exchanges start without a coroutine.
      conn.SetSecured();
      co_return error_code();
    }
    int kind = SSL_get_error(ssl, result);
    if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
      // Other connections run on this thread while this one is suspended, and must not find its
      // errors in the queue.
      ERR_clear_error();
      error_code ec = co_await AwaitReady(conn, kind == SSL_ERROR_WANT_READ ? Wait::kRead : Wait::kWrite);
      // Checked before ec: the deadline cancels the wait, so ec would report an abort where the
      // caller is promised timed_out.
      if (conn.HandshakeExpired()) co_return asio::error::timed_out;
      if (ec) co_return ec;
      continue;
    }
    HandshakeFailure failure = Explain(ssl, result);
    if (failure.plainHttp) {
      // What a browser pointed at http:// on this port can show its user.
      static constexpr std::string_view kReply =
          "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
      // Goes straight to the descriptor, beneath the TLS session, because the peer speaks no TLS.
      // It is tried once and its result ignored, as the connection ends either way.
      [[maybe_unused]] ssize_t sent = ::send(conn.Fd(), kReply.data(), kReply.size(), MSG_NOSIGNAL);
    }
    HandshakeReport* report = conn.worker().Settings().handshakeReport;
    if (!failure.silentEof && report != nullptr) {
      report->Failed(fmt::format("http: TLS handshake error from {}: {}", PeerText(conn.Fd()),
                                 failure.reason));
    }
    co_return asio::error::connection_aborted;
  }
}

}  // namespace quillon::platform::http
