#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <future>

#include "pkg/utils/signal.h"

namespace quillon::utils {
namespace {

using namespace std::chrono_literals;

TEST(SignalWatcher, EndsWithoutASignalWhenDestroyed) {
  int stops = 0;
  { SignalWatcher watcher([&] { ++stops; }); }
  EXPECT_EQ(stops, 0);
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
