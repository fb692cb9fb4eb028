/*
 * Wraps an epoll set that Asio watches as a single descriptor. Open must succeed before the rest
 * is used; AwaitReady then signals that something is ready, and Ready collects the events.
 */
#include "platform/http/cold_set.h"

#include <boost/asio/error.hpp>

#include "platform/base/fd.h"

namespace quillon::platform::http {

namespace asio = boost::asio;
using boost::system::error_code;

error_code ColdSet::Open() {
  error_code ec;
  if (set_.is_open()) return ec;
  base::UniqueFd set(::epoll_create1(EPOLL_CLOEXEC));
  if (!set.Valid()) return error_code(errno, asio::error::get_system_category());
  set_.assign(set.Get(), ec);
  if (!ec) static_cast<void>(set.Release());  // Asio owns the descriptor now
  return ec;
}

bool ColdSet::Control(int op, int fd, Connection* conn) {
  epoll_event event{};
  // One-shot: after an event the descriptor stays in the set, silent until Rearm.
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  event.data.ptr = conn;
  return ::epoll_ctl(set_.native_handle(), op, fd, &event) == 0;
}

int ColdSet::Ready(std::span<epoll_event> events) {
  int n = ::epoll_wait(set_.native_handle(), events.data(), static_cast<int>(events.size()), 0);
  // A failed wait, such as an interrupted one, counts as no events.
  return n < 0 ? 0 : n;
}

void ColdSet::AwaitReady(std::function<void(error_code)> then) {
  set_.async_wait(asio::posix::stream_descriptor::wait_read, std::move(then));
}

}  // namespace quillon::platform::http
