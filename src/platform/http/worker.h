// The server's rooms for connections: one worker per CPU, each an event loop
// on a thread of its own with its cold set, its connection table and the
// buffers its exchanges share; and the crowd, what every worker's
// connections share with the server.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "platform/auth/verifier.h"
#include "platform/base/fd.h"
#include "platform/http/message.h"
#include "platform/http/router.h"
#include "platform/secure/reloader.h"

namespace quillon::platform::http {

class Connection;
struct FirstBytes;

// Fixed before the workers start, then read by all of them without a lock.
struct WorkerSettings {
  Handler handler;
  size_t maxHeaderBytes = 0;
  // Connections a worker keeps registered with its reactor between requests.
  size_t warmConnections = 0;
  // The accepted sockets' protocol.
  boost::asio::ip::tcp protocol = boost::asio::ip::tcp::v6();
  // The served web configuration (TLS, users, extra headers); null: plain
  // HTTP with none of them.
  const secure::Reloader* webConfig = nullptr;
  // Checks basic-auth credentials off the workers; set with webConfig.
  auth::Verifier* verifier = nullptr;
  // Fixed at start: a reload cannot turn TLS on or off.
  bool tls = false;
  // Each worker's WorkerState, made on its thread; may be null.
  std::function<std::unique_ptr<WorkerState>()> newWorkerState;
};

// Every worker's connections taken together: the stop flag they obey, their
// count (for the stop's wait and for handing memory back) and whether the
// accept loop still runs. Safe from any thread.
class Crowd {
 public:
  // Set once, by the stop; a connection that reads it rests no more.
  bool Stopping() const { return stopping_.load(); }
  void Stop() { stopping_.store(true); }

  // A connection entered a worker's table.
  void Joined();
  // A connection left its worker's table. True when a crowd of at least
  // kTrimPeak has fallen to a quarter of its peak, or a smaller one (after
  // such a fall, say) to none: memory should go back.
  bool Left();

  void SetAccepting(bool accepting);
  // Waits until no connection is left and the accept loop has ended; false
  // when the deadline passed first.
  bool WaitDrained(std::chrono::steady_clock::time_point deadline);

 private:
  void Wake();

  std::atomic<bool> stopping_{false};
  std::atomic<size_t> live_{0};
  // Most connections held at once since memory was last handed back.
  std::atomic<size_t> peak_{0};
  // Guards accepting_; the stop waits on drained_ under it, so a change of
  // live_ after the stop began is announced under it too.
  std::mutex mu_;
  std::condition_variable drained_;
  bool accepting_ = false;
};

// A small epoll set of its worker's cold connections, each armed for one
// readiness event; the worker's reactor watches the whole set as one
// descriptor.
class ColdSet {
 public:
  explicit ColdSet(boost::asio::io_context& ioc) : set_(ioc) {}
  boost::system::error_code Open();
  // Adds the descriptor armed, or arms it again after its event.
  bool Add(int fd, Connection* conn) { return Control(EPOLL_CTL_ADD, fd, conn); }
  bool Rearm(int fd, Connection* conn) { return Control(EPOLL_CTL_MOD, fd, conn); }
  // The ready events, without waiting.
  int Ready(std::span<epoll_event> events);
  // Calls `then` (without an error) once the set has a ready connection.
  void AwaitReady(std::function<void(boost::system::error_code)> then);

 private:
  bool Control(int op, int fd, Connection* conn);

  boost::asio::posix::stream_descriptor set_;
};

// One event loop and its thread. Every connection stays on the worker that
// took it: its handlers never race, so no strand is needed, and a request
// never wakes another thread. Unless said otherwise, members are used only on
// the worker's own thread.
class Worker {
 public:
  // `handBack` runs after a crowd of connections has mostly gone (on this
  // worker's thread; it should move its work elsewhere).
  Worker(const WorkerSettings& settings, Crowd& crowd, std::function<void()> handBack);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Before Start, from the thread that starts it: creates the cold set.
  boost::system::error_code Open();
  void Start();
  // From any thread: the loop stops at its next turn; Join then waits for
  // the thread (unless called on it), so call it only when no handler can be
  // running there.
  void Stop();
  void Join();

