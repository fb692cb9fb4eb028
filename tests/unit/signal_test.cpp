#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <future>
#include <memory>
#include <thread>

#include "pkg/utils/signal.h"

namespace quillon::utils {
namespace {

using namespace std::chrono_literals;

TEST(SignalWatcher, EndsWithoutASignalWhenDestroyed) {
  // Shared with the thread below, which outlives the test if the destructor
  // never returns.
  auto stops = std::make_shared<std::atomic<int>>(0);
  std::promise<void> destroyed;
  auto done = destroyed.get_future();
  std::thread([stops, destroyed = std::move(destroyed)]() mutable {
    { SignalWatcher watcher([stops] { ++*stops; }); }
    destroyed.set_value();
  }).detach();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "the destructor did not return";
  EXPECT_EQ(stops->load(), 0);
}

TEST(SignalWatcher, StopsOnceOnTheFirstSignalAndIgnoresLaterOnes) {
  for (int number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(number);
    std::promise<void> stopped;
    auto done = stopped.get_future();
    std::atomic<int> stops{0};
    SignalWatcher watcher([&] {
      ++stops;
      stopped.set_value();
    });
    ASSERT_EQ(std::raise(number), 0);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    // Still caught: the default action would end this test process.
    ASSERT_EQ(std::raise(SIGTERM), 0);
    ASSERT_EQ(std::raise(SIGINT), 0);
    EXPECT_EQ(stops.load(), 1);
  }
}

}  // namespace
}  // namespace quillon::utils
