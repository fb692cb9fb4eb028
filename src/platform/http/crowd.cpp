#include "platform/http/crowd.h"

namespace quillon::platform::http {

namespace {

// Connections held at once beyond which their closing hands memory back.
constexpr size_t kTrimPeak = 256;
// Connections held at once since the last hand-back beyond which the last
// one's closing hands memory back.
constexpr size_t kTrimEmptied = 32;

}  // namespace

void Crowd::Joined() {
  size_t now = live_.fetch_add(1) + 1;
  size_t peak = peak_.load();
  while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
  }
}

bool Crowd::Left() {
  size_t now = live_.fetch_sub(1) - 1;
  size_t peak = peak_.load();
  // One of the workers that see the fall wins the hand-back.
  // The last quarter of a crowd matters too: 250 of 1,000 TLS connections
  // hold megabytes, so the empty server hands back what a smaller crowd left.
  bool fallen = (peak >= kTrimPeak && now <= peak / 4) || (now == 0 && peak >= kTrimEmptied);
  bool trim = fallen && peak_.compare_exchange_strong(peak, now);
  if (Stopping()) Wake();
  return trim;
}

void Crowd::SetAccepting(bool accepting) {
  {
    std::lock_guard lock(mu_);
    accepting_ = accepting;
  }
  drained_.notify_all();
}

bool Crowd::WaitDrained(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return drained_.wait_until(lock, deadline, [&] { return live_.load() == 0 && !accepting_; });
}

void Crowd::Wake() {
  // Taking the lock orders this after the waiter's check or its wait.
  { std::lock_guard lock(mu_); }
  drained_.notify_all();
}

}  // namespace quillon::platform::http
