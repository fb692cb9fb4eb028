// The rate-limit middleware built from the options.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/options.h"
#include "internal/exporter/options.h"
#include "internal/server/ratelimit_middlware.h"
#include "internal/server/server.h"
#include "log_capture.h"
#include "pkg/ratelimit/ratelimit.h"
#include "platform/flags/application.h"
#include "program_table.h"

namespace quillon {
namespace {

using platform::flags::Application;

using test_support::ProgramTable;
using test_support::Width80;

TEST(RatelimitMiddlewareTest, InitLinesShowTheOptionValues) {
  auto app = ProgramTable();
  ASSERT_FALSE(app->Parse("quillon",
                          std::vector<std::string>{"--rate_limit_interval=1m30s",
                                                   "--rate_limit_size=1e3"},
                          Width80)
                   .exit);
  test::LogCapture capture;
  server::Ratelimit(nullptr);
  EXPECT_EQ(capture.Lines(),
            (std::vector<std::string>{
                "info: ratelimit middleware init",
                "debug: ratelimit middleware init rateLimitInterval: 1m30s, rateLimitSize: 1000\n"}));
}

TEST(RatelimitMiddlewareTest, RefusesWith429WhenTheBucketIsEmpty) {
  auto app = ProgramTable();
  auto limiter = ratelimit::NewRateLimiter(std::chrono::hours(1), 2);
  ASSERT_TRUE(limiter.has_value());
  auto server = server::NewServer("quillon", "");
  {
    test::LogCapture quiet;
    server->Use({server::Ratelimit(*limiter)});
  }
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) {
    platform::http::ResponseWriter w;
    server->ServeHTTP(w, platform::http::Request("GET", "/metrics", {}));
    statuses.push_back(w.Status());
    if (i == 2) {
      EXPECT_EQ(w.Header("Content-Type"), "text/html");
      EXPECT_EQ(w.Body(), "rate limited");
    }
  }
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 429}));
}

TEST(RatelimitMiddlewareTest, WithoutALimiterEveryRequestPasses) {
  auto app = ProgramTable();
  auto server = server::NewServer("quillon", "");
  {
    test::LogCapture quiet;
    server->Use({server::Ratelimit(nullptr)});
  }
  for (int i = 0; i < 5; ++i) {
    platform::http::ResponseWriter w;
    server->ServeHTTP(w, platform::http::Request("GET", "/metrics", {}));
    EXPECT_EQ(w.Status(), 200);
  }
}

}  // namespace
}  // namespace quillon
