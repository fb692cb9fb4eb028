// An HTTP/1.0 and 1.1 server, plain or over TLS with basic auth: one
// coroutine per connection on a small pool of threads, keep-alive, a request-head limit answered with 431, and a
// graceful shutdown that closes idle connections at once and waits for
// requests in flight until a deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/errors/error.h"
#include "platform/http/router.h"
#include "platform/http/worker_state.h"
#include "platform/secure/reloader.h"

namespace quillon::platform::http {

struct ServerOptions {
  // Largest request head accepted; a longer one gets 431.
  size_t maxHeaderBytes = (1 << 20) + 4096;
  // The memory all unfinished request heads may hold together (the buffers
  // of heads that wait for more bytes; a head that comes whole is never
  // counted). Past it, the workers holding more than their part close their
  // largest heads first (the oldest of equal ones first). 64 MiB is 60
  // heads at the 1 MiB limit, or 16,000 partial heads of a few hundred bytes
  // (4 KiB of buffer each) at once, which no set of scrapers comes near; a
  // stranger's unended heads can make it hold no more. 0: no limit.
  size_t headBudget = size_t{64} << 20;
  // Threads that run connections; 0 means one per core.
  unsigned threads = 0;
  // Idle connections a thread keeps registered with its reactor, woken
  // without extra system calls; the others wait in a plain epoll set, which
  // costs the process almost nothing (see docs/architecture.md).
  size_t warmConnections = 32;
  // The web configuration to serve with (TLS, basic-auth users, extra
  // headers), kept alive by the caller until the server is gone; null: plain
  // HTTP. Whether TLS is on is fixed by its version at construction.
  const secure::Reloader* webConfig = nullptr;
  // Listening TCP sockets to serve on instead of binding the address, such
  // as those a service manager handed over; the server takes them over and
  // serves them all on the same workers.
  std::vector<int> listenFds = {};
  // Called once the listeners are open and the workers run, just before the
  // first accept, with the addresses listened on (", " between them).
  std::function<void(const std::string& address)> listening = nullptr;
  // How long a TLS client has from its connection's arrival to complete the
  // handshake; then the connection is closed. Long enough for a client
  // across the world on a lossy link (a few round trips and retransmits),
  // short enough that silent clients cannot hold descriptors for long.
  std::chrono::milliseconds handshakeTimeout = std::chrono::seconds(10);
  // Makes the state a handler keeps for one worker (Request::workerState),
  // once on each worker's thread; null: none.
  std::function<std::unique_ptr<WorkerState>()> newWorkerState = nullptr;
};

class Server {
 public:
  // `address` is "host:port" as given (an IPv6 host must be in brackets).
  Server(std::string address, Handler handler, ServerOptions options = {});
  // Stops the workers and joins their threads. After a stop whose deadline
  // passed, that join waits for the handlers still running to return, for
  // as long as they take: a caller that cannot wait leaves the server alive
  // and ends the process instead.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens and serves until Shutdown. Always returns an error: ServerClosed()
  // after a shutdown, or the failure ("listen tcp 127.0.0.1:8080: bind:
  // address already in use").
  Error ListenAndServe();

  // Stops accepting at once, closes idle connections and waits until the
  // requests in flight are answered. Returns DeadlineExceeded() when the
  // deadline passes first. Safe to call from another thread than
  // ListenAndServe's, and before it.
  Error Shutdown(std::chrono::steady_clock::time_point deadline);

  // A health check of the serving path: `passed` runs once the accept loop
  // and every worker have each taken a turn, on the thread of the last; never
  // while one of them is held inside a handler. From any thread.
  void Probe(std::function<void()> passed);

  // TLS handshakes that failed (timeouts included), and those ended by their
  // deadline, since the start. From any thread.
  [[nodiscard]] uint64_t HandshakeFailures() const;
  [[nodiscard]] uint64_t HandshakeTimeouts() const;

  // The fixed results, recognisable with Error::Is.
  static const Error& ServerClosed();
  static const Error& DeadlineExceeded();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillon::platform::http
