#include "platform/http/acceptor.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <limits>
#include <mutex>
#include <new>

#include <boost/asio.hpp>
#include <fmt/format.h>

#include "platform/base/fd.h"
#include "platform/base/fd_reserve.h"
#include "platform/http/connection.h"
#include "platform/http/diagnostic.h"
#include "platform/http/listen_address.h"
#include "platform/http/worker.h"

namespace quillon::platform::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// Most connections taken from the backlog in one turn of the accept loop.
constexpr int kAcceptBurst = 64;

std::string FormatDelay(std::chrono::milliseconds delay) {
  if (delay >= std::chrono::seconds(1)) return fmt::format("{}s", delay.count() / 1000);
  return fmt::format("{}ms", delay.count());
}

// The keep-alive connection idle the longest, as the workers name theirs.
struct RoomSearch {
  std::mutex mu;
  size_t left = 0;
  Worker* worker = nullptr;
  std::shared_ptr<Connection> conn;
  uint64_t since = std::numeric_limits<uint64_t>::max();
  std::function<void()> done;
};

// Whether a connection waits in the listening socket's backlog: accept4
// fails for want of a descriptor before it looks there.
bool Waiting(int listener) {
  pollfd ready{.fd = listener, .events = POLLIN, .revents = 0};
  return ::poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0;
}

}  // namespace

Acceptor::Acceptor(const std::vector<std::unique_ptr<Worker>>& workers) : workers_(workers) {}

Error Acceptor::Listen(tcp::endpoint endpoint) {
  auto listener = std::make_unique<Listener>(ioc_);
  tcp::acceptor& acceptor = listener->acceptor;
  error_code ec;
  auto fail = [&](std::string_view call) {
    return Error(fmt::format("listen tcp {}: {}: {}", EndpointText(endpoint), call,
                             ErrnoText(ec.value())));
  };
  acceptor.open(endpoint.protocol(), ec);
  if (ec && endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
    // No IPv6 on this host: all interfaces means all IPv4 ones.
    endpoint.address(asio::ip::address_v4::any());
    ec.clear();
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("socket");
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  ec.clear();
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  // Accepts are made after a readiness wait and must find an empty backlog
  // without blocking.
  acceptor.non_blocking(true, ec);
  listener->address = EndpointText(acceptor.local_endpoint(ec));
  listener->protocol = endpoint.protocol();
  listeners_.push_back(std::move(listener));
  return Error();
}

Error Acceptor::Adopt(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return Error(fmt::format("listen on descriptor {}: getsockname: {}", fd, ErrnoText(errno)));
  }
  tcp protocol = address.ss_family == AF_INET ? tcp::v4() : tcp::v6();
  auto listener = std::make_unique<Listener>(ioc_);
  error_code ec;
  listener->acceptor.assign(protocol, fd, ec);
  if (ec) return Error(fmt::format("listen on descriptor {}: {}", fd, ErrnoText(ec.value())));
  listener->acceptor.non_blocking(true, ec);
  listener->address = EndpointText(listener->acceptor.local_endpoint(ec));
  listener->protocol = protocol;
  listeners_.push_back(std::move(listener));
  return Error();
}

std::vector<std::string> Acceptor::LocalAddresses() const {
  std::vector<std::string> out;
  out.reserve(listeners_.size());
  for (const auto& listener : listeners_) out.push_back(listener->address);
  return out;
}

Error Acceptor::Run() {
  static_cast<void>(base::FillReserve());
  std::exception_ptr failure;
  std::string failed_address;
  for (auto& listener : listeners_) {
    asio::co_spawn(ioc_, Loop(*listener),
                   [this, &failure, &failed_address, at = listener->address](const std::exception_ptr& e) {
                     if (!e || failure) return;
                     failure = e;
                     failed_address = at;
                     // One socket that can no longer accept fails the server.
                     CloseAll();
                   });
  }
  try {
    ioc_.run();
  } catch (...) {
    failure = std::current_exception();
    failed_address = listeners_.empty() ? std::string() : listeners_.front()->address;
  }
  CloseAll();
  // A server that can no longer accept has failed, whatever the stop does.
  if (failure) {
    return Error(fmt::format("accept tcp {}: {}", failed_address, ExceptionText(failure)));
  }
  return Error();
}

