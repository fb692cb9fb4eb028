#include "platform/http/server.h"

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/http/acceptor.h"
#include "platform/http/handshake_report.h"
#include "platform/http/head_budget.h"
#include "platform/http/listen_address.h"
#include "platform/http/worker.h"

namespace quillon::platform::http {

namespace asio = boost::asio;

namespace {

// One worker per CPU this process may run on: under a smaller CPU set
// (taskset, a container's cpuset) more threads would only take turns.
unsigned UsableCpus() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

class Server::Impl {
 public:
  Impl(std::string address, Handler handler, ServerOptions options);
  ~Impl() { StopThreads(); }

  Error ListenAndServe();
  Error Shutdown(std::chrono::steady_clock::time_point deadline);
  void Probe(std::function<void()> passed);
  [[nodiscard]] const HandshakeReport& Handshakes() const { return handshakeReport_; }

 private:
  // Binds the address, or takes over the socket given.
  Error Listen();
  // After a crowd of connections has mostly gone, hands the memory it left
  // free back to the system; the allocator keeps freed pages otherwise. On
  // the accept loop's thread, which never delays a request.
  void HandBackMemory();
  void StopThreads();

  std::string address_;
  std::vector<int> listenFds_;
  std::function<void(const std::string&)> listening_;
  WorkerSettings settings_;
  Crowd crowd_;
  // Outlives the workers, whose ledgers give back what they count.
  std::unique_ptr<HeadBudget> heads_;
  std::vector<std::unique_ptr<Worker>> workers_;
  // Gone before the workers: its pending checks complete into their
  // (stopped, still existing) event loops.
  std::unique_ptr<auth::Verifier> verifier_;
  Acceptor acceptor_{workers_};
  // Gone before the accept loop's event loop that it tells on.
  HandshakeReport handshakeReport_{acceptor_.Context()};

