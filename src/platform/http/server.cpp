#include "platform/http/server.h"

#include "platform/base/fd.h"
#include "platform/http/exchange.h"

#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

namespace quillon::platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// Most connections taken from the backlog in one turn of the accept loop.
constexpr int kAcceptBurst = 64;
// A head that failed to parse has no version to answer in.
constexpr unsigned kFailureReplyVersion = kHttp11;
// Bytes read at a time into an exchange's buffer.
constexpr size_t kReadBytes = 4096;
// Read buffers a worker keeps for its next exchanges, and the largest kept.
constexpr size_t kSpareBuffers = 4;
constexpr size_t kKeptBufferBytes = 16 * 1024;
// Connections held at once beyond which their closing hands memory back.
constexpr size_t kTrimPeak = 256;
// Ready connections taken from a worker's own epoll set per call, and per
// turn of its io_context.
constexpr int kColdBatch = 32;
constexpr int kColdTurn = 256;

// The Date header value, rendered at most once a second per thread.
std::string_view DateNow() {
  thread_local std::time_t cached_second = 0;
  thread_local char text[64];
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm;
    gmtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_second = now;
  }
  return text;
}

// The server's own diagnostics go to standard error with a date and time in
// front, outside the program's logger.
void Diagnostic(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm;
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = fmt::format("{}{}\n", stamp, message);
  [[maybe_unused]] auto ignored = ::write(STDERR_FILENO, line.data(), line.size());
}

// One worker per CPU this process may run on: under a smaller CPU set
// (taskset, a container's cpuset) more threads would only take turns.
unsigned UsableCpus() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::string FormatDelay(std::chrono::milliseconds delay) {
  if (delay >= std::chrono::seconds(1)) return fmt::format("{}s", delay.count() / 1000);
  return fmt::format("{}ms", delay.count());
}

std::string EndpointText(const tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) {
    return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  }
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

// Splits "host:port" the usual way: an IPv6 host must be bracketed.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(Error(fmt::format("listen tcp: address {}: {}", address, why)));
  };
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return fail("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return fail("too many colons in address");
  }
  if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos) {
    return fail("unexpected '[' in address");
  }
  return std::pair{std::string(host), std::string(port)};
}

Result<tcp::endpoint> ResolveListenAddress(std::string_view address) {
  auto parts = SplitHostPort(address);
  if (!parts) return std::unexpected(parts.error());
  auto& [host, port_text] = *parts;
  // Decimal with an optional sign; anything else or out of range is refused.
  std::string_view digits = port_text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  long long port = 0;
  bool valid = !digits.empty();
  for (char c : digits) {
    if (c < '0' || c > '9') { valid = false; break; }
    port = std::min<long long>(port * 10 + (c - '0'), 1000000);
  }
  if (negative) port = -port;
  if (!valid || port < 0 || port > 65535) {
    return std::unexpected(Error(fmt::format("listen tcp: address {}: invalid port", port_text)));
  }
  auto port_number = static_cast<unsigned short>(port);
  if (host.empty()) return tcp::endpoint(tcp::v6(), port_number);
  error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(ip, port_number);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    return std::unexpected(Error(fmt::format("listen tcp: lookup {}: no such host", host)));
  }
  // Prefer IPv4, as a name like localhost usually means 127.0.0.1 here.
  const addrinfo* pick = found;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) { pick = ai; break; }
  }
  tcp::endpoint endpoint;
  std::memcpy(endpoint.data(), pick->ai_addr, pick->ai_addrlen);
  ::freeaddrinfo(found);
  endpoint.port(port_number);
  return endpoint;
}

}  // namespace

class Server::Impl {
 public:
  Impl(std::string address, Handler handler, ServerOptions options)
      : address_(std::move(address)),
        handler_(std::move(handler)),
        options_(options),
        workers_(MakeWorkers(options.threads != 0 ? options.threads : UsableCpus())) {}

  ~Impl() { StopThreads(); }

