// The service manager's watchdog, fed only while the service proves it still
// works: each ping follows a probe that passed, so a process that is alive
// but wedged stops pinging and is restarted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/systemd/notify.h"

namespace quillon::platform::systemd {

class Watchdog {
 public:
  // Starts a check; calls `passed` once it has passed, from any thread, or
  // never when it does not.
  using Probe = std::function<void(std::function<void()> passed)>;

  // Starts the thread: a probe every half `interval`, "WATCHDOG=1" as soon
  // as it passes. `notifier` must outlive this.
  Watchdog(const Notifier& notifier, std::chrono::microseconds interval, Probe probe);
  ~Watchdog() { Stop(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // No ping after it returns; at once, whatever the probes are doing.
  void Stop();
  // Why its thread could not start; empty when it runs.
  [[nodiscard]] const std::string& StartFailure() const { return startFailure_; }

 private:
  // Shared with the probes' callbacks, which may outlive this.
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    uint64_t passed = 0;  // the latest round whose probe passed
    bool stopped = false;
  };

  void Loop();

  const Notifier& notifier_;
  std::chrono::microseconds period_;
  Probe probe_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;
  std::string startFailure_;
};

}  // namespace quillon::platform::systemd
