#include <gtest/gtest.h>

#include "internal/server/request.h"
#include "internal/server/server.h"

namespace quillon::server {
namespace {

using platform::http::ResponseWriter;

std::string HeaderOf(const ResponseWriter& w, std::string_view name) {
  for (const auto& field : w.Headers()) {
    if (field.name == name) return field.value;
  }
  return "<none>";
}

TEST(MiddlewareChain, RefusalStopsTheChain) {
  auto server = NewServer("quillon", "");
  std::vector<std::string> calls;
  server->Use({
      [&](Request& r) {
        calls.push_back("first");
        r.Error = Error("rate limited");
        r.Fail(429);
      },
      [&](Request&) { calls.push_back("second"); },
  });
  ResponseWriter w;
  server->ServeHTTP(w, platform::http::Request("GET", "/metrics", {}));
  EXPECT_EQ(calls, std::vector<std::string>{"first"});
  EXPECT_EQ(w.Status(), 429);
  EXPECT_EQ(HeaderOf(w, "Content-Type"), "text/html");
  EXPECT_EQ(w.Body(), "rate limited");
}

TEST(MiddlewareChain, PassingMiddlewaresRunInOrder) {
  auto server = NewServer("quillon", "2.0");
  EXPECT_EQ(server->Version, "2.0");
  std::vector<int> calls;
  server->Use({[&](Request&) { calls.push_back(1); }});
  server->Use({[&](Request&) { calls.push_back(2); }, [&](Request&) { calls.push_back(3); }});
  ResponseWriter w;
  server->ServeHTTP(w, platform::http::Request("GET", "/metrics", {}));
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(w.Status(), 200);
}

TEST(NewServerTest, DefaultsAndVersion) {
  auto server = NewServer("quillon", "");
  EXPECT_EQ(server->Name, "quillon");
  EXPECT_EQ(server->Version, "1.0.0");
  EXPECT_EQ(server->CommonConfig.Address, "127.0.0.1");
  EXPECT_EQ(server->CommonConfig.Port, 8080);
  EXPECT_EQ(server->CommonConfig.MetricsPath, "/metrics");
  EXPECT_EQ(server->CommonConfig.Logging.MaxSize, "10MB");
  EXPECT_EQ(server->CommonConfig.Logging.MaxAge, int64_t{604800000000000});
  EXPECT_TRUE(server->handlers.empty());
}

TEST(ExitTest, ClosesOnceFromManyThreads) {
  auto server = NewServer("quillon", "");
  EXPECT_FALSE(server->ExitSignal.IsClosed());
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { server->Exit(); });
  for (auto& t : threads) t.join();
  // Every Exit has returned, so the signal is closed without waiting for it.
  EXPECT_TRUE(server->ExitSignal.IsClosed());
  server->Exit();
  server->ExitSignal.Wait();
}

}  // namespace
}  // namespace quillon::server
