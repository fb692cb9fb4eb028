#pragma once

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace quillon::utils {

// A one-shot event: Wait() returns once it has been closed. Close() may be
// called from any thread but only once: like closing a channel, a second
// close is a programming error and aborts, so the owner guards it.
class Event {
 public:
  void Close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        std::fputs("utils::Event closed twice\n", stderr);
        std::abort();
      }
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
