// Failed TLS handshakes, told in the program's log without a line per
// failure and without the workers waiting for the log's output.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace quillon::platform::http {

// Workers record failures; the lines are written on `teller`'s thread (the
// accept loop's), at most one per interval: the first failure since the last
// line, with how many more came after it. A flood of bad clients costs the
// log one line a second and the workers a lock held for a counter's change.
class HandshakeReport {
 public:
  explicit HandshakeReport(boost::asio::io_context& teller,
                           std::chrono::milliseconds interval = std::chrono::seconds(1));

  // From a worker: `line` is "http: TLS handshake error from ADDR: REASON".
  void Failed(std::string line);
  // A handshake its deadline ended; reported as a failure too.
  void TimedOut(std::string line);

  // Since the start (tests, statistics). Any thread.
  uint64_t Failures() const { return failures_.load(std::memory_order_relaxed); }
  uint64_t Timeouts() const { return timeouts_.load(std::memory_order_relaxed); }

  // On the teller's thread: writes what is waiting now, and any failure
  // recorded later at once (the stop is under way).
  void Flush();

 private:
  void Schedule();
  void Tell();

  boost::asio::io_context& teller_;
  const std::chrono::milliseconds interval_;
  std::atomic<uint64_t> failures_{0};
  std::atomic<uint64_t> timeouts_{0};

  std::mutex mu_;  // guards the three below
  std::string first_;
  uint64_t unreported_ = 0;
  bool scheduled_ = false;

  // The teller's thread only.
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::time_point lastTold_{};
  bool flushing_ = false;
};

}  // namespace quillon::platform::http
