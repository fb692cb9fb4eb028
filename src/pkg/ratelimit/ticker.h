// Periodic ticks that drive the token refill, behind an interface so tests
// can tick by hand instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace quillon::ratelimit {

class Ticker {
 public:
  virtual ~Ticker() = default;
  // Blocks until the next tick and returns true, or returns false once Stop
  // has been called. Called by one thread only.
  virtual bool Wait() = 0;
  // Makes Wait return false from now on. Safe from any thread.
  virtual void Stop() = 0;
};

// The first deadline after `now` of the series start + k * interval (k >= 1).
// Ticks whose deadlines have passed are skipped, never made up.
std::chrono::steady_clock::time_point NextTick(std::chrono::steady_clock::time_point start,
                                               std::chrono::nanoseconds interval,
                                               std::chrono::steady_clock::time_point now);

// Ticks every `interval` on the steady clock, counted from its creation.
class SteadyTicker final : public Ticker {
 public:
  explicit SteadyTicker(std::chrono::nanoseconds interval);
  bool Wait() override;
  void Stop() override;

 private:
  const std::chrono::steady_clock::time_point start_;
  const std::chrono::nanoseconds interval_;
  std::mutex mu_;  // guards stopped_, which the refill thread waits on
  std::condition_variable cv_;
  bool stopped_ = false;
};

}  // namespace quillon::ratelimit
