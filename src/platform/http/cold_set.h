// A worker's idle connections that are not registered with its reactor.
#pragma once

#include <sys/epoll.h>

#include <functional>
#include <span>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

namespace quillon::platform::http {

class Connection;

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

}  // namespace quillon::platform::http
