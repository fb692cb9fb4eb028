#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/ratelimit/ratelimit.h"
#include "pkg/ratelimit/ticker.h"

namespace quillon::ratelimit {
namespace {

// Ticks by hand: each Tick() hands one tick to the waiting refill thread and
// returns once that thread has handled it and waits again (or the timeout
// passes; then it returns false).
class ManualTicker final : public Ticker {
 public:
  bool Wait() override {
    std::unique_lock lock(mu_);
    waiting_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return pending_ || stopped_; });
    waiting_ = false;
    if (stopped_) return false;
    pending_ = false;
    return true;
  }
  void Stop() override {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  bool Tick(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Wait for the consumer to be ready, hand it the tick, then wait for it
    // to come back, which means the tick has been handled.
    auto ready = [this] { return (waiting_ && !pending_) || stopped_; };
    if (!cv_.wait_until(lock, deadline, ready) || stopped_) return false;
    pending_ = true;
    cv_.notify_all();
    return cv_.wait_until(lock, deadline, ready);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false;  // the consumer is inside Wait
  bool pending_ = false;  // a tick has been given and not yet taken
  bool stopped_ = false;
};

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

constexpr nanoseconds kHour = hours(1);

struct Manual {
  std::shared_ptr<RateLimiter> limiter;
  ManualTicker* ticker;
};

Manual NewManual(int64_t size) {
  auto ticker = std::make_unique<ManualTicker>();
  ManualTicker* raw = ticker.get();
  auto limiter = NewRateLimiter(kHour, size, std::move(ticker));
  EXPECT_TRUE(limiter.has_value());
  return {*limiter, raw};
}

TEST(NewRateLimiterTest, Errors) {
  struct Case {
    const char* name;
    nanoseconds interval;
    int64_t size;
    const Error* want;
    std::string message;
  };
  const std::string notPositive = "limit must be greater than zero";
  const std::vector<Case> cases = {
      {"size zero", kHour, 0, &ErrLimitNotPositive(), notPositive},
      {"size negative", kHour, -5, &ErrLimitNotPositive(), notPositive},
      {"size checked before interval", nanoseconds(0), 0, &ErrLimitNotPositive(), notPositive},
      {"interval zero", nanoseconds(0), 3, &ErrInvalidLimit(), "invalid limit"},
      {"interval negative", nanoseconds(-1), 3, &ErrInvalidLimit(), "invalid limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto limiter = NewRateLimiter(c.interval, c.size);
    ASSERT_FALSE(limiter.has_value());
    EXPECT_TRUE(limiter.error().Is(*c.want));
    EXPECT_EQ(limiter.error().Message(), c.message);
  }
}

TEST(RateLimiterTest, StartsFullAndRefusesWhenEmpty) {
  auto limiter = NewRateLimiter(kHour, 3);
  ASSERT_TRUE(limiter.has_value());
  EXPECT_EQ((*limiter)->Limit(), kHour);
  EXPECT_EQ((*limiter)->Capacity(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE((*limiter)->Get()) << i;
  Error refused = (*limiter)->Get();
  EXPECT_TRUE(refused.Is(ErrRateLimited()));
  EXPECT_EQ(refused.Message(), "rate limited");
  // A refused request takes nothing.
  EXPECT_EQ((*limiter)->Available(), 0);
}

TEST(RateLimiterTest, HugeCapacityCostsNothing) {
  auto limiter = NewRateLimiter(kHour, 1000000000000000000);
  ASSERT_TRUE(limiter.has_value());
  EXPECT_FALSE((*limiter)->Get());
  EXPECT_EQ((*limiter)->Available(), 999999999999999999);
}

TEST(RateLimiterTest, OneTokenPerTickUpToCapacity) {
  Manual m = NewManual(2);
  EXPECT_FALSE(m.limiter->Get());
  EXPECT_FALSE(m.limiter->Get());
  EXPECT_TRUE(m.limiter->Get().Is(ErrRateLimited()));

  ASSERT_TRUE(m.ticker->Tick());
  EXPECT_EQ(m.limiter->Available(), 1);
  EXPECT_FALSE(m.limiter->Get());
  EXPECT_TRUE(m.limiter->Get());

  // A long quiet time fills the bucket to the capacity, never beyond.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(m.ticker->Tick());
  EXPECT_EQ(m.limiter->Available(), 2);
}

TEST(RateLimiterTest, ConcurrentTakersGetEachTokenOnce) {
  constexpr int kTokens = 1000;
  constexpr int kThreads = 8;
  constexpr int kAttemptsPerThread = 500;
  Manual m = NewManual(kTokens);
  std::atomic<int> taken{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kAttemptsPerThread; ++i) {
        if (Error error = m.limiter->Get()) {
          EXPECT_TRUE(error.Is(ErrRateLimited()));
          refused.fetch_add(1);
        } else {
          taken.fetch_add(1);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(taken.load(), kTokens);
  EXPECT_EQ(refused.load(), kThreads * kAttemptsPerThread - kTokens);
  EXPECT_EQ(m.limiter->Available(), 0);
}

TEST(RateLimiterTest, RefillRacesWithTakers) {
  constexpr int kTicks = 200;
  Manual m = NewManual(1);
  std::atomic<bool> done{false};
  std::atomic<int> taken{0};
  // At least one attempt even when the thread starts after the last tick:
  // the initial token is then still there to take.
  std::thread taker([&] {
    do {
      if (!m.limiter->Get()) taken.fetch_add(1);
    } while (!done.load());
  });
  for (int i = 0; i < kTicks; ++i) ASSERT_TRUE(m.ticker->Tick());
  done.store(true);
  taker.join();
  // The initial token plus at most one per tick, and nothing left over twice.
  EXPECT_LE(taken.load() + m.limiter->Available(), kTicks + 1);
  EXPECT_GE(taken.load(), 1);
}

TEST(RateLimiterTest, SteadyTickerRefillsAfterAnInterval) {
  // Size 1 with an interval of 100 ms: the second request is refused, and a
  // token is back after about one interval.
  // Taken before the limiter exists, so its ticks cannot come earlier.
  auto created = Clock::now();
  auto limiter = NewRateLimiter(milliseconds(100), 1);
  ASSERT_TRUE(limiter.has_value());
  EXPECT_FALSE((*limiter)->Get());
  EXPECT_TRUE((*limiter)->Get());
  bool refilled = false;
  auto give_up = created + std::chrono::seconds(5);
  while (!refilled && Clock::now() < give_up) {
    std::this_thread::sleep_for(milliseconds(2));
    refilled = !(*limiter)->Get();
  }
  EXPECT_TRUE(refilled);
  EXPECT_GE(Clock::now() - created, milliseconds(100));
}

TEST(NextTickTest, AlignedToStartAndSkipsMissedTicks) {
  const Clock::time_point start(std::chrono::seconds(1000));
  const nanoseconds interval = milliseconds(100);
  struct Case {
    const char* name;
    Clock::time_point now;
    Clock::time_point want;
  };
  const std::vector<Case> cases = {
      {"at start", start, start + milliseconds(100)},
      {"just after start", start + nanoseconds(1), start + milliseconds(100)},
      {"exactly on a tick", start + milliseconds(100), start + milliseconds(200)},
      {"after a refusal mid-interval", start + milliseconds(30), start + milliseconds(100)},
      {"several ticks missed", start + milliseconds(1234), start + milliseconds(1300)},
      {"clock before start", start - milliseconds(5), start + milliseconds(100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NextTick(start, interval, c.now), c.want);
  }
}

TEST(NextTickTest, HugeIntervalSaturates) {
  const Clock::time_point start(std::chrono::seconds(1000));
  const nanoseconds interval(INT64_MAX);
  EXPECT_EQ(NextTick(start, interval, start + hours(1)).time_since_epoch(),
            nanoseconds(INT64_MAX));
}

TEST(SteadyTickerTest, StopEndsWait) {
  SteadyTicker ticker(hours(1));
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(10));
    ticker.Stop();
  });
  EXPECT_FALSE(ticker.Wait());
  stopper.join();
}

}  // namespace
}  // namespace quillon::ratelimit