  Error ListenAndServe();
  Error Shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  // Each worker's io_context is run by its one thread, and every connection
  // stays on the worker that accepted it: its handlers never race, so no
  // strand is needed, and a request never wakes another thread.
  struct Worker {
    asio::io_context ioc{1};
    asio::executor_work_guard<asio::io_context::executor_type> keepRunning{ioc.get_executor()};
    // The epoll set of the worker's connections not registered with `ioc`;
    // readable when one of them is.
    asio::posix::stream_descriptor coldSet{ioc};
    // Connections registered with `ioc`; only the worker's thread uses it.
    size_t warm = 0;
    std::thread thread;
    // Set while a handler runs, so the accept loop can pass a stuck worker by.
    std::atomic<bool> inHandler{false};
    // The reply being built and sent. One exchange uses them at a time: from
    // the handler's call until the reply is in the socket or copied out, with
    // no suspension in between.
    ResponseWriter writer;
    std::string wire;
    // Read buffers of finished exchanges, kept for the next ones.
    std::vector<beast::flat_buffer> spareBuffers;

    beast::flat_buffer TakeBuffer();
    void ReturnBuffer(beast::flat_buffer&& buffer);
  };

  static std::vector<std::unique_ptr<Worker>> MakeWorkers(unsigned count) {
    std::vector<std::unique_ptr<Worker>> workers;
    for (unsigned i = 0; i < count; ++i) workers.push_back(std::make_unique<Worker>());
    return workers;
  }

  // The worker for the next connection: the next in turn that is not inside a
  // handler, or the next in turn when all are.
  size_t PickWorker() const;

  using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;

  // Between requests a connection is this and either its descriptor in the
  // worker's epoll set (cold) or a pending readiness wait and the reactor's
  // record of the socket (warm): no buffer, no coroutine.
  struct Connection {
    Connection(Worker& w, int fd) : worker(w), socket(w.ioc), cold(fd) {}
    // Reads and writes that do not wait use the descriptor directly, so an
    // exchange that never waits never registers with the reactor.
    int Fd() { return socket.is_open() ? socket.native_handle() : cold.Get(); }

    Worker& worker;
    Socket socket;        // open while registered (warm)
    base::UniqueFd cold;  // the descriptor while not
    bool idle = true;     // guarded by Impl::mu_
  };

  asio::awaitable<void> AcceptLoop();
  // Registers an accepted connection, cold, until its first request.
  void Adopt(Worker& worker, int fd);
  // Arms the cold connection's one readiness event in the worker's set.
  static bool WatchCold(Worker& worker, Connection& conn, int op);
  // Takes the cold connections that became readable and starts an exchange
  // on each; then waits for the next.
  void TakeCold(Worker& worker);
  void AwaitCold(Worker& worker);
  // Registers a cold connection with the worker's reactor, for a wait.
  bool Register(Worker& worker, Connection& conn);
  // Between exchanges: warm while the worker has room for it, else cold.
  void Rest(Worker& worker, std::shared_ptr<Connection> conn);
  // Waits, without memory of its own, until the connection has bytes to read,
  // then starts an exchange.
  void Park(Worker& worker, std::shared_ptr<Connection> conn);
  void StartExchange(Worker& worker, std::shared_ptr<Connection> conn);
  // Answers requests while the connection has bytes buffered; true when it
  // may carry another request.
  asio::awaitable<bool> Exchange(Worker& worker, std::shared_ptr<Connection> conn);
  // Waits for and reads the rest of a message that ReadAvailable left
  // incomplete.
  asio::awaitable<error_code> ReadMessage(Worker& worker, Connection& conn,
                                          beast::flat_buffer& buffer, RequestParser& parser,
                                          Extent extent);
  // Writes what SendReply left over, waiting as long as the peer takes.
  asio::awaitable<error_code> SendRest(Worker& worker, Connection& conn, const std::string& rest);
  enum class Body { kSend, kOmit };  // a reply to HEAD omits it
  // Sends the worker's reply with one gathered write, without waiting; what
  // the socket did not take is copied into `rest` for an asynchronous write.
  // False when the connection failed.
  static bool SendReply(Worker& worker, int fd, unsigned version, Body body, Persist persist,
                        std::string& rest);
  // Marks the connection idle; false when the server is shutting down and the
  // connection should end instead.
  bool EnterIdle(Connection& conn);
  void EnterActive(Connection& conn);
  void Forget(Connection& conn);
  void StopThreads();

