#include "platform/http/connection.h"

#include <openssl/err.h>
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio.hpp>

#include "platform/http/access.h"
#include "platform/http/transport.h"
#include "platform/http/worker.h"

namespace quillon::platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

Connection::Connection(Worker& worker, base::UniqueFd fd)
    : worker_(worker), socket_(worker.Context()), fd_(std::move(fd)) {}

int Connection::Fd() { return socket_.is_open() ? socket_.native_handle() : fd_.Get(); }

void Connection::Activate() { state_ = State::kActive; }

bool Connection::Register() {
  if (socket_.is_open()) return true;
  error_code ec;
  socket_.assign(worker_.Settings().protocol, fd_.Get(), ec);
  if (ec) return false;
  static_cast<void>(fd_.Release());  // Asio owns the descriptor now
  worker_.CountRegistered(+1);
  return true;
}

bool Connection::RestWarm() {
  if (!Register()) return false;
  state_ = State::kWarm;
  return true;
}

bool Connection::RestCold() {
  if (socket_.is_open()) {
    // Asio keeps the record of every descriptor it ever registered for
    // reuse, so a connection past the warm limit gives its registration back.
    error_code ec;
    int fd = socket_.release(ec);
    if (ec) return false;
    worker_.CountRegistered(-1);
    fd_.Reset(fd);
  }
  // The descriptor stayed in the set, disarmed, since its last event.
  if (!worker_.Cold().Rearm(fd_.Get(), this)) return false;
  state_ = State::kCold;
  return true;
}

bool Connection::StartTls(SSL_CTX* context) {
  tls_.reset(SSL_new(context));
  BIO* bio = tls_ ? NewSocketBio(Fd()) : nullptr;
  if (bio == nullptr) {
    tls_.reset();
    return false;
  }
  SSL_set_bio(tls_.get(), bio, bio);
  SSL_set_accept_state(tls_.get());
  // A write that had to wait is retried from a copy of what was left, and
  // a peer that drops the connection without close_notify has just left.
  SSL_set_mode(tls_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_options(tls_.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  return true;
}

void Connection::Close() {
  deadline_.reset();
  if (tls_) {
    // close_notify when the socket takes it now; the peer sees the end of
    // the stream either way.
    if (secured_) SSL_shutdown(tls_.get());
    ERR_clear_error();
    tls_.reset();
  }
  if (socket_.is_open()) {
    error_code ec;
    socket_.shutdown(Socket::shutdown_send, ec);
    socket_.close(ec);
    worker_.CountRegistered(-1);
  } else if (fd_.Valid()) {
    ::shutdown(fd_.Get(), SHUT_WR);
    fd_.Reset();
  }
  state_ = State::kClosed;
}

Step Connection::Receive(void* data, size_t size) { return ReceiveSome(*this, data, size); }

Step Connection::Send(std::span<const asio::const_buffer> parts) { return SendSome(*this, parts); }

void Connection::ArmHandshakeDeadline(std::chrono::milliseconds timeout,
                                      std::function<void()> expired) {
  deadline_ = std::make_unique<asio::steady_timer>(worker_.Context(), timeout);
  deadline_->async_wait([expired = std::move(expired)](error_code ec) {
    if (!ec) expired();
  });
}

asio::awaitable<bool> Exchange(std::shared_ptr<Connection> conn, Progress progress, Next next) {
  Connection& c = *conn;
  Worker& worker = c.worker();
  const WorkerSettings& settings = worker.Settings();
  if (settings.tls && !c.Secured()) {
    if (c.Tls() == nullptr && !c.StartTls(settings.webConfig->Current()->tls.get())) {
      co_return false;
    }
    if (co_await Handshake(c)) co_return false;
    c.EndHandshakeDeadline();
    next = Advance(c, worker, progress);
  }
  for (;;) {
    if (next != Next::kWait) worker.ReleaseHead(c);
    switch (next) {
      case Next::kRest:
      case Next::kClose:
        worker.ReturnBuffer(std::move(progress.buffer));
        co_return next == Next::kRest;
      case Next::kWait: {
        // Only a head held across reads counts; a body or a slow reader of
        // the reply holds no more than the exchange's fixed buffers.
        bool in_head = std::holds_alternative<Progress::Head>(progress.phase);
        if (in_head) {
          if (!worker.HoldHead(c, progress.buffer.capacity())) co_return false;
        } else {
          worker.ReleaseHead(c);
        }
        if (co_await AwaitReady(c, progress.wait)) co_return false;
        if (c.HeadDropped()) co_return false;
        break;
      }
      case Next::kAdmit:
        if (!progress.parser) co_return false;  // admission follows a parsed head
        std::get<Progress::Answer>(progress.phase).admitted =
            co_await Admit(worker.Context().get_executor(), *settings.verifier, PeerAddress(c.Fd()),
                           *progress.served, progress.parser->headers,
                           progress.reply.Take(worker).writer);
        break;
    }
    next = Advance(c, worker, progress);
  }
}

}  // namespace quillon::platform::http
