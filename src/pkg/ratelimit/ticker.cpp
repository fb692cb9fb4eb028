#include "pkg/ratelimit/ticker.h"

#include <limits>

namespace quillon::ratelimit {

using Clock = std::chrono::steady_clock;

Clock::time_point NextTick(Clock::time_point start, std::chrono::nanoseconds interval,
                           Clock::time_point now) {
  // Steady clock readings are far from the int64 limits; the interval may be
  // close to them, so the sum saturates.
  const int64_t step = interval.count();
  const int64_t start_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
  const int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const int64_t max = std::numeric_limits<int64_t>::max();
  int64_t ticks = now_ns < start_ns ? 0 : (now_ns - start_ns) / step;
  ++ticks;
  int64_t next;
  if (ticks > (max - start_ns) / step) {
    next = max;
  } else {
    next = start_ns + ticks * step;
  }
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(next)));
}

SteadyTicker::SteadyTicker(std::chrono::nanoseconds interval)
    : start_(Clock::now()), interval_(interval) {}

bool SteadyTicker::Wait() {
  std::unique_lock lock(mu_);
  // The first deadline after now: ticks that passed while the caller was busy
  // are dropped.
  const Clock::time_point deadline = NextTick(start_, interval_, Clock::now());
  for (;;) {
    if (stopped_) return false;
    Clock::time_point now = Clock::now();
    if (now >= deadline) return true;
    // At most a day per wait, so a far deadline never overflows when the
    // library converts it for the system call.
    cv_.wait_until(lock, std::min(deadline, now + std::chrono::hours(24)));
  }
}

void SteadyTicker::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

}  // namespace quillon::ratelimit