  // Guards threadsStarted_, and orders the workers' start against the stop:
  // the stop sets the crowd's stop flag under it.
  std::mutex mu_;
  bool threadsStarted_ = false;
};

Server::Impl::Impl(std::string address, Handler handler, ServerOptions options)
    : address_(std::move(address)),
      listenFds_(std::move(options.listenFds)),
      listening_(std::move(options.listening)) {
  settings_.handler = std::move(handler);
  settings_.maxHeaderBytes = options.maxHeaderBytes;
  settings_.warmConnections = options.warmConnections;
  settings_.handshakeTimeout = options.handshakeTimeout;
  settings_.newWorkerState = std::move(options.newWorkerState);
  if (options.webConfig != nullptr) {
    settings_.webConfig = options.webConfig;
    settings_.tls = options.webConfig->Current()->tls != nullptr;
    verifier_ = std::make_unique<auth::Verifier>();
    settings_.verifier = verifier_.get();
    settings_.handshakeReport = &handshakeReport_;
  }
  unsigned count = options.threads != 0 ? options.threads : UsableCpus();
  heads_ = std::make_unique<HeadBudget>(options.headBudget, count);
  settings_.heads = heads_.get();
  settings_.workers = count;
  settings_.spendHeads = [this] {
    for (auto& worker : workers_) {
      asio::post(worker->Context(), [w = worker.get()] { w->SpendHeads(); });
    }
  };
  for (unsigned i = 0; i < count; ++i) {
    workers_.push_back(
        std::make_unique<Worker>(settings_, crowd_, [this] { HandBackMemory(); }));
  }
}

Error Server::Impl::ListenAndServe() {
  if (crowd_.Stopping()) return ServerClosed();
  if (Error error = Listen()) return error;
  // The first socket's: Asio uses it only to open a socket, never for one
  // assigned an accepted descriptor, so mixed IPv4 and IPv6 sockets share it.
  settings_.protocol = acceptor_.Protocol();
  for (auto& worker : workers_) {
    if (auto ec = worker->Open()) {
      // The loop ends at once, closing the listening socket.
      acceptor_.Close();
      static_cast<void>(acceptor_.Run());
      return Error(fmt::format("listen tcp {}: epoll_create1: {}", acceptor_.LocalAddress(),
                               ErrnoText(ec.value())));
    }
  }
  {
    std::lock_guard lock(mu_);
    if (crowd_.Stopping()) {
      // The stop has asked the loop to close the socket; it ends at once.
      static_cast<void>(acceptor_.Run());
      return ServerClosed();
    }
    Error failed;
    if (verifier_ && verifier_->Threads() == 0) {
      failed = Error(fmt::format("http: cannot start a bcrypt thread: {}", verifier_->StartFailure()));
    }
    threadsStarted_ = true;
    for (auto& worker : workers_) {
      if (failed) break;
      failed = worker->Start();
    }
    if (failed) {
      // The workers that started stop with the server; nothing was accepted.
      crowd_.Stop();
      acceptor_.Close();
      static_cast<void>(acceptor_.Run());
      return failed;
    }
    crowd_.SetAccepting(true);
  }
  if (listening_) listening_(fmt::format("{}", fmt::join(acceptor_.LocalAddresses(), ", ")));
  Error failure = acceptor_.Run();
  crowd_.SetAccepting(false);
  return failure ? failure : ServerClosed();
}

Error Server::Impl::Listen() {
  if (!listenFds_.empty()) {
    for (int fd : listenFds_) {
      if (Error error = acceptor_.Adopt(fd)) return error;
    }
    return Error();
  }
  auto endpoint = ResolveListenAddress(address_);
  if (!endpoint) return endpoint.error();
  return acceptor_.Listen(*endpoint);
}

void Server::Impl::Probe(std::function<void()> passed) {
  auto left = std::make_shared<std::atomic<size_t>>(workers_.size() + 1);
  auto done = std::make_shared<std::function<void()>>(std::move(passed));
  auto turn = [left, done] {
    if (left->fetch_sub(1) == 1) (*done)();
  };
  asio::post(acceptor_.Context(), turn);
  for (auto& worker : workers_) asio::post(worker->Context(), turn);
}

void Server::Impl::HandBackMemory() {
  asio::post(acceptor_.Context(), [this] {
    for (auto& worker : workers_) worker->Compact();
    ::malloc_trim(0);
  });
}

Error Server::Impl::Shutdown(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(mu_);
    crowd_.Stop();
    acceptor_.Close();
    asio::post(acceptor_.Context(), [this] { handshakeReport_.Flush(); });
    for (auto& worker : workers_) worker->CloseIdle();
  }
  // Handlers still running are left to finish, or to end with the process;
  // the workers are joined only when no connection is left to run one.
  if (!crowd_.WaitDrained(deadline)) return DeadlineExceeded();
  StopThreads();
  return Error();
}

void Server::Impl::StopThreads() {
  {
    std::lock_guard lock(mu_);
    if (!threadsStarted_) return;
    threadsStarted_ = false;
  }
  for (auto& worker : workers_) worker->Stop();
  for (auto& worker : workers_) worker->Join();
}

Server::Server(std::string address, Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(address), std::move(handler), std::move(options))) {}

Server::~Server() = default;

Error Server::ListenAndServe() { return impl_->ListenAndServe(); }

Error Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  return impl_->Shutdown(deadline);
}

void Server::Probe(std::function<void()> passed) { impl_->Probe(std::move(passed)); }

uint64_t Server::HandshakeFailures() const { return impl_->Handshakes().Failures(); }

uint64_t Server::HandshakeTimeouts() const { return impl_->Handshakes().Timeouts(); }

const Error& Server::ServerClosed() {
  static const Error error("http: Server closed");
  return error;
}

const Error& Server::DeadlineExceeded() {
  static const Error error("context deadline exceeded");
  return error;
}

}  // namespace quillon::platform::http
