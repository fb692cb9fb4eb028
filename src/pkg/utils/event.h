#pragma once

#include <condition_variable>
#include <mutex>

namespace quillon::utils {

// A one-shot event: Close() may be called any number of times from any
// thread; Wait() returns once it has been closed.
class Event {
 public:
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
  }
  bool IsClosed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;  // guards closed_
  std::condition_variable cv_;
  bool closed_ = false;
};

}  // namespace quillon::utils