  std::string address_;
  Handler handler_;
  ServerOptions options_;
  std::vector<std::unique_ptr<Worker>> workers_;
  size_t nextWorker_ = 0;  // only the accept loop uses it
  // The accept loop has a context of its own, run by ListenAndServe's
  // caller, so a stuck handler can neither stall accepting nor the stop.
  asio::io_context acceptIoc_{1};
  tcp::acceptor acceptor_{acceptIoc_};
  std::string localAddress_;
  // The accepted sockets' protocol, fixed before the workers start.
  tcp protocol_ = tcp::v6();

  std::mutex mu_;
  std::condition_variable cv_;
  bool shuttingDown_ = false;
  bool accepting_ = false;
  std::unordered_map<Connection*, std::shared_ptr<Connection>> connections_;
  // Most connections held at once since memory was last handed back.
  size_t connectionPeak_ = 0;
  bool threadsStarted_ = false;
};

namespace {

std::string ExceptionText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

Error Server::Impl::ListenAndServe() {
  {
    std::lock_guard lock(mu_);
    if (shuttingDown_) return ServerClosed();
  }
  auto endpoint = ResolveListenAddress(address_);
  if (!endpoint) return endpoint.error();
  error_code ec;
  auto fail = [&](std::string_view call) {
    return Error(fmt::format("listen tcp {}: {}: {}", EndpointText(*endpoint), call,
                             ErrnoText(ec.value())));
  };
  acceptor_.open(endpoint->protocol(), ec);
  if (ec && endpoint->address().is_v6() && endpoint->address().is_unspecified()) {
    // No IPv6 on this host: all interfaces means all IPv4 ones.
    endpoint->address(asio::ip::address_v4::any());
    ec.clear();
    acceptor_.open(endpoint->protocol(), ec);
  }
  if (ec) return fail("socket");
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (endpoint->address().is_v6()) acceptor_.set_option(asio::ip::v6_only(false), ec);
  ec.clear();
  acceptor_.bind(*endpoint, ec);
  if (ec) return fail("bind");
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  // Accepts are made after a readiness wait and must find an empty backlog
  // without blocking.
  acceptor_.non_blocking(true, ec);
  localAddress_ = EndpointText(acceptor_.local_endpoint(ec));
  protocol_ = endpoint->protocol();
  for (auto& worker : workers_) {
    if (worker->coldSet.is_open()) continue;
    base::UniqueFd set(::epoll_create1(EPOLL_CLOEXEC));
    if (!set.Valid()) ec.assign(errno, asio::error::get_system_category());
    if (!ec) worker->coldSet.assign(set.Get(), ec);
    if (ec) {
      error_code ignored;
      acceptor_.close(ignored);
      return fail("epoll_create1");
    }
    set.Release();
  }

  {
    std::lock_guard lock(mu_);
    if (shuttingDown_) {
      acceptor_.close(ec);
      return ServerClosed();
    }
    accepting_ = true;
    threadsStarted_ = true;
    for (auto& worker : workers_) {
      AwaitCold(*worker);
      worker->thread = std::thread([&ioc = worker->ioc] {
        for (;;) {
          try {
            ioc.run();
            return;
          } catch (...) {
            // Connections catch their own failures; this is a last resort
            // that keeps the worker serving the others.
            Diagnostic(fmt::format("http: worker: {}", ExceptionText(std::current_exception())));
          }
        }
      });
    }
  }
  std::exception_ptr failure;
  asio::co_spawn(acceptIoc_, AcceptLoop(), [&failure](std::exception_ptr e) { failure = e; });
  try {
    acceptIoc_.run();
  } catch (...) {
    failure = std::current_exception();
  }
  acceptor_.close(ec);
  {
    std::lock_guard lock(mu_);
    accepting_ = false;
    cv_.notify_all();
  }
  // A server that can no longer accept has failed, whatever the stop does.
  if (failure) {
    return Error(fmt::format("accept tcp {}: {}", localAddress_, ExceptionText(failure)));
  }
  return ServerClosed();
}

size_t Server::Impl::PickWorker() const {
  size_t count = workers_.size();
  for (size_t i = 0; i < count; ++i) {
    size_t candidate = (nextWorker_ + i) % count;
    if (!workers_[candidate]->inHandler.load(std::memory_order_relaxed)) return candidate;
  }
  return nextWorker_;
}

asio::awaitable<void> Server::Impl::AcceptLoop() {
  std::chrono::milliseconds delay{0};
  asio::steady_timer timer(acceptIoc_);
  for (;;) {
    auto [wait_ec] = co_await acceptor_.async_wait(tcp::acceptor::wait_read, kUseTuple);
    if (!acceptor_.is_open() || wait_ec == asio::error::operation_aborted) co_return;
    // Take every connection already waiting in the backlog before waiting
    // again, handing each to a worker chosen as it is taken.
    error_code ec;
    for (int taken = 0; taken < kAcceptBurst;) {
      // A raw accept: the socket is registered with a worker's io_context
      // only once it has a request.
      int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        // A connection reset in the backlog is not the listener's failure.
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        ec.assign(errno, asio::error::get_system_category());
        break;
      }
      ++taken;
      size_t index = PickWorker();
      nextWorker_ = (index + 1) % workers_.size();
      Adopt(*workers_[index], fd);
    }
    if (!ec || ec == asio::error::would_block || ec == asio::error::try_again) {
      delay = std::chrono::milliseconds(0);
      continue;
    }
    if (!acceptor_.is_open()) co_return;
    // Out of descriptors and similar: back off and try again rather than
    // stop serving.
    delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                               : std::min(delay * 2, std::chrono::milliseconds(1000));
    Diagnostic(fmt::format("http: Accept error: accept tcp {}: accept4: {}; retrying in {}",
                           localAddress_, ErrnoText(ec.value()), FormatDelay(delay)));
    timer.expires_after(delay);
    co_await timer.async_wait(kUseTuple);
  }
}

