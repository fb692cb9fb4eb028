#include "platform/http/server.h"

#include <netdb.h>
#include <unistd.h>

#include <algorithm>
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
// Unread request body beyond this is not drained; the connection is closed.
constexpr size_t kMaxDiscardedBody = 256 * 1024;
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

// Parses one request into our own plain record. Beast's own header container
// refuses (by throwing) values over 64 KiB, far below the head limit we
// accept, so heads are collected here instead. A body is counted and
// dropped: no route reads one.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  unsigned version = 11;
  bhttp::verb verb = bhttp::verb::unknown;
  std::vector<HeaderField> headers;
  bool expects_continue = false;
  size_t body_bytes = 0;

 private:
  void on_request_impl(bhttp::verb v, beast::string_view method_text, beast::string_view target_text,
                       int version_number, error_code&) override {
    verb = v;
    method.assign(method_text.data(), method_text.size());
    target.assign(target_text.data(), target_text.size());
    version = static_cast<unsigned>(version_number);
  }
  void on_response_impl(int, beast::string_view, int, error_code& ec) override {
    ec = bhttp::error::bad_method;
  }
  void on_field_impl(bhttp::field name, beast::string_view name_text, beast::string_view value,
                     error_code&) override {
    if (name == bhttp::field::expect && beast::iequals(value, "100-continue")) {
      expects_continue = true;
    }
    headers.push_back({std::string(name_text.data(), name_text.size()),
                       std::string(value.data(), value.size())});
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code&) override {
    body_bytes += body.size();
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    body_bytes += body.size();
    return body.size();
  }
  void on_finish_impl(error_code&) override {}
};

}  // namespace

class Server::Impl {
 public:
  Impl(std::string address, Handler handler, ServerOptions options)
      : address_(std::move(address)),
        handler_(std::move(handler)),
        options_(options),
        acceptor_(asio::make_strand(ioc_)) {}

  ~Impl() { StopThreads(); }

  Error ListenAndServe();
  Error Shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    bool idle = true;  // guarded by Impl::mu_
  };

  asio::awaitable<void> AcceptLoop();
  // Registers an accepted connection and starts its session.
  void Adopt(tcp::socket socket);
  asio::awaitable<void> Session(std::shared_ptr<Connection> conn);
  asio::awaitable<bool> WriteReply(Connection& conn, ResponseWriter& writer, unsigned version,
                                   bool head, bool keep_alive);
  // Marks the connection idle; false when the server is shutting down and the
  // connection should end instead.
  bool EnterIdle(Connection& conn);
  void EnterActive(Connection& conn);
  void Forget(Connection& conn);
  void StopThreads();

  std::string address_;
  Handler handler_;
  ServerOptions options_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::string local_address_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool shutting_down_ = false;
  bool accepting_ = false;
  std::unordered_map<Connection*, std::shared_ptr<Connection>> connections_;
  std::vector<std::thread> threads_;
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

  unsigned count = options_.threads != 0 ? options_.threads
                                         : std::max(1u, std::thread::hardware_concurrency());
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
    for (unsigned i = 0; i < count; ++i) {
      threads_.emplace_back([this] {
        for (;;) {
          try {
            ioc_.run();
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
    auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(ioc_), kUseTuple);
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
    Adopt(std::move(socket));
    // Take the connections already waiting in the backlog before yielding:
    // one accept per turn queues each behind every busy connection's
    // handlers, and a burst of new clients then waits up to seconds. Errors
    // other than an empty backlog come back on the next async_accept.
    for (int taken = 1; taken < kAcceptBurst; ++taken) {
      tcp::socket next(asio::make_strand(ioc_));
      acceptor_.accept(next, ec);
      if (ec) break;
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

asio::awaitable<bool> Server::Impl::WriteReply(Connection& conn, ResponseWriter& writer,
                                               unsigned version, bool head, bool keep_alive) {
  bhttp::response<bhttp::string_body> reply(static_cast<bhttp::status>(writer.Status()), version);
  for (const HeaderField& field : writer.Headers()) reply.insert(field.name, field.value);
  reply.set(bhttp::field::date, DateNow());
  reply.keep_alive(keep_alive);
  size_t length = writer.Body().size();
  if (!head) reply.body().swap(writer.Body());
  reply.content_length(length);
  bhttp::response_serializer<bhttp::string_body> serializer(reply);
  if (head) serializer.split(true);
  error_code ec;
  if (head) {
    std::tie(ec, std::ignore) = co_await bhttp::async_write_header(conn.socket, serializer, kUseTuple);
  } else {
    std::tie(ec, std::ignore) = co_await bhttp::async_write(conn.socket, serializer, kUseTuple);
    // Keep the buffer's capacity for the next reply on this connection.
    writer.Body().swap(reply.body());
  }
  co_return !ec;
}

asio::awaitable<void> Server::Impl::Session(std::shared_ptr<Connection> conn) {
  beast::flat_buffer buffer;
  ResponseWriter writer;
  for (;;) {
    if (buffer.size() == 0) {
      if (!EnterIdle(*conn)) break;
      auto [ec, n] = co_await conn->socket.async_read_some(buffer.prepare(4096), kUseTuple);
      if (ec) break;
      buffer.commit(n);
    }
    EnterActive(*conn);

    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<size_t>(options_.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
    parser.body_limit(boost::none);
    auto [ec, n] = co_await bhttp::async_read_header(conn->socket, buffer, parser, kUseTuple);
    writer.Reset();
    if (ec == bhttp::error::header_limit) {
      writer.SetHeader("Content-Type", "text/plain; charset=utf-8");
      writer.WriteHeader(431);
      writer.Write("431 Request Header Fields Too Large");
      co_await WriteReply(*conn, writer, 11, false, false);
      break;
    }
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
      break;
    }
    if (ec) {
      writer.SetHeader("Content-Type", "text/plain; charset=utf-8");
      writer.WriteHeader(400);
      writer.Write("400 Bad Request");
      co_await WriteReply(*conn, writer, 11, false, false);
      break;
    }

    bool keep_alive = parser.keep_alive();
    unsigned version = parser.version;
    bool is_head = parser.verb == bhttp::verb::head;
    Request request(std::move(parser.method), std::move(parser.target), std::move(parser.headers));
    try {
      handler_(writer, request);
    } catch (...) {
      writer.Reset();
      writer.SetHeader("Content-Type", "text/plain; charset=utf-8");
      writer.WriteHeader(500);
      writer.Write("500 Internal Server Error");
      keep_alive = false;
    }
    {
      std::lock_guard lock(mu_);
      if (shutting_down_) keep_alive = false;
    }
    // A client waiting for permission to send a body it was never asked for
    // cannot be trusted to start the next request cleanly.
    if (parser.expects_continue && !parser.is_done()) keep_alive = false;
    if (!co_await WriteReply(*conn, writer, version, is_head, keep_alive)) break;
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
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  if (threads.empty()) return;
  ioc_.stop();
  for (auto& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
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
