// Every worker's connections taken together.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace quillon::platform::http {

// The stop flag the connections obey, their count (for the stop's wait and
// for handing memory back) and whether the accept loop still runs. The only
// count of live connections. Safe from any thread.
class Crowd {
 public:
  // Set once, by the stop; a connection that reads it rests no more.
  bool Stopping() const { return stopping_.load(); }
  void Stop() { stopping_.store(true); }

  // A connection entered a worker's table.
  void Joined();
  // A connection left its worker's table. True when a crowd of at least
  // kTrimPeak has fallen to a quarter of its peak, or a smaller one (after
  // such a fall, say) to none: memory should go back.
  bool Left();
  size_t Live() const { return live_.load(); }

  void SetAccepting(bool accepting);
  // Waits until no connection is left and the accept loop has ended; false
  // when the deadline passed first.
  bool WaitDrained(std::chrono::steady_clock::time_point deadline);

 private:
  void Wake();

  std::atomic<bool> stopping_{false};
  std::atomic<size_t> live_{0};
  // Most connections held at once since memory was last handed back.
  std::atomic<size_t> peak_{0};
  // Guards accepting_; the stop waits on drained_ under it, so a change of
  // live_ after the stop began is announced under it too.
  std::mutex mu_;
  std::condition_variable drained_;
  bool accepting_ = false;
};

}  // namespace quillon::platform::http