beast::flat_buffer Server::Impl::Worker::TakeBuffer() {
  if (spareBuffers.empty()) return beast::flat_buffer();
  beast::flat_buffer buffer = std::move(spareBuffers.back());
  spareBuffers.pop_back();
  return buffer;
}

void Server::Impl::Worker::ReturnBuffer(beast::flat_buffer&& buffer) {
  // A buffer grown for an unusually long head is not worth keeping.
  if (buffer.capacity() > kKeptBufferBytes || spareBuffers.size() >= kSpareBuffers) return;
  buffer.clear();
  spareBuffers.push_back(std::move(buffer));
}

void Server::Impl::Adopt(Worker& worker, int fd) {
  base::UniqueFd owned(fd);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto conn = std::make_shared<Connection>(worker, owned.Release());
  std::lock_guard lock(mu_);
  if (shuttingDown_) return;
  connections_.emplace(conn.get(), conn);
  connectionPeak_ = std::max(connectionPeak_, connections_.size());
  // Armed under the lock, so the stop's close of this connection comes after.
  if (!WatchCold(worker, *conn, EPOLL_CTL_ADD)) connections_.erase(conn.get());
}

bool Server::Impl::WatchCold(Worker& worker, Connection& conn, int op) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  event.data.ptr = &conn;
  return ::epoll_ctl(worker.coldSet.native_handle(), op, conn.cold.Get(), &event) == 0;
}

void Server::Impl::AwaitCold(Worker& worker) {
  worker.coldSet.async_wait(asio::posix::stream_descriptor::wait_read,
                            [this, &worker](error_code ec) {
                              if (!ec) TakeCold(worker);
                            });
}

