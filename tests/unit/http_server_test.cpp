// The server over real loopback sockets: the stop's deadline with a handler
// that never returns on its own, accepting while a handler is stuck, and
// failures (out of memory, injected below) in the accept loop and in a
// connection.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <fstream>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/auth/verifier.h"
#include "platform/http/server.h"
#include "port_testing.h"

namespace {

// Fault injection: the next allocation of at least `fail_size` bytes on
// thread `fail_thread` throws std::bad_alloc, once armed.
std::atomic<bool> fail_armed{false};
std::thread::id fail_thread;
size_t fail_size = 0;

void ArmAllocationFailure(std::thread::id thread, size_t min_size) {
  fail_thread = thread;
  fail_size = min_size;
  fail_armed.store(true, std::memory_order_release);
}

}  // namespace

// Counting: allocations made on `count_thread` while it is set.
std::atomic<std::thread::id> count_thread{};
std::atomic<size_t> counted{0};

void* operator new(size_t size) {
  if (count_thread.load(std::memory_order_relaxed) == std::this_thread::get_id()) ++counted;
  if (fail_armed.load(std::memory_order_acquire) && size >= fail_size &&
      std::this_thread::get_id() == fail_thread && fail_armed.exchange(false)) {
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Out of line, or GCC takes the free() it sees inlined for a mismatch.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace quillon::platform::http {
namespace {

using namespace std::chrono_literals;

using quillon::test::FreePort;

// A blocking client socket; reads give up after 10 s so a fault shows as a
// failed check rather than a hung test.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto give_up = std::chrono::steady_clock::now() + 10s;
    while (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(5ms);  // the server is not listening yet
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }

  void Send(const std::string& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Whether the server has ended the connection, without waiting.
  bool EndedByPeer() {
    char byte;
    ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  // False when the server ended the connection before taking it all.
  bool TrySend(const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  void Get(const std::string& path) { Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"); }

  // One reply's head and body (by Content-Length); empty when the
  // connection ended first.
  std::string ReadReply() {
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return "";
    }
    size_t at = pending_.find("Content-Length: ");
    size_t length = at < end ? std::strtoul(pending_.c_str() + at + 16, nullptr, 10) : 0;
    while (pending_.size() < end + 4 + length) {
      if (!Fill()) return "";
    }
    std::string reply = pending_.substr(0, end + 4 + length);
    pending_.erase(0, reply.size());
    return reply;
  }
  // The next `count` bytes, whatever they belong to; fewer when the
  // connection ended first.
  std::string ReadBytes(size_t count) {
    while (pending_.size() < count && Fill()) {
    }
    std::string out = pending_.substr(0, count);
    pending_.erase(0, out.size());
    return out;
  }
  void Close() {
    ::close(fd_);
    fd_ = -1;
  }
  // True when the server closed the connection without sending anything.
  bool ClosedWithoutReply() { return pending_.empty() && !Fill(); }

 private:
  bool Fill() {
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    pending_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string pending_;
};

// Far more than a socket takes at once, so the reply is written in parts.
constexpr size_t kBigReply = 16 << 20;

// A handler gate: requests for /block wait in the handler until it opens.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> entered{0};
  std::atomic<std::thread::id> last_thread{};

  Handler MakeHandler() {
    return [this](ResponseWriter& w, const Request& r) {
      last_thread = std::this_thread::get_id();
      if (r.Path() == "/block") {
        ++entered;
        opened.wait();
      }
      if (r.Path() == "/big") return w.Write(std::string(kBigReply, 'b'));
      w.Write("ok");
    };
  }
  void WaitEntered(int count) {
    while (entered.load() < count) std::this_thread::sleep_for(1ms);
  }
};

// A server serving on its own thread; its result is ListenAndServe's.
struct Running {
  Running(Handler handler, unsigned threads,
          size_t warm_connections = ServerOptions{}.warmConnections)
      : Running(std::move(handler),
                ServerOptions{.threads = threads, .warmConnections = warm_connections}) {}
  Running(Handler handler, ServerOptions options)
      : port(FreePort()),
        server("127.0.0.1:" + std::to_string(port), std::move(handler), std::move(options)) {
    auto id = serving_id.get_future();
    result = std::async(std::launch::async, [this] {
      serving_id.set_value(std::this_thread::get_id());
      return server.ListenAndServe();
    });
    serving_thread = id.get();
  }
  // Clean-up only: a test that cares about the stop's result checks its own
  // Shutdown, and a second Shutdown's result says nothing more.
  ~Running() { static_cast<void>(server.Shutdown(std::chrono::steady_clock::now() + 10s)); }
  bool Returned() { return result.wait_for(10s) == std::future_status::ready; }

  int port;
  Server server;
  std::promise<std::thread::id> serving_id;
  std::future<Error> result;
  std::thread::id serving_thread;
};

TEST(ServerStop, DeadlinePassesWhileAHandlerIsStuck) {
  Gate gate;
  Running running(gate.MakeHandler(), 2);
  Client stuck(running.port);
  stuck.Get("/block");
  gate.WaitEntered(1);

  // The stop cannot finish while the handler runs; it gives up at the
  // deadline, and serving ends without waiting for the handler.
  Error error = running.server.Shutdown(std::chrono::steady_clock::now() + 50ms);
  EXPECT_TRUE(error.Is(Server::DeadlineExceeded())) << error.Message();
  ASSERT_TRUE(running.Returned());
  EXPECT_TRUE(running.result.get().Is(Server::ServerClosed()));
  EXPECT_EQ(gate.entered.load(), 1);

  // The request was not interrupted: once the handler returns it is answered,
  // and the connection closes.
  gate.open.set_value();
  std::string reply = stuck.ReadReply();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
  EXPECT_TRUE(stuck.ClosedWithoutReply());
}

TEST(ServerStop, WaitsForAHandlerThatReturnsBeforeTheDeadline) {
  Gate gate;
  Running running(gate.MakeHandler(), 2);
  Client idle(running.port);
  idle.Get("/");
  EXPECT_TRUE(idle.ReadReply().starts_with("HTTP/1.1 200 OK\r\n"));
  Client busy(running.port);
  busy.Get("/block");
  gate.WaitEntered(1);

  auto stopped = std::async(std::launch::async, [&] {
    return running.server.Shutdown(std::chrono::steady_clock::now() + 60s);
  });
  // The idle connection is closed at once; the busy one gets its reply.
  EXPECT_TRUE(idle.ClosedWithoutReply());
  gate.open.set_value();
  std::string reply = busy.ReadReply();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  Error error = stopped.get();
  EXPECT_FALSE(error) << error.Message();
  ASSERT_TRUE(running.Returned());
  EXPECT_TRUE(running.result.get().Is(Server::ServerClosed()));
}

TEST(ServerAccept, NewClientsPassAStuckWorkerBy) {
  Gate gate;
  Running running(gate.MakeHandler(), 2);
  Client stuck(running.port);
  stuck.Get("/block");
  gate.WaitEntered(1);
  // Taken in turn, every second connection would land on the stuck worker.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    Client client(running.port);
    client.Get("/");
    EXPECT_TRUE(client.ReadReply().starts_with("HTTP/1.1 200 OK\r\n"));
  }
  gate.open.set_value();
  EXPECT_TRUE(stuck.ReadReply().starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST(ServerFailure, OutOfMemoryTakingAConnectionDropsOnlyThatOne) {
  Gate gate;
  Running running(gate.MakeHandler(), 1);
  {
    Client first(running.port);
    first.Get("/");
    EXPECT_TRUE(first.ReadReply().starts_with("HTTP/1.1 200 OK\r\n"));
  }
  // The accept loop's next allocation is the new connection's record.
  ArmAllocationFailure(running.serving_thread, 0);
  Client dropped(running.port);
  EXPECT_TRUE(dropped.ClosedWithoutReply());
  EXPECT_FALSE(fail_armed.load());
  Client next(running.port);
  next.Get("/");
  EXPECT_TRUE(next.ReadReply().starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(running.result.wait_for(0s), std::future_status::timeout);
  fail_armed = false;
}

// Threads are refused by a pids cgroup of the test's own (the process and
// two threads fit): a third worker cannot start, which fails the start
// with an error instead of ending the process; the bcrypt pool runs with the
// threads it got. In a child process, which alone is in the cgroup.
TEST(ServerFailure, ThreadsThatCannotBeCreatedFailTheStartWithAnError) {
  std::string group = "/sys/fs/cgroup/pids/quillon-http-test-" + std::to_string(::getpid());
  if (::mkdir(group.c_str(), 0755) != 0) GTEST_SKIP() << "no pids cgroup to make";
  std::ofstream(group + "/pids.max") << "3";
  pid_t child = ::fork();
  if (child == 0) {
    std::ofstream(group + "/cgroup.procs") << ::getpid();
    int faults = 0;
    {
      auth::Verifier verifier({.threads = 8});
      // Two fit beside the process (one under TSan, whose runtime has a thread).
      if (verifier.Threads() == 0 || verifier.Threads() > 2 || verifier.StartFailure().empty()) {
        faults |= 1;
      }
    }
    {
      Server server("127.0.0.1:0", [](ResponseWriter&, const Request&) {}, {.threads = 4});
      Error error = server.ListenAndServe();
      if (error.Message() != "http: cannot start a worker thread: Resource temporarily unavailable") {
        faults |= 2;
      }
    }
    ::_exit(faults);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::rmdir(group.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the pool's threads, 2: the server's error";
}

TEST(ServerFailure, ConnectionFailureClosesThatConnectionAndIsReportedOnce) {
  Gate gate;
  Running running(gate.MakeHandler(), 1);
  Client victim(running.port);
  victim.Get("/");
  EXPECT_TRUE(victim.ReadReply().starts_with("HTTP/1.1 200 OK\r\n"));
  Client bystander(running.port);
  bystander.Get("/");
  EXPECT_TRUE(bystander.ReadReply().starts_with("HTTP/1.1 200 OK\r\n"));

  testing::internal::CaptureStderr();
  // Only a big header value needs an allocation this large.
  ArmAllocationFailure(gate.last_thread.load(), 64 * 1024);
  victim.Send("GET / HTTP/1.1\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n");
  EXPECT_TRUE(victim.ClosedWithoutReply());
  bystander.Get("/");
  EXPECT_TRUE(bystander.ReadReply().starts_with("HTTP/1.1 200 OK\r\n"));
  std::string err = testing::internal::GetCapturedStderr();
  fail_armed = false;

  EXPECT_NE(err.find(" http: panic serving 127.0.0.1:"), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with(": std::bad_alloc\n")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  // The failed connection is gone: nothing is left for the stop to wait on
  // but the bystander, which is idle.
  EXPECT_FALSE(running.server.Shutdown(std::chrono::steady_clock::now() + 10s));
}

// A warm keep-alive scrape with Prometheus' request heads allocates nothing
// on the worker: field storage, reply buffers and read buffers are reused.
TEST(ServerReply, WarmKeepAliveScrapeAllocatesNothingOnTheWorker) {
  const std::string heads[] = {
      "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:9100\r\nUser-Agent: Prometheus/2.53.0\r\n"
      "Accept: application/openmetrics-text;version=1.0.0,application/openmetrics-text;"
      "version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1\r\n"
      "Accept-Encoding: gzip\r\nX-Prometheus-Scrape-Timeout-Seconds: 10\r\n\r\n",
      "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:9100\r\nUser-Agent: Prometheus/3.1.0\r\n"
      "Accept: application/openmetrics-text;version=1.0.0;escaping=allow-utf-8;q=0.6,"
      "application/openmetrics-text;version=0.0.1;q=0.5,text/plain;version=1.0.0;"
      "escaping=allow-utf-8;q=0.4,text/plain;version=0.0.4;q=0.3,*/*;q=0.2\r\n"
      "Accept-Encoding: gzip\r\nX-Prometheus-Scrape-Timeout-Seconds: 10\r\n\r\n",
  };
  std::atomic<std::thread::id> worker{};
  Handler handler = [&](ResponseWriter& w, const Request& r) {
    worker = std::this_thread::get_id();
    w.SetHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    w.Write(r.Header("Accept").substr(0, 20));
    w.Write(std::string_view("metric_with_a_long_name{label=\"value\"} 1\n"));
  };
  for (const std::string& head : heads) {
    SCOPED_TRACE(head.substr(0, 80));
    Running running(handler, 1);
    Client client(running.port);
    for (int i = 0; i < 3; ++i) {
      client.Send(head);
      ASSERT_TRUE(client.ReadReply().starts_with("HTTP/1.1 200 OK\r\n"));
    }
    counted = 0;
    count_thread = worker.load();
    for (int i = 0; i < 5; ++i) {
      client.Send(head);
      ASSERT_TRUE(client.ReadReply().starts_with("HTTP/1.1 200 OK\r\n"));
    }
    std::this_thread::sleep_for(20ms);  // the exchange's end, after its reply
    count_thread = std::thread::id();
    EXPECT_EQ(counted.load(), 0u);
  }
}

TEST(ServerReply, SlowReaderKeepsItsReplyWhileOthersAreServedAndMayLeaveMidWrite) {
  Gate gate;
  Running running(gate.MakeHandler(), 1);  // one worker: both share its buffers
  Client slow(running.port);
  Client other(running.port);
  slow.Get("/big");
  std::string head = slow.ReadBytes(200);
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  size_t body_at = head.find("\r\n\r\n") + 4;
  EXPECT_EQ(head.substr(body_at), std::string(200 - body_at, 'b'));

  // The worker's reply buffers serve another exchange while the big reply
  // is still being sent; the rest of it must not change.
  other.Get("/");
  EXPECT_TRUE(other.ReadReply().ends_with("\r\n\r\nok"));
  EXPECT_EQ(slow.ReadBytes(1 << 20), std::string(1 << 20, 'b'));

  // The reader leaves with most of the reply unsent.
  slow.Close();
  for (int i = 0; i < 3; ++i) {
    other.Get("/");
    EXPECT_TRUE(other.ReadReply().ends_with("\r\n\r\nok"));
  }
  EXPECT_FALSE(running.server.Shutdown(std::chrono::steady_clock::now() + 10s));
}

// More idle connections than a worker keeps registered with its reactor: the
// rest wait in the worker's own epoll set, and each must still be answered,
// on its own connection, whether its request comes whole or in parts, and be
// closed by the stop like any idle connection.
TEST(ServerIdle, ManyConnectionsRestColdAndAreStillServed) {
  // One worker that keeps 8 registered; a full batch of ready ones is 32.
  Running running([](ResponseWriter& w, const Request& r) { w.Write(std::string(r.Path())); }, 1,
                  8);
  constexpr int kClients = 40;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<Client>(running.port));
  auto path = [](int i, int round) {
    return "/" + std::to_string(i) + "/" + std::to_string(round);
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Every client asks before any reply is read, so all are ready at once.
    for (int i = 0; i < kClients; ++i) {
      if (round == 1 && i % 2 == 0) {
        // A head in two parts: the rest arrives after the connection woke.
        std::string request = "GET " + path(i, round) + " HTTP/1.1\r\nHost: x\r\n\r\n";
        clients[i]->Send(request.substr(0, 10));
        continue;
      }
      clients[i]->Get(path(i, round));
    }
    if (round == 1) {
      std::this_thread::sleep_for(20ms);
      for (int i = 0; i < kClients; i += 2) {
        std::string request = "GET " + path(i, round) + " HTTP/1.1\r\nHost: x\r\n\r\n";
        clients[i]->Send(request.substr(10));
      }
    }
    for (int i = 0; i < kClients; ++i) {
      std::string reply = clients[i]->ReadReply();
      ASSERT_TRUE(reply.ends_with("\r\n\r\n" + path(i, round))) << i << ": " << reply;
    }
  }
  // Closed by their clients, cold or warm, they are forgotten.
  for (int i = 0; i < kClients / 2; ++i) clients[i]->Close();

  auto stopped = std::async(std::launch::async, [&] {
    return running.server.Shutdown(std::chrono::steady_clock::now() + 10s);
  });
  for (int i = kClients / 2; i < kClients; ++i) {
    EXPECT_TRUE(clients[i]->ClosedWithoutReply()) << i;
  }
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(stopped.get());
}

// Heads that never end, from strangers: past the budget the largest are
// closed, while a slow honest head, a mid-sized one and whole requests are
// still served.
TEST(ServerHeads, UnendedHeadsPastTheBudgetAreClosedLargestFirst) {
  Running running([](ResponseWriter& w, const Request&) { w.Write("ok"); },
                  ServerOptions{.headBudget = 1 << 20, .threads = 1});
  const std::string start = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  Client slow(running.port);
  slow.Send(start.substr(0, 8));
  Client medium(running.port);
  medium.Send(start + std::string(64 << 10, 'm'));
  constexpr int kHogs = 3;
  std::vector<std::unique_ptr<Client>> hogs;
  for (int i = 0; i < kHogs; ++i) {
    hogs.push_back(std::make_unique<Client>(running.port));
    static_cast<void>(hogs.back()->TrySend(start + std::string(900 << 10, 'h')));
    // Each is read whole before the next comes.
    std::this_thread::sleep_for(100ms);
  }
  // Any two hogs are over the budget: at most one of them is left, once
  // the server has read what they sent.
  auto closed = [&] {
    return std::count_if(hogs.begin(), hogs.end(), [](auto& hog) { return hog->EndedByPeer(); });
  };
  auto give_up = std::chrono::steady_clock::now() + 10s;
  while (closed() < kHogs - 1 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(closed(), kHogs - 1);
  slow.Send(start.substr(8) + "s" + end);
  EXPECT_TRUE(slow.ReadReply().starts_with("HTTP/1.1 200 OK\r\n"));
  medium.Send(end);
  EXPECT_TRUE(medium.ReadReply().starts_with("HTTP/1.1 200 OK\r\n"));
  Client fresh(running.port);
  fresh.Get("/");
  EXPECT_TRUE(fresh.ReadReply().starts_with("HTTP/1.1 200 OK\r\n"));
}

// The health check behind the watchdog: one loop held is enough to hold it,
// whichever loop that is, and it passes once that loop is free again.
struct ProbeResult {
  std::promise<void> passed;
  std::future<void> done = passed.get_future();
  bool Passed(std::chrono::milliseconds within) {
    return done.wait_for(within) == std::future_status::ready;
  }
};

void Probe(Server& server, ProbeResult& result) {
  server.Probe([&result] { result.passed.set_value(); });
}

TEST(ServerProbe, HeldByAnyOneStuckWorker) {
  // Connections go to the workers in turn from the first, so answered
  // requests before the stuck one choose which worker it holds.
  for (int answered_first : {0, 1}) {
    SCOPED_TRACE(testing::Message() << "worker " << answered_first << " of 2 stuck");
    Gate gate;
    Running running(gate.MakeHandler(), 2);
    ProbeResult free_loops;
    Probe(running.server, free_loops);
    EXPECT_TRUE(free_loops.Passed(10s));
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < answered_first; ++i) {
      idle.push_back(std::make_unique<Client>(running.port));
      idle.back()->Get("/");
      EXPECT_TRUE(idle.back()->ReadReply().starts_with("HTTP/1.1 200 OK\r\n"));
    }
    Client stuck(running.port);
    stuck.Get("/block");
    gate.WaitEntered(1);

    ProbeResult held;
    Probe(running.server, held);
    EXPECT_FALSE(held.Passed(300ms));
    gate.open.set_value();
    EXPECT_TRUE(stuck.ReadReply().starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(held.Passed(10s));
  }
}

TEST(ServerProbe, HeldByTheAcceptLoopAlone) {
  // The listening callback runs on the accept loop's thread just before its
  // first accept: blocking there holds that loop while the workers run.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Server server("127.0.0.1:" + std::to_string(FreePort()),
                [](ResponseWriter& w, const Request&) { w.Write("ok"); },
                {.threads = 2, .listening = [&](const std::string&) {
                   entered.set_value();
                   released.wait();
                 }});
  auto serving = std::async(std::launch::async, [&] { return server.ListenAndServe(); });
  entered.get_future().wait();

  ProbeResult held;
  Probe(server, held);
  EXPECT_FALSE(held.Passed(300ms));
  release.set_value();
  EXPECT_TRUE(held.Passed(10s));
  EXPECT_FALSE(server.Shutdown(std::chrono::steady_clock::now() + 10s));
  ASSERT_EQ(serving.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(serving.get().Is(Server::ServerClosed()));
}

}  // namespace
}  // namespace quillon::platform::http
