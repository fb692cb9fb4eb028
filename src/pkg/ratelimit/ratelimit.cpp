#include "pkg/ratelimit/ratelimit.h"

#include <system_error>

namespace quillon::ratelimit {

const Error& ErrRateLimited() {
  static const Error error("rate limited");
  return error;
}

const Error& ErrLimitNotPositive() {
  static const Error error("limit must be greater than zero");
  return error;
}

const Error& ErrInvalidLimit() {
  static const Error error("invalid limit");
  return error;
}

RateLimiter::RateLimiter(std::chrono::nanoseconds interval, int64_t size,
                         std::unique_ptr<Ticker> ticker)
    : tokens_(size), capacity_(size), limit_(interval), ticker_(std::move(ticker)) {
  try {
    refill_ = std::thread([this] { startRefreshTokens(); });
  } catch (const std::system_error& e) {
    startFailure_ = e.what();
  }
}

RateLimiter::~RateLimiter() {
  ticker_->Stop();
  if (refill_.joinable()) refill_.join();
}

Error RateLimiter::Get() {
  int64_t current = tokens_.load(std::memory_order_relaxed);
  while (current > 0) {
    if (tokens_.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel,
                                      std::memory_order_relaxed)) {
      return {};
    }
  }
  return ErrRateLimited();
}

void RateLimiter::offerToken() {
  int64_t current = tokens_.load(std::memory_order_relaxed);
  while (current < capacity_) {
    if (tokens_.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel,
                                      std::memory_order_relaxed)) {
      return;
    }
  }
}

void RateLimiter::startRefreshTokens() {
  while (ticker_->Wait()) offerToken();
}

Result<std::shared_ptr<RateLimiter>> NewRateLimiter(std::chrono::nanoseconds interval,
                                                    int64_t size,
                                                    std::unique_ptr<Ticker> ticker) {
  if (size <= 0) return std::unexpected(ErrLimitNotPositive());
  if (interval <= std::chrono::nanoseconds::zero()) return std::unexpected(ErrInvalidLimit());
  auto limiter = std::make_shared<RateLimiter>(interval, size, std::move(ticker));
  if (!limiter->StartFailure().empty()) {
    return std::unexpected(Error("cannot start the refill thread: " + limiter->StartFailure()));
  }
  return limiter;
}

Result<std::shared_ptr<RateLimiter>> NewRateLimiter(std::chrono::nanoseconds interval,
                                                    int64_t size) {
  // Checked before a ticker exists, so a refused limiter starts no clock.
  if (size <= 0) return std::unexpected(ErrLimitNotPositive());
  if (interval <= std::chrono::nanoseconds::zero()) return std::unexpected(ErrInvalidLimit());
  return NewRateLimiter(interval, size, std::make_unique<SteadyTicker>(interval));
}

}  // namespace quillon::ratelimit