void Server::Impl::TakeCold(Worker& worker) {
  // Many per turn, as the reactor serves every ready warm connection in one
  // turn: one batch per turn served the warm ones many times for each cold
  // one. Not all: each exchange finished here holds its frame until its
  // completion runs, after this turn.
  std::array<epoll_event, kColdBatch> events;
  int n;
  int taken = 0;
  do {
    n = ::epoll_wait(worker.coldSet.native_handle(), events.data(), kColdBatch, 0);
    for (int i = 0; i < n; ++i) {
      std::shared_ptr<Connection> conn;
      {
        std::lock_guard lock(mu_);
        auto it = connections_.find(static_cast<Connection*>(events[i].data.ptr));
        if (it == connections_.end()) continue;
        conn = it->second;
      }
      // The descriptor stays in the set, disarmed, until the connection rests
      // cold again or closes.
      StartExchange(worker, std::move(conn));
    }
    taken += n;
  } while (n == kColdBatch && taken < kColdTurn);
  // A full batch may have left ready ones behind, which wake no one again.
  if (n == kColdBatch) {
    asio::post(worker.ioc, [this, &worker] { TakeCold(worker); });
  } else {
    AwaitCold(worker);
  }
}

bool Server::Impl::Register(Worker& worker, Connection& conn) {
  if (conn.socket.is_open()) return true;
  error_code ec;
  conn.socket.assign(protocol_, conn.cold.Get(), ec);
  if (ec) return false;
  conn.cold.Release();
  ++worker.warm;
  return true;
}

void Server::Impl::Rest(Worker& worker, std::shared_ptr<Connection> conn) {
  // Asio keeps the record of every descriptor it ever registered for reuse,
  // so past the limit a connection gives its registration back.
  bool registered = conn->socket.is_open();
  if (worker.warm + (registered ? 0 : 1) <= options_.warmConnections) {
    if (!Register(worker, *conn)) return Forget(*conn);
    return Park(worker, std::move(conn));
  }
  if (registered) {
    error_code ec;
    int fd = conn->socket.release(ec);
    if (ec) return Forget(*conn);
    --worker.warm;
    conn->cold.Reset(fd);
  }
  if (!EnterIdle(*conn) || !WatchCold(worker, *conn, EPOLL_CTL_MOD)) Forget(*conn);
}

void Server::Impl::Park(Worker& worker, std::shared_ptr<Connection> conn) {
  if (!EnterIdle(*conn)) return Forget(*conn);
  Connection& raw = *conn;
  raw.socket.async_wait(Socket::wait_read,
                        [this, &worker, conn = std::move(conn)](error_code ec) mutable {
                          if (ec) return Forget(*conn);
                          StartExchange(worker, std::move(conn));
                        });
}

void Server::Impl::StartExchange(Worker& worker, std::shared_ptr<Connection> conn) {
  auto done = [this, &worker, conn](std::exception_ptr e, bool keep) {
    if (e) {
      // The connection is closed below; its peer sees the connection end.
      tcp::endpoint remote;
      socklen_t size = static_cast<socklen_t>(remote.capacity());
      if (::getpeername(conn->Fd(), remote.data(), &size) == 0) remote.resize(size);
      Diagnostic(fmt::format("http: panic serving {}: {}", EndpointText(remote), ExceptionText(e)));
    }
    if (!e && keep) return Rest(worker, conn);
    Forget(*conn);
  };
  asio::co_spawn(worker.ioc, Exchange(worker, std::move(conn)), std::move(done));
}

namespace {

error_code LastError() { return error_code(errno, asio::error::get_system_category()); }

// Reads what the socket holds without waiting and parses it, until the
// parser is done (empty result) or fails, or more bytes must be awaited
// (need_more).
error_code ReadAvailable(int fd, beast::flat_buffer& buffer, RequestParser& parser, Extent extent) {
  for (;;) {
    error_code ec = ParseBuffered(parser, buffer, extent);
    if (ec != bhttp::error::need_more) return ec;
    auto space = buffer.prepare(kReadBytes);
    ssize_t n = ::recv(fd, space.data(), space.size(), 0);
    if (n == 0) return ParseAtEof(parser);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return bhttp::error::need_more;
      return LastError();
    }
    buffer.commit(static_cast<size_t>(n));
  }
}

}  // namespace

