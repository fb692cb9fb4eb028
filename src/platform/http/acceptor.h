// The listening socket and the accept loop: it takes every connection
// waiting in the backlog and hands each to a worker, and survives running out
// of descriptors by backing off.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/errors/error.h"

namespace quillon::platform::http {

class Worker;

class Acceptor {
 public:
  // `workers` is filled before Run and not changed while it runs.
  explicit Acceptor(const std::vector<std::unique_ptr<Worker>>& workers);

  // Opens, binds and listens; "listen tcp <endpoint>: <call>: <why>" on
  // failure. IPv6's any address falls back to IPv4's on a host without IPv6.
  Error Listen(boost::asio::ip::tcp::endpoint endpoint);
  // Takes over a socket already bound and listening (a TCP one; the caller
  // checked); "listen on descriptor <fd>: <why>" on failure.
  Error Adopt(int fd);
  // The address bound and its protocol, once listening.
  const std::string& LocalAddress() const { return localAddress_; }
  boost::asio::ip::tcp Protocol() const { return protocol_; }

  // Runs the accept loop on the calling thread until Close. The loop's
  // context runs no handler, so a stuck handler stalls neither accepting nor
  // the stop. Returns the failure that ended the loop ("accept tcp
  // <address>: <what>"), or no error after Close.
  Error Run();
  // From any thread: stops accepting at once, or as soon as Run starts.
  void Close();
  // The loop's context, for work that must not delay a request.
  boost::asio::io_context& Context() { return ioc_; }

 private:
  boost::asio::awaitable<void> Loop();
  // The worker for the next connection: the next in turn that is not inside
  // a handler, or the next in turn when all are.
  size_t PickWorker() const;

  const std::vector<std::unique_ptr<Worker>>& workers_;
  size_t nextWorker_ = 0;  // only the loop uses it
  boost::asio::io_context ioc_{1};
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  std::string localAddress_;
  boost::asio::ip::tcp protocol_ = boost::asio::ip::tcp::v6();
};

}  // namespace quillon::platform::http
