// The per-worker state a handler asks the server for: one per worker, made
// on that worker's thread, handed to each of its requests, destroyed when
// the workers stop. Over real loopback sockets on a port that was free.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/http/server.h"
#include "platform/http/worker_state.h"
#include "port_testing.h"

namespace quillon::platform::http {
namespace {

using namespace std::chrono_literals;

using quillon::test::FreePort;

// One request on a new connection; the reply's body ("-" when none came).
std::string Get(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Bounds each recv at ten seconds. A timeout makes recv return -1, which ends the read loop
  // below, so a silent server gives a failed expectation instead of a hung test.
  timeval timeout{10, 0};
  EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto give_up = std::chrono::steady_clock::now() + 10s;
  // Callers start the server on another thread and call this at once, so early connects may be
  // refused. Retries stop after ten seconds, and the send check then reports the failure.
  while (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);  // not listening yet
  }
  // Connection: close lets the read loop run until the server ends the connection, with no need to
  // parse a length.
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string reply;
  char chunk[4096];
  ssize_t n;
  while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) reply.append(chunk, static_cast<size_t>(n));
  ::close(fd);
  // The blank line ends the headers, and its four bytes are skipped. A reply with headers but an
  // empty body gives "", not "-".
  size_t body = reply.find("\r\n\r\n");
  return body == std::string::npos ? "-" : reply.substr(body + 4);
}

// Counts the states alive and remembers the thread that made each.
struct Ledger {
  std::mutex mu;
  // Guarded by mu. Entries stay after a state is destroyed, so the size still tells how many were
  // made once the workers are gone.
  std::map<const WorkerState*, std::thread::id> madeOn;
  std::atomic<int> alive{0};
};

class CountedState final : public WorkerState {
 public:
  explicit CountedState(Ledger& ledger) : ledger_(ledger) {
    ++ledger_.alive;
    std::lock_guard lock(ledger_.mu);
    ledger_.madeOn[this] = std::this_thread::get_id();
  }
  ~CountedState() override { --ledger_.alive; }
  int served = 0;  // touched only on its worker's thread

 private:
  // Must outlive the state, since the destructor writes to it.
  Ledger& ledger_;
};

TEST(WorkerState, OnePerWorkerMadeOnItsThreadAndGoneWithIt) {
  Ledger ledger;
  std::mutex mu;
  std::set<const WorkerState*> seen;
  bool wrongThread = false;
  Handler handler = [&](ResponseWriter& w, const Request& r) {
    // The cast holds because newWorkerState below makes nothing but CountedState; a null pointer
    // stays null through it.
    auto* state = static_cast<CountedState*>(r.workerState());
    if (state == nullptr) return w.Write("none");
    ++state->served;
    std::lock_guard lock(mu);
    seen.insert(state);
    {
      std::lock_guard made(ledger.mu);
      // A state missing from the map would get a default thread id here, which matches no running
      // thread, so it too counts as wrong.
      if (ledger.madeOn[state] != std::this_thread::get_id()) wrongThread = true;
    }
    w.Write(std::to_string(state->served));
  };
  constexpr unsigned kWorkers = 2;
  {
    int port = FreePort();
    ServerOptions options;
    options.threads = kWorkers;
    options.newWorkerState = [&] { return std::make_unique<CountedState>(ledger); };
    Server server("127.0.0.1:" + std::to_string(port), handler, std::move(options));
    auto serving = std::async(std::launch::async, [&] { return server.ListenAndServe(); });
    // Requests go one after another, so a single worker may answer all 20. That is why seen may
    // hold one state or two.
    for (int i = 0; i < 20; ++i) EXPECT_NE(Get(port), "none");
    EXPECT_FALSE(server.Shutdown(std::chrono::steady_clock::now() + 10s));
    EXPECT_EQ(serving.wait_for(10s), std::future_status::ready);
    // Released first at the end of this block; then the future waits for ListenAndServe to return,
    // and only then is the server destroyed.
    std::lock_guard lock(mu);
    EXPECT_GE(seen.size(), 1u);
    EXPECT_LE(seen.size(), kWorkers) << "a state per worker, not per request";
  }
  EXPECT_FALSE(wrongThread) << "a state serves only the thread that made it";
  // Stricter than the check on seen: both workers must have made a state, even one that served no
  // request.
  EXPECT_EQ(ledger.madeOn.size(), kWorkers);
  EXPECT_EQ(ledger.alive.load(), 0) << "the states end with their workers";
}

TEST(WorkerState, NoneWithoutTheOption) {
  int port = FreePort();
  Server server("127.0.0.1:" + std::to_string(port),
                [](ResponseWriter& w, const Request& r) {
                  w.Write(r.workerState() == nullptr ? "none" : "some");
                },
                ServerOptions{.threads = 1});
  auto serving = std::async(std::launch::async, [&] { return server.ListenAndServe(); });
  EXPECT_EQ(Get(port), "none");
  EXPECT_FALSE(server.Shutdown(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(serving.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace quillon::platform::http
