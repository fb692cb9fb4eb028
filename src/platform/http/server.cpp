#include "platform/http/server.h"

#include "platform/http/exchange.h"

#include <netdb.h>
#include <sched.h>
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
constexpr unsigned kFailureReplyVersion = 11;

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
    asio::executor_work_guard<asio::io_context::executor_type> keep_running{ioc.get_executor()};
    std::thread thread;
    // Set while a handler runs, so the accept loop can pass a stuck worker by.
    std::atomic<bool> in_handler{false};
  };

  static std::vector<std::unique_ptr<Worker>> MakeWorkers(unsigned count) {
    std::vector<std::unique_ptr<Worker>> workers;
    for (unsigned i = 0; i < count; ++i) workers.push_back(std::make_unique<Worker>());
    return workers;
  }

  // The worker for the next connection: the next in turn that is not inside a
  // handler, or the next in turn when all are.
  size_t PickWorker() const;

  struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    bool idle = true;  // guarded by Impl::mu_
  };

  asio::awaitable<void> AcceptLoop();
  // Registers an accepted connection and starts its session.
  void Adopt(Worker& worker, tcp::socket socket);
  asio::awaitable<void> Session(Worker& worker, std::shared_ptr<Connection> conn);
  // Reads until `parser` has the head (`header_only`) or the whole message.
  asio::awaitable<error_code> ReadMessage(Connection& conn, beast::flat_buffer& buffer,
                                          RequestParser& parser, bool header_only);
  // `wire` is the connection's buffer for the reply head, kept between
  // replies for its capacity.
  enum class Body { kSend, kOmit };  // a reply to HEAD omits it
  enum class Persist { kKeepAlive, kClose };
  asio::awaitable<bool> WriteReply(Connection& conn, const ResponseWriter& writer, std::string& wire,
                                   unsigned version, Body body, Persist persist);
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
  size_t next_worker_ = 0;  // only the accept loop uses it
  // The accept loop has a context of its own, run by ListenAndServe's
  // caller, so a stuck handler can neither stall accepting nor the stop.
  asio::io_context accept_ioc_{1};
  tcp::acceptor acceptor_{accept_ioc_};
  std::string local_address_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool shutting_down_ = false;
  bool accepting_ = false;
  std::unordered_map<Connection*, std::shared_ptr<Connection>> connections_;
  bool threads_started_ = false;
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
    if (shutting_down_) return ServerClosed();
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
  local_address_ = EndpointText(acceptor_.local_endpoint(ec));

  {
    std::lock_guard lock(mu_);
    if (shutting_down_) {
      acceptor_.close(ec);
      return ServerClosed();
    }
    accepting_ = true;
    threads_started_ = true;
    for (auto& worker : workers_) {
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
  asio::co_spawn(accept_ioc_, AcceptLoop(), [&failure](std::exception_ptr e) { failure = e; });
  try {
    accept_ioc_.run();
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
    return Error(fmt::format("accept tcp {}: {}", local_address_, ExceptionText(failure)));
  }
  return ServerClosed();
}

size_t Server::Impl::PickWorker() const {
  size_t count = workers_.size();
  for (size_t i = 0; i < count; ++i) {
    size_t candidate = (next_worker_ + i) % count;
    if (!workers_[candidate]->in_handler.load(std::memory_order_relaxed)) return candidate;
  }
  return next_worker_;
}

asio::awaitable<void> Server::Impl::AcceptLoop() {
  std::chrono::milliseconds delay{0};
  asio::steady_timer timer(accept_ioc_);
  for (;;) {
    auto [wait_ec] = co_await acceptor_.async_wait(tcp::acceptor::wait_read, kUseTuple);
    if (!acceptor_.is_open() || wait_ec == asio::error::operation_aborted) co_return;
    // Take every connection already waiting in the backlog before waiting
    // again, handing each to a worker chosen as it is taken.
    error_code ec;
    for (int taken = 0; taken < kAcceptBurst; ++taken) {
      size_t index = PickWorker();
      tcp::socket socket(workers_[index]->ioc);
      acceptor_.accept(socket, ec);
      if (ec) break;
      // The turn moves on only once a connection was taken: an accept that
      // finds the backlog empty must not skip a worker.
      next_worker_ = (index + 1) % workers_.size();
      Adopt(*workers_[index], std::move(socket));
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
                           local_address_, ErrnoText(ec.value()), FormatDelay(delay)));
    timer.expires_after(delay);
    co_await timer.async_wait(kUseTuple);
  }
}

