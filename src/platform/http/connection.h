// One accepted connection and the exchange coroutine that answers its
// requests.
#pragma once

#include <array>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <openssl/ssl.h>

#include "platform/base/fd.h"

namespace quillon::platform::http {

class Worker;

// The first bytes of a request, read by the reactor for a warm connection:
// a wait that reads costs no system call to arm, where a readiness wait re-arms
// the descriptor each time. Large enough for a scraper's whole head.
struct FirstBytes {
  std::array<char, 512> data;
  size_t size = 0;
};

// A connection is in exactly one state; only its worker's thread changes it,
// and every change goes through the transitions below, which keep the
// worker's count of registered connections. Between requests a connection
// has no buffer and no coroutine.
class Connection {
 public:
  using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp,
                                                  boost::asio::io_context::executor_type>;
  enum class State {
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
  // Request bytes the TLS session has taken from the socket but not handed
  // out yet: no readiness event will announce them.
  bool Pending() const { return tls_ && SSL_has_pending(tls_.get()) == 1; }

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

  Worker& worker_;
  State state_ = State::kCold;
  Socket socket_;      // open while registered
  base::UniqueFd fd_;  // the descriptor while not
  std::unique_ptr<SSL, SslFree> tls_;
  bool secured_ = false;
};

// Answers requests while the active connection has bytes buffered, starting
// with `first` when given; true when it may carry another request. An
// exception escaping it is the caller's to report; the connection is then
// left active.
boost::asio::awaitable<bool> Exchange(std::shared_ptr<Connection> conn,
                                      std::unique_ptr<FirstBytes> first);

}  // namespace quillon::platform::http
