// The memory that unfinished request heads hold, across every worker, against
// one budget: plain HTTP has no time limit on a head, so a stranger could
// otherwise make it hold 1 MiB per connection for as long as they like.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace quillon::platform::http {

// The total of every worker's unfinished heads. Only a head that has to
// wait for more bytes is counted, so a scrape whose head comes whole (the
// usual case) never touches it. Safe from any thread.
class HeadBudget {
 public:
  // `limit` bytes held by `workers` workers; 0 means no limit.
  HeadBudget(size_t limit, size_t workers)
      : limit_(limit), share_(workers == 0 ? limit : limit / workers) {}

  bool Over() const { return limit_ != 0 && total_.load(std::memory_order_relaxed) > limit_; }
  // What one worker may hold whatever the others do: past the limit, only a
  // worker above it closes heads, so one that holds a few small heads (a
  // slow but honest client) keeps them.
  size_t Share() const { return share_; }
  size_t Total() const { return total_.load(std::memory_order_relaxed); }
  void Add(size_t bytes) { total_.fetch_add(bytes, std::memory_order_relaxed); }
  void Remove(size_t bytes) { total_.fetch_sub(bytes, std::memory_order_relaxed); }

  // True for the caller that should ask every worker to close heads: at
  // most one such round is asked for at a time.
  bool BeginRound(size_t workers) {
    size_t none = 0;
    return pending_.compare_exchange_strong(none, workers, std::memory_order_relaxed);
  }
  // One worker has done its part of the round.
  void EndTurn() { pending_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  const size_t limit_;
  const size_t share_;
  std::atomic<size_t> total_{0};
  std::atomic<size_t> pending_{0};
};

// One worker's unfinished heads: what each holds and in which order they
// began, and which to close first once the budget is spent. Used on its
// worker's thread only.
class HeadLedger {
 public:
  explicit HeadLedger(HeadBudget& budget) : budget_(budget) {}
  ~HeadLedger();
  HeadLedger(const HeadLedger&) = delete;
  HeadLedger& operator=(const HeadLedger&) = delete;

  // Records that the head of `key` holds `bytes`; 0 when it holds none (it
  // is complete, or its connection is gone).
  void Charge(const void* key, size_t bytes);
  size_t Held() const { return held_; }
  // While the budget is over and this worker holds more than its share, the
  // heads to close: the largest first, the oldest of equal ones first. They
  // are forgotten here.
  std::vector<const void*> Spend();

 private:
  struct Entry {
    size_t bytes = 0;
    uint64_t order = 0;  // when the head began to be counted
  };
  HeadBudget& budget_;
  std::unordered_map<const void*, Entry> entries_;
  size_t held_ = 0;
  uint64_t next_ = 0;
};

}  // namespace quillon::platform::http