void Server::Impl::Adopt(Worker& worker, tcp::socket socket) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  auto conn = std::make_shared<Connection>(std::move(socket));
  {
    std::lock_guard lock(mu_);
    if (shutting_down_) return;
    connections_.emplace(conn.get(), conn);
  }
  asio::co_spawn(worker.ioc, Session(worker, conn), [this, raw = conn.get()](std::exception_ptr e) {
    if (e) {
      // The connection is closed below; its peer sees the connection end.
      error_code ignored;
      auto remote = raw->socket.remote_endpoint(ignored);
      Diagnostic(fmt::format("http: panic serving {}: {}", EndpointText(remote), ExceptionText(e)));
    }
    Forget(*raw);
  });
}
bool Server::Impl::EnterIdle(Connection& conn) {
  std::lock_guard lock(mu_);
  conn.idle = true;
  return !shutting_down_;
}

void Server::Impl::EnterActive(Connection& conn) {
  std::lock_guard lock(mu_);
  conn.idle = false;
}

void Server::Impl::Forget(Connection& conn) {
  error_code ec;
  conn.socket.close(ec);
  std::lock_guard lock(mu_);
  connections_.erase(&conn);
  cv_.notify_all();
}

asio::awaitable<bool> Server::Impl::WriteReply(Connection& conn, const ResponseWriter& writer,
                                               std::string& wire, unsigned version, Body body,
                                               Persist persist) {
  wire.clear();
  AppendReplyHead(wire, writer, version, persist == Persist::kKeepAlive, DateNow());
  std::array<asio::const_buffer, 2> buffers{asio::buffer(wire), asio::buffer(writer.Body())};
  if (body == Body::kOmit) buffers[1] = asio::const_buffer();
  auto [ec, n] = co_await asio::async_write(conn.socket, buffers, kUseTuple);
  co_return !ec;
}

asio::awaitable<error_code> Server::Impl::ReadMessage(Connection& conn, beast::flat_buffer& buffer,
                                                      RequestParser& parser, bool header_only) {
  // Parsing happens here, in the connection's coroutine, rather than inside
  // a composed read operation: whatever the parser throws then ends this
  // connection alone and is reported with it.
  for (;;) {
    error_code ec = ParseBuffered(parser, buffer, header_only);
    if (ec != bhttp::error::need_more) co_return ec;
    auto [read_ec, n] = co_await conn.socket.async_read_some(buffer.prepare(4096), kUseTuple);
    if (read_ec == asio::error::eof) co_return ParseAtEof(parser);
    if (read_ec) co_return read_ec;
    buffer.commit(n);
  }
}

asio::awaitable<void> Server::Impl::Session(Worker& worker, std::shared_ptr<Connection> conn) {
  beast::flat_buffer buffer;
  ResponseWriter writer;
  std::string wire;
  for (;;) {
    if (buffer.size() == 0) {
      if (!EnterIdle(*conn)) break;
      auto [ec, n] = co_await conn->socket.async_read_some(buffer.prepare(4096), kUseTuple);
      if (ec) break;
      buffer.commit(n);
    }
    EnterActive(*conn);

    RequestParser parser(options_.max_header_bytes);
    error_code ec = ParseBuffered(parser, buffer, true);
    if (ec == bhttp::error::need_more) ec = co_await ReadMessage(*conn, buffer, parser, true);
    if (ec) {
      if (ReplyToHeadFailure(ec, writer) == HeadFailure::kReply) {
        co_await WriteReply(*conn, writer, wire, kFailureReplyVersion, Body::kSend,
                            Persist::kClose);
      }
      break;
    }

    unsigned version = parser.version;
    bool is_head = parser.verb == bhttp::verb::head;
    worker.in_handler.store(true, std::memory_order_relaxed);
    bool keep_alive = Dispatch(handler_, parser, writer);
    worker.in_handler.store(false, std::memory_order_relaxed);
    {
      std::lock_guard lock(mu_);
      if (shutting_down_) keep_alive = false;
    }
    if (!co_await WriteReply(*conn, writer, wire, version, is_head ? Body::kOmit : Body::kSend,
                             keep_alive ? Persist::kKeepAlive : Persist::kClose)) {
      break;
    }
    if (!keep_alive) break;

    // Drain an unread body so the next request starts at its first byte.
    if (!parser.is_done()) {
      if (co_await ReadMessage(*conn, buffer, parser, false) || !parser.is_done()) break;
    }
  }
  error_code ignored;
  conn->socket.shutdown(tcp::socket::shutdown_send, ignored);
}

Error Server::Impl::Shutdown(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  shutting_down_ = true;
  // Stop accepting at once: the accept loop's context never runs a handler,
  // so this happens whatever the workers are doing.
  asio::post(accept_ioc_, [this] {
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
      error_code ec;
      if (idle) conn->socket.cancel(ec);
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
    if (!threads_started_) return;
    threads_started_ = false;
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
