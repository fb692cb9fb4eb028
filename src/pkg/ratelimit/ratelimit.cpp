#include "pkg/ratelimit/ratelimit.h"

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

RateLimiter::RateLimiter(int64_t interval, int64_t size, std::unique_ptr<Ticker> ticker)
    : tokens_(size), capacity_(size), limit_(interval), ticker_(std::move(ticker)) {
  refill_ = std::thread([this] { startRefreshTokens(); });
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

Result<std::shared_ptr<RateLimiter>> NewRateLimiter(int64_t interval, int64_t size,
                                                    std::unique_ptr<Ticker> ticker) {
  if (size <= 0) return std::unexpected(ErrLimitNotPositive());
  if (interval <= 0) return std::unexpected(ErrInvalidLimit());
  return std::make_shared<RateLimiter>(interval, size, std::move(ticker));
}

Result<std::shared_ptr<RateLimiter>> NewRateLimiter(int64_t interval, int64_t size) {
  if (size <= 0) return std::unexpected(ErrLimitNotPositive());
  if (interval <= 0) return std::unexpected(ErrInvalidLimit());
  return NewRateLimiter(interval, size,
                        std::make_unique<SteadyTicker>(std::chrono::nanoseconds(interval)));
}

}  // namespace quillon::ratelimit
