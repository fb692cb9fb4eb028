// The listening sockets and their accept loops: each takes every connection
// waiting in its backlog and hands each to a worker (the same workers for
// every socket), and survives running out of descriptors by backing off.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/errors/error.h"

namespace quillon::platform::http {

class Worker;

class Acceptor {
 public:
  // `workers` is filled before Run and not changed while it runs.
  explicit Acceptor(const std::vector<std::unique_ptr<Worker>>& workers);

  // Opens, binds and listens, adding one socket; "listen tcp <endpoint>:
  // <call>: <why>" on failure. IPv6's any address falls back to IPv4's on a
  // host without IPv6.
  Error Listen(boost::asio::ip::tcp::endpoint endpoint);
  // Adds a socket already bound and listening (a TCP one; the caller
  // checked), taking it over; "listen on descriptor <fd>: <why>" on failure.
  Error Adopt(int fd);
  // The first socket's address and protocol, once listening.
  const std::string& LocalAddress() const { return listeners_.front()->address; }
  boost::asio::ip::tcp Protocol() const { return listeners_.front()->protocol; }
  // Every socket's address, in the order they were added.
  std::vector<std::string> LocalAddresses() const;

  // Runs one accept loop per socket on the calling thread until Close. The
  // loops' context runs no handler, so a stuck handler stalls neither
  // accepting nor the stop. Returns the failure that ended a loop (which
  // ends the others: "accept tcp <address>: <what>"), or no error after
  // Close.
  Error Run();
  // From any thread: stops accepting at once, or as soon as Run starts.
  void Close();
  // The loop's context, for work that must not delay a request.
  boost::asio::io_context& Context() { return ioc_; }

 private:
  struct Listener {
    explicit Listener(boost::asio::io_context& ioc) : acceptor(ioc), backOff(ioc) {}
    boost::asio::ip::tcp::acceptor acceptor;
    // The wait after a failed accept; ended early once room was made.
    boost::asio::steady_timer backOff;
    std::string address;
    boost::asio::ip::tcp protocol = boost::asio::ip::tcp::v6();
  };
  boost::asio::awaitable<void> Loop(Listener& listener);
  void CloseAll();
  // Out of descriptors: ends the keep-alive connection idle the longest
  // (cold or warm, never one inside an exchange) over every worker, then
  // runs `done` on the loops' thread, whether one was found or not.
  void MakeRoom(std::function<void()> done);
  // The worker for the next connection: the next in turn that is not inside
  // a handler, or the next in turn when all are.
  size_t PickWorker() const;

  const std::vector<std::unique_ptr<Worker>>& workers_;
  size_t nextWorker_ = 0;  // only the loops use it, all on the one thread
  boost::asio::io_context ioc_{1};
  // Filled before Run; only the loops' thread touches the sockets then.
  std::vector<std::unique_ptr<Listener>> listeners_;
};

}  // namespace quillon::platform::http
