#include "platform/systemd/watchdog.h"

#include <algorithm>
#include <system_error>

namespace quillon::platform::systemd {

Watchdog::Watchdog(const Notifier& notifier, std::chrono::microseconds interval, Probe probe)
    : notifier_(notifier),
      period_(std::max(interval / 2, std::chrono::microseconds(1))),
      probe_(std::move(probe)) {
  try {
    thread_ = std::thread([this] { Loop(); });
  } catch (const std::system_error& e) {
    startFailure_ = e.what();
  }
}

void Watchdog::Stop() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
  }
  state_->changed.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Watchdog::Loop() {
  auto round_end = std::chrono::steady_clock::now();
  for (uint64_t round = 1;; ++round) {
    // After a long stall (a suspended machine) the rounds start afresh
    // rather than race to catch up.
    auto now = std::chrono::steady_clock::now();
    round_end = round_end + period_ < now ? now + period_ : round_end + period_;
    // A probe from an earlier round that comes back late proves nothing
    // about now, so each round waits for its own.
    probe_([state = state_, round] {
      {
        std::lock_guard lock(state->mu);
        state->passed = std::max(state->passed, round);
      }
      state->changed.notify_all();
    });
    std::unique_lock lock(state_->mu);
    bool passed = state_->changed.wait_until(lock, round_end, [&] {
      return state_->stopped || state_->passed >= round;
    });
    if (state_->stopped) return;
    if (passed) {
      lock.unlock();
      static_cast<void>(notifier_.Send("WATCHDOG=1"));
      lock.lock();
    }
    state_->changed.wait_until(lock, round_end, [&] { return state_->stopped; });
    if (state_->stopped) return;
  }
}

}  // namespace quillon::platform::systemd