  // From the accept loop's thread: takes an accepted connection, cold.
  // Throws std::bad_alloc when out of memory.
  void Adopt(base::UniqueFd fd);
  // From the stop's thread: ends every connection waiting for a request;
  // busy ones end after their reply.
  void CloseIdle();
  // From any thread: gives the table's spare buckets back.
  void Compact();
  // From any thread: whether a handler runs on this worker now.
  bool InHandler() const { return inHandler_.load(std::memory_order_relaxed); }

  // For its connections and their exchanges.
  boost::asio::io_context& Context() { return ioc_; }
  ColdSet& Cold() { return cold_; }
  const WorkerSettings& Settings() const { return settings_; }
  bool Stopping() const { return crowd_.Stopping(); }
  // Connections registered with the reactor now, resting or waiting.
  size_t Registered() const { return registered_; }
  // Runs the handler for one request, marked as being in it.
  template <typename Call>
  auto InsideHandler(Call&& call) {
    inHandler_.store(true, std::memory_order_relaxed);
    auto result = call();
    inHandler_.store(false, std::memory_order_relaxed);
    return result;
  }
  // Made on the worker's thread when it starts, destroyed when its loop
  // ends; null without ServerOptions::newWorkerState.
  WorkerState* State() const { return state_.get(); }
  // The reply being built and sent. One exchange uses them at a time: from
  // the handler's call until the reply is in the socket or copied out, with
  // no suspension in between.
  ResponseWriter writer;
  std::string wire;
  boost::beast::flat_buffer TakeBuffer();
  void ReturnBuffer(boost::beast::flat_buffer&& buffer);
  std::unique_ptr<FirstBytes> TakeFirstBytes();
  void ReturnFirstBytes(std::unique_ptr<FirstBytes> first);

  // The only way a connection ends: closes it and drops it from the table.
  // Safe to call again. The caller holds its own reference.
  void Forget(Connection& conn);

 private:
  friend class Connection;  // its transitions keep registered_

  void AwaitCold();
  // Starts an exchange on each cold connection that became readable.
  void TakeCold();
  void StartExchange(std::shared_ptr<Connection> conn, std::unique_ptr<FirstBytes> first = {});
  // Between exchanges: warm while the worker has room for it, else cold.
  void Rest(std::shared_ptr<Connection> conn);
  // Reads the warm connection's first bytes when they come, with a buffer
  // lent for the wait, then starts an exchange on them.
  void Park(std::shared_ptr<Connection> conn);

  const WorkerSettings& settings_;
  Crowd& crowd_;
  std::function<void()> handBack_;
  boost::asio::io_context ioc_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keepRunning_{
      ioc_.get_executor()};
  ColdSet cold_{ioc_};
  size_t registered_ = 0;
  std::atomic<bool> inHandler_{false};
  // Read buffers of finished exchanges, kept for the next ones.
  std::vector<boost::beast::flat_buffer> spareBuffers_;
  // Buffers of finished waits, at most one per warm connection there was.
  std::vector<std::unique_ptr<FirstBytes>> spareFirstBytes_;

  // Guards connections_: the accept loop adds, the worker takes and drops,
  // the stop walks it.
  std::mutex mu_;
  // Ownership: a connection lives as long as its entry here plus whatever
  // handler (a pending wait, an exchange, a posted close) holds it. An entry
  // exists from Adopt until Forget, and only there; the connection's state
  // says where it is in between.
  std::unordered_map<Connection*, std::shared_ptr<Connection>> connections_;

  std::unique_ptr<WorkerState> state_;
  std::thread thread_;
};

}  // namespace quillon::platform::http