asio::awaitable<error_code> Server::Impl::ReadMessage(Worker& worker, Connection& conn,
                                                      beast::flat_buffer& buffer,
                                                      RequestParser& parser, Extent extent) {
  // Out of memory for the reactor's record: the connection just ends.
  if (!Register(worker, conn)) co_return asio::error::operation_aborted;
  for (;;) {
    auto [ec] = co_await conn.socket.async_wait(Socket::wait_read, kUseTuple);
    if (ec) co_return ec;
    ec = ReadAvailable(conn.Fd(), buffer, parser, extent);
    if (ec != bhttp::error::need_more) co_return ec;
  }
}

asio::awaitable<error_code> Server::Impl::SendRest(Worker& worker, Connection& conn,
                                                   const std::string& rest) {
  if (!Register(worker, conn)) co_return asio::error::operation_aborted;
  auto [ec, n] = co_await asio::async_write(conn.socket, asio::buffer(rest), kUseTuple);
  co_return ec;
}

bool Server::Impl::SendReply(Worker& worker, int fd, unsigned version, Body body, Persist persist,
                             std::string& rest) {
  std::string& wire = worker.wire;
  wire.clear();
  AppendReplyHead(wire, worker.writer, version, persist, DateNow());
  std::string_view reply_body = body == Body::kOmit ? std::string_view() : worker.writer.Body();
  std::array<asio::const_buffer, 2> buffers{asio::buffer(wire), asio::buffer(reply_body)};
  std::array<iovec, 2> parts{iovec{wire.data(), wire.size()},
                             iovec{const_cast<char*>(reply_body.data()), reply_body.size()}};
  msghdr message{};
  message.msg_iov = parts.data();
  message.msg_iovlen = parts.size();
  ssize_t written;
  do {
    written = ::sendmsg(fd, &message, MSG_NOSIGNAL);
  } while (written < 0 && errno == EINTR);
  size_t sent = written > 0 ? static_cast<size_t>(written) : 0;
  if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
  size_t total = asio::buffer_size(buffers);
  if (sent < total) {
    // A peer that reads slower than we write: the rest moves out of the
    // worker's buffers, which the next exchange on this worker needs.
    rest.clear();
    rest.reserve(total - sent);
    for (const asio::const_buffer& part : buffers) {
      size_t skip = std::min(sent, part.size());
      rest.append(static_cast<const char*>(part.data()) + skip, part.size() - skip);
      sent -= skip;
    }
  }
  return true;
}

asio::awaitable<bool> Server::Impl::Exchange(Worker& worker, std::shared_ptr<Connection> conn) {
  EnterActive(*conn);
  Connection& c = *conn;
  ResponseWriter& writer = worker.writer;
  beast::flat_buffer buffer = worker.TakeBuffer();
  std::string rest;
  bool keep = false;
  do {
    RequestParser parser(options_.maxHeaderBytes);
    error_code ec = ReadAvailable(c.Fd(), buffer, parser, Extent::kHead);
    if (ec == bhttp::error::need_more) {
      ec = co_await ReadMessage(worker, c, buffer, parser, Extent::kHead);
    }
    if (ec) {
      if (ReplyToHeadFailure(ec, writer) == HeadFailure::kReply &&
          SendReply(worker, c.Fd(), kFailureReplyVersion, Body::kSend, Persist::kClose, rest) &&
          !rest.empty()) {
        co_await SendRest(worker, c, rest);
      }
      keep = false;
      break;
    }

    unsigned version = parser.version;
    bool is_head = parser.verb == bhttp::verb::head;
    worker.inHandler.store(true, std::memory_order_relaxed);
    keep = Dispatch(handler_, parser, writer);
    worker.inHandler.store(false, std::memory_order_relaxed);
    {
      std::lock_guard lock(mu_);
      if (shuttingDown_) keep = false;
    }
    if (!SendReply(worker, c.Fd(), version, is_head ? Body::kOmit : Body::kSend,
                   keep ? Persist::kKeepAlive : Persist::kClose, rest)) {
      keep = false;
      break;
    }
    if (!rest.empty()) {
      error_code write_ec = co_await SendRest(worker, c, rest);
      std::string().swap(rest);
      if (write_ec) {
        keep = false;
        break;
      }
    }
    if (!keep) break;

    // Drain an unread body so the next request starts at its first byte.
    if (!parser.is_done()) {
      ec = ReadAvailable(c.Fd(), buffer, parser, Extent::kMessage);
      if (ec == bhttp::error::need_more) {
        ec = co_await ReadMessage(worker, c, buffer, parser, Extent::kMessage);
      }
      if (ec || !parser.is_done()) {
        keep = false;
        break;
      }
    }
  } while (buffer.size() != 0);
  worker.ReturnBuffer(std::move(buffer));
  co_return keep;
}

