// A token bucket shared by every request: requests take a token without
// waiting; a refill thread adds one token per interval up to the capacity.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "pkg/ratelimit/ticker.h"
#include "platform/errors/error.h"

namespace quillon::ratelimit {

// The fixed errors, each one value for the whole process (compare with Is).
const Error& ErrRateLimited();       // "rate limited"
const Error& ErrLimitNotPositive();  // "limit must be greater than zero"
const Error& ErrInvalidLimit();      // "invalid limit"

class RateLimiter {
 public:
  // Use NewRateLimiter.
  RateLimiter(std::chrono::nanoseconds interval, int64_t size, std::unique_ptr<Ticker> ticker);
  // Stops and joins the refill thread.
  ~RateLimiter();
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Takes one token: no error, or ErrRateLimited() when the bucket is empty.
  // Never blocks; safe from any number of threads.
  Error Get();

  // Tokens in the bucket now (0..Capacity()).
  [[nodiscard]] int64_t Available() const { return tokens_.load(std::memory_order_relaxed); }
  [[nodiscard]] int64_t Capacity() const { return capacity_; }
  // The refill interval.
  [[nodiscard]] std::chrono::nanoseconds Limit() const { return limit_; }
  // Why the refill thread could not start; empty when it runs.
  [[nodiscard]] const std::string& StartFailure() const { return startFailure_; }

 private:
  // Body of the refill thread: one token offered per tick, dropped when the
  // bucket is full, until the ticker stops.
  void startRefreshTokens();
  // Adds one token unless the bucket is full.
  void offerToken();

  // The bucket as a counter bounded by the capacity: a size of 1e18 costs
  // nothing.
  std::atomic<int64_t> tokens_;
  const int64_t capacity_;
  const std::chrono::nanoseconds limit_;
  std::unique_ptr<Ticker> ticker_;
  std::thread refill_;
  // Why the refill thread could not start (empty: it runs); NewRateLimiter
  // turns it into an error.
  std::string startFailure_;
};

// Builds a full bucket of `size` tokens refilled every `interval`, with its
// refill thread running. Errors: size <= 0 gives
// ErrLimitNotPositive() (checked first), interval <= 0 ErrInvalidLimit().
Result<std::shared_ptr<RateLimiter>> NewRateLimiter(std::chrono::nanoseconds interval,
                                                    int64_t size);

// The same with the tick source given (tests); `ticker` is dropped on error.
Result<std::shared_ptr<RateLimiter>> NewRateLimiter(std::chrono::nanoseconds interval,
                                                    int64_t size,
                                                    std::unique_ptr<Ticker> ticker);

}  // namespace quillon::ratelimit
