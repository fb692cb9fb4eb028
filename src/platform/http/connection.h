// One accepted connection and the exchange coroutine that answers its
// requests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <openssl/ssl.h>

#include "platform/base/fd.h"
#include "platform/http/exchange.h"
#include "platform/http/transport.h"
#include "platform/secure/reloader.h"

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

  // Largest first: a crowd of idle connections is mostly these records.
  Worker& worker_;
  Socket socket_;  // open while registered
  std::unique_ptr<SSL, SslFree> tls_;
  base::UniqueFd fd_;  // the descriptor while not registered
  State state_ = State::kCold;
  bool secured_ = false;
};

// Where an exchange stands between two of its steps. An exchange that never
// has to wait (the usual scrape: the whole head is there, the socket takes
// the whole reply) lives on its worker's stack and needs no coroutine.
struct Progress {
  enum class Phase : uint8_t {
    kStart,     // a new request begins
    kHead,      // reading its head (and admitting it)
    kAnswer,    // admitted or refused: the reply is made and sent
    kSendRest,  // the socket took part of the reply
    kDrain,     // an unread body is read past
    kNext,      // the reply is out: another request, or rest
  };
  explicit Progress(boost::beast::flat_buffer buffer) : buffer(std::move(buffer)) {}

  boost::beast::flat_buffer buffer;  // read, not yet parsed
  std::optional<RequestParser> parser;
  // The web configuration served for this request (null without one).
  std::shared_ptr<const secure::Version> served;
  std::string rest;  // the part of the reply the socket did not take
  size_t restSent = 0;
  Phase phase = Phase::kStart;
  Wait wait = Wait::kRead;  // what the exchange waits for
  bool admitted = true;
  bool keep = false;
};

// What an exchange needs before its next step.
enum class Next : uint8_t {
  kRest,   // nothing: the connection may carry another request
  kClose,  // nothing: the connection ends
  kWait,   // the connection to become ready for progress.wait
  kAdmit,  // a bcrypt check of the request's credentials, which sets
           // progress.admitted before the next Advance
};

// Takes the exchange of an active, secured (or plain) connection as far as
// it goes without waiting. Throws only what the allocator throws; the
// caller reports it and ends the connection.
Next Advance(Connection& conn, Progress& progress);

// Runs the exchange from where Advance left it (or from the TLS handshake of
// a new session) through its waits; true when the connection may carry
// another request. An exception escaping it is the caller's to report; the
// connection is then left active.
boost::asio::awaitable<bool> Exchange(std::shared_ptr<Connection> conn, Progress progress,
                                      Next next);

}  // namespace quillon::platform::http
