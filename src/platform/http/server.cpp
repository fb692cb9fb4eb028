#include "platform/http/server.h"

#include "platform/http/exchange.h"

#include <netdb.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
        workers_(MakeWorkers(options.threads != 0 ? options.threads : UsableCpus())),
        acceptor_(workers_.front()->ioc) {}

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
  };

  static std::vector<std::unique_ptr<Worker>> MakeWorkers(unsigned count) {
    std::vector<std::unique_ptr<Worker>> workers;
    for (unsigned i = 0; i < count; ++i) workers.push_back(std::make_unique<Worker>());
    return workers;
  }

  // The worker the next accepted connection goes to. The turn moves on only
  // once a connection was taken: an accept that finds the backlog empty must
  // not skip a worker, or single arrivals would all land on one.
  asio::io_context& NextWorker() { return workers_[next_worker_]->ioc; }
  void WorkerTaken() { next_worker_ = (next_worker_ + 1) % workers_.size(); }

  struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    bool idle = true;  // guarded by Impl::mu_
  };

  asio::awaitable<void> AcceptLoop();
  // Registers an accepted connection and starts its session.
  void Adopt(tcp::socket socket);
  asio::awaitable<void> Session(std::shared_ptr<Connection> conn);
  // `wire` is the connection's buffer for the reply head, kept between
  // replies for its capacity.
  asio::awaitable<bool> WriteReply(Connection& conn, const ResponseWriter& writer, std::string& wire,
                                   unsigned version, bool head, bool keep_alive);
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
  tcp::acceptor acceptor_;
  std::string local_address_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool shutting_down_ = false;
  bool accepting_ = false;
  std::unordered_map<Connection*, std::shared_ptr<Connection>> connections_;
  bool threads_started_ = false;
};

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
  // The accept loop's burst must find an empty backlog without blocking.
  acceptor_.non_blocking(true, ec);
  local_address_ = EndpointText(acceptor_.local_endpoint(ec));

  {
    std::unique_lock lock(mu_);
    if (shutting_down_) {
      acceptor_.close(ec);
      return ServerClosed();
    }
    accepting_ = true;
    asio::co_spawn(acceptor_.get_executor(), AcceptLoop(), [this](std::exception_ptr) {
      std::lock_guard lock(mu_);
      accepting_ = false;
      cv_.notify_all();
    });
    threads_started_ = true;
    for (auto& worker : workers_) {
      worker->thread = std::thread([&ioc = worker->ioc] {
        for (;;) {
          try {
            ioc.run();
            return;
          } catch (...) {
            // A handler that threw must not take the server down.
          }
        }
      });
    }
    cv_.wait(lock, [&] { return !accepting_; });
  }
  return ServerClosed();
}

asio::awaitable<void> Server::Impl::AcceptLoop() {
  std::chrono::milliseconds delay{0};
  asio::steady_timer timer(acceptor_.get_executor());
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(NextWorker(), kUseTuple);
    if (!acceptor_.is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and similar: back off and try again rather than
      // stop serving.
      delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                 : std::min(delay * 2, std::chrono::milliseconds(1000));
      Diagnostic(fmt::format("http: Accept error: accept tcp {}: accept4: {}; retrying in {}",
                             local_address_, ErrnoText(ec.value()), FormatDelay(delay)));
      timer.expires_after(delay);
      co_await timer.async_wait(kUseTuple);
      continue;
    }
    delay = std::chrono::milliseconds(0);
    WorkerTaken();
    Adopt(std::move(socket));
    // Take the connections already waiting in the backlog before yielding:
    // one accept per turn queues each behind every busy connection's
    // handlers, and a burst of new clients then waits up to seconds. Errors
    // other than an empty backlog come back on the next async_accept.
    for (int taken = 1; taken < kAcceptBurst; ++taken) {
      tcp::socket next(NextWorker());
      acceptor_.accept(next, ec);
      if (ec) break;
      WorkerTaken();
      Adopt(std::move(next));
    }
  }
}

void Server::Impl::Adopt(tcp::socket socket) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  auto conn = std::make_shared<Connection>(std::move(socket));
  {
    std::lock_guard lock(mu_);
    if (shutting_down_) return;
    connections_.emplace(conn.get(), conn);
  }
  auto executor = conn->socket.get_executor();
  asio::co_spawn(executor, Session(conn), [this, raw = conn.get()](std::exception_ptr) { Forget(*raw); });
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
                                               std::string& wire, unsigned version, bool head,
                                               bool keep_alive) {
  wire.clear();
  AppendReplyHead(wire, writer, version, keep_alive, DateNow());
  std::array<asio::const_buffer, 2> buffers{asio::buffer(wire), asio::buffer(writer.Body())};
  if (head) buffers[1] = asio::const_buffer();
  auto [ec, n] = co_await asio::async_write(conn.socket, buffers, kUseTuple);
  co_return !ec;
}

asio::awaitable<void> Server::Impl::Session(std::shared_ptr<Connection> conn) {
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
    auto [ec, n] = co_await bhttp::async_read_header(conn->socket, buffer, parser, kUseTuple);
    if (ec) {
      if (ReplyToHeadFailure(ec, writer) == HeadFailure::kReply) {
        co_await WriteReply(*conn, writer, wire, 11, false, false);
      }
      break;
    }

    unsigned version = parser.version;
    bool is_head = parser.verb == bhttp::verb::head;
    bool keep_alive = Dispatch(handler_, parser, writer);
    {
      std::lock_guard lock(mu_);
      if (shutting_down_) keep_alive = false;
    }
    if (!co_await WriteReply(*conn, writer, wire, version, is_head, keep_alive)) break;
    if (!keep_alive) break;

    // Drain an unread body so the next request starts at its first byte.
    while (!parser.is_done() && parser.body_bytes <= kMaxDiscardedBody) {
      auto [body_ec, body_n] = co_await bhttp::async_read_some(conn->socket, buffer, parser, kUseTuple);
      if (body_ec) {
        keep_alive = false;
        break;
      }
    }
    if (!keep_alive || !parser.is_done()) break;
  }
  error_code ignored;
  conn->socket.shutdown(tcp::socket::shutdown_send, ignored);
}

Error Server::Impl::Shutdown(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  shutting_down_ = true;
  // Stop accepting at once.
  asio::post(acceptor_.get_executor(), [this] {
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
