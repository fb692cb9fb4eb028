// One accepted connection, the stream its exchanges read and write, and the
// coroutine that runs an exchange through its waits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <functional>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <openssl/ssl.h>

#include "platform/base/fd.h"
#include "platform/http/steps.h"
#include "platform/http/stream.h"
#include "platform/http/transport.h"
#include "platform/secure/reloader.h"

namespace quillon::platform::http {

class Worker;

// A connection is in exactly one state; only its worker's thread changes it,
// and every change goes through the transitions below, which keep the
// worker's count of registered connections. Between requests a connection
// has no buffer and no coroutine.
class Connection final : public Stream {
 public:
  using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp,
                                                  boost::asio::io_context::executor_type>;
  enum class State : uint8_t {
    kCold,    // idle, its descriptor armed in the worker's cold set
    kWarm,    // idle, registered with the worker's reactor, a wait pending
    kActive,  // in an exchange; registered only once it had to wait
    kClosed,  // descriptor closed, out of the table; ends with its last holder
  };

  // A new connection: cold, not armed yet. Any thread.
  Connection(Worker& worker, base::UniqueFd fd);

  State state() const { return state_; }
  bool Idle() const { return state_ == State::kCold || state_ == State::kWarm; }
  Worker& worker() const { return worker_; }
  // Reads and writes that do not wait use the descriptor directly, so an
  // exchange that never waits never registers with the reactor.
  int Fd();
  bool Registered() const { return socket_.is_open(); }
  // For a wait; registered while it is pending.
  Socket& socket() { return socket_; }

  // The TLS session on a TLS server, made by the first exchange; null on a
  // plain one. It stays with the connection through cold and warm rests.
  SSL* Tls() const { return tls_.get(); }
  // Makes the session from `context`; false when out of memory.
  bool StartTls(SSL_CTX* context);
  // Whether the handshake has completed.
  bool Secured() const { return secured_; }
  void SetSecured() { secured_ = true; }
  // The stream: the socket's bytes, or the TLS session's.
  Step Receive(void* data, size_t size) override;
  Step Send(std::span<const boost::asio::const_buffer> parts) override;
  bool Pending() const override { return tls_ && SSL_has_pending(tls_.get()) == 1; }
  bool WholeReplies() const override { return tls_ != nullptr; }

  // The TLS handshake's deadline, from the connection's arrival: armed on
  // its worker's thread, ended by the handshake's end or the close.
  void ArmHandshakeDeadline(std::chrono::milliseconds timeout, std::function<void()> expired);
  void EndHandshakeDeadline() { deadline_.reset(); }
  // Set when the deadline passed during the handshake.
  bool HandshakeExpired() const { return handshakeExpired_; }
  void SetHandshakeExpired() { handshakeExpired_ = true; }
  // Its unfinished head was closed for the budget of heads.
  bool HeadDropped() const { return headDropped_; }

  // cold or warm -> active.
  void Activate();
  // active: registers with the reactor, for a wait inside the exchange.
  // False when the reactor has no memory for it.
  bool Register();
  // active -> warm (registered). False when that failed: still active.
  bool RestWarm();
  // active -> cold: the registration is given back and the descriptor armed
  // in the cold set. False when that failed: still active.
  bool RestCold();

 private:
  friend class Worker;

  // any -> closed; the peer sees the end of the stream. Only Worker::Forget.
  void Close();

  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };

  // Largest first: a crowd of idle connections is mostly these records.
  Worker& worker_;
  Socket socket_;  // open while registered
  std::unique_ptr<SSL, SslFree> tls_;
  base::UniqueFd fd_;  // the descriptor while not registered
  std::unique_ptr<boost::asio::steady_timer> deadline_;  // until secured
  // When it began to rest (whole seconds above the low 20 bits, its
  // worker's count of rests below): the longest-idle goes first when
  // descriptors run out.
  uint64_t restedSince_ = 0;
  State state_ = State::kCold;
  bool secured_ = false;
  bool handshakeExpired_ = false;
  // Its unfinished head is counted against the budget for heads; it was
  // closed for that budget.
  bool headHeld_ = false;
  bool headDropped_ = false;
};

// Runs the exchange from where Advance left it (or from the TLS handshake of
// a new session) through its waits; true when the connection may carry
// another request. An exception escaping it is the caller's to report; the
// connection is then left active.
boost::asio::awaitable<bool> Exchange(std::shared_ptr<Connection> conn, Progress progress,
                                      Next next);

}  // namespace quillon::platform::http
