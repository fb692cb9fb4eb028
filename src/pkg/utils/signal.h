#pragma once

#include <functional>
#include <string>
#include <thread>

namespace quillon::utils {

// Waits for the first SIGINT or SIGTERM, logs it and calls `stop` once, then
// returns. Returns without calling `stop` once `quit` is readable or its
// writing end is closed (-1: no such descriptor). Signals are caught for the
// rest of the process, so later ones cannot end a stop under way.
void HandleSignals(const std::function<void()>& stop, int quit = -1);

// Runs HandleSignals on a thread it owns. The destructor ends that thread,
// whether a signal came or not, and waits for it: the thread never outlives
// what `stop` uses.
class SignalWatcher {
 public:
  explicit SignalWatcher(std::function<void()> stop);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Why its thread could not start; empty when it runs.
  [[nodiscard]] const std::string& StartFailure() const { return startFailure_; }

 private:
  int quit_[2] = {-1, -1};  // closing the writing end ends the thread
  std::thread thread_;
  std::string startFailure_;
};

}  // namespace quillon::utils