void Acceptor::CloseAll() {
  for (auto& listener : listeners_) {
    error_code ec;
    listener->acceptor.close(ec);
  }
}

void Acceptor::Close() {
  asio::post(ioc_, [this] { CloseAll(); });
}

size_t Acceptor::PickWorker() const {
  size_t count = workers_.size();
  for (size_t i = 0; i < count; ++i) {
    size_t candidate = (nextWorker_ + i) % count;
    if (!workers_[candidate]->InHandler()) return candidate;
  }
  return nextWorker_;
}

void Acceptor::MakeRoom(std::function<void()> done) {
  // Each worker names its longest-idle connection; the last to answer ends
  // the longest of all, on its own worker.
  auto search = std::make_shared<RoomSearch>();
  search->left = workers_.size();
  search->done = [this, done = std::move(done)] { asio::post(ioc_, done); };
  for (auto& worker : workers_) {
    Worker* w = worker.get();
    asio::post(w->Context(), [w, search] {
      auto [conn, since] = w->LongestIdle();
      std::unique_lock lock(search->mu);
      if (conn && since < search->since) {
        search->worker = w;
        search->conn = std::move(conn);
        search->since = since;
      }
      if (--search->left != 0) return;
      lock.unlock();
      if (!search->conn) return search->done();
      asio::post(search->worker->Context(), [search] {
        static_cast<void>(search->worker->EndIdle(search->conn, search->since));
        search->conn.reset();
        search->done();
      });
    });
  }
}

asio::awaitable<void> Acceptor::Loop(Listener& listener) {
  tcp::acceptor& acceptor = listener.acceptor;
  const std::string& address = listener.address;
  std::chrono::milliseconds delay{0};
  asio::steady_timer& timer = listener.backOff;
  for (;;) {
    auto [wait_ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kUseTuple);
    if (!acceptor.is_open() || wait_ec == asio::error::operation_aborted) co_return;
    // Take every connection already waiting in the backlog before waiting
    // again, handing each to a worker chosen as it is taken.
    error_code ec;
    for (int taken = 0; taken < kAcceptBurst;) {
      // A raw accept: the socket is registered with a worker's io_context
      // only once it has a request.
      int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        // A connection reset in the backlog is not the listener's failure.
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        ec.assign(errno, asio::error::get_system_category());
        break;
      }
      ++taken;
      size_t index = PickWorker();
      nextWorker_ = (index + 1) % workers_.size();
      try {
        workers_[index]->Adopt(base::UniqueFd(fd));
      } catch (const std::bad_alloc&) {  // NOLINT(bugprone-empty-catch): see below
        // Out of memory for this one: it is closed, as one refused for want
        // of descriptors is never taken; the next may fit.
      }
    }
    bool out_of_fds = ec == asio::error::no_descriptors || ec.value() == ENFILE;
    if (!ec || ec == asio::error::would_block || ec == asio::error::try_again) {
      delay = std::chrono::milliseconds(0);
      ec.clear();
    } else if (out_of_fds && !Waiting(acceptor.native_handle())) {
      // The last descriptor went to the last connection waiting: nothing is
      // refused, and the next to come makes its own room.
      ec.clear();
    }
    if (!ec) {
      // Given to our own files while none was left.
      if (base::ReserveShort()) static_cast<void>(base::FillReserve());
      continue;
    }
    if (!acceptor.is_open()) co_return;
    // Out of descriptors and similar: back off and try again rather than
    // stop serving.
    delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                               : std::min(delay * 2, std::chrono::milliseconds(1000));
    Diagnostic(fmt::format("http: Accept error: accept tcp {}: accept4: {}; retrying in {}",
                           address, ErrnoText(ec.value()), FormatDelay(delay)));
    timer.expires_after(delay);
    if (out_of_fds) {
      // As idle keep-alive connections are reused: the longest-idle ends so
      // the new one gets in, without waiting out the delay.
      MakeRoom([&timer] { timer.cancel(); });
    }
    co_await timer.async_wait(kUseTuple);
    // What was taken from the reserve first, then the newcomer.
    if (out_of_fds) static_cast<void>(base::FillReserve());
  }
}

}  // namespace quillon::platform::http