bool Server::Impl::EnterIdle(Connection& conn) {
  std::lock_guard lock(mu_);
  conn.idle = true;
  return !shuttingDown_;
}

void Server::Impl::EnterActive(Connection& conn) {
  std::lock_guard lock(mu_);
  conn.idle = false;
}

void Server::Impl::Forget(Connection& conn) {
  if (conn.socket.is_open()) {
    error_code ec;
    conn.socket.shutdown(Socket::shutdown_send, ec);
    conn.socket.close(ec);
    --conn.worker.warm;
  } else if (conn.cold.Valid()) {
    ::shutdown(conn.cold.Get(), SHUT_WR);
    conn.cold.Reset();
  }
  bool trim = false;
  {
    std::lock_guard lock(mu_);
    connections_.erase(&conn);
    // After a crowd of connections has mostly gone, hand the memory it left
    // free back to the system; the allocator keeps freed pages otherwise.
    if (connectionPeak_ >= kTrimPeak && connections_.size() <= connectionPeak_ / 4) {
      connectionPeak_ = connections_.size();
      connections_.rehash(0);
      trim = true;
    }
    cv_.notify_all();
  }
  // On the accept loop's thread, which never delays a request.
  if (trim) asio::post(acceptIoc_, [] { ::malloc_trim(0); });
}

Error Server::Impl::Shutdown(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  shuttingDown_ = true;
  // Stop accepting at once: the accept loop's context never runs a handler,
  // so this happens whatever the workers are doing.
  asio::post(acceptIoc_, [this] {
    error_code ec;
    acceptor_.close(ec);
  });
  // Close connections that wait for a request; busy ones close themselves
  // after their reply.
  for (auto& [raw, conn] : connections_) {
    asio::post(conn->socket.get_executor(), [this, conn] {
      bool idle;
      {
        std::lock_guard inner(mu_);
        idle = conn->idle;
      }
      if (!idle) return;
      error_code ec;
      if (conn->socket.is_open()) {
        conn->socket.cancel(ec);
      } else if (conn->cold.Valid()) {
        Forget(*conn);
      }
    });
  }
  bool drained = cv_.wait_until(lock, deadline, [&] {
    return connections_.empty() && !accepting_;
  });
  lock.unlock();
  // Handlers still running are left to finish, or to end with the process;
  // the workers are joined only when no connection is left to run one.
  if (!drained) return DeadlineExceeded();
  StopThreads();
  return Error();
}

void Server::Impl::StopThreads() {
  {
    std::lock_guard lock(mu_);
    if (!threadsStarted_) return;
    threadsStarted_ = false;
  }
  for (auto& worker : workers_) worker->ioc.stop();
  for (auto& worker : workers_) {
    if (!worker->thread.joinable()) continue;
    if (worker->thread.get_id() == std::this_thread::get_id()) {
      worker->thread.detach();
    } else {
      worker->thread.join();
    }
  }
}

Server::Server(std::string address, Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(address), std::move(handler), options)) {}

Server::~Server() = default;

Error Server::ListenAndServe() { return impl_->ListenAndServe(); }

Error Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  return impl_->Shutdown(deadline);
}

const Error& Server::ServerClosed() {
  static const Error error("http: Server closed");
  return error;
}

const Error& Server::DeadlineExceeded() {
  static const Error error("context deadline exceeded");
  return error;
}

}  // namespace quillon::platform::http
