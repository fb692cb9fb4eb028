/*
 * Checks the exporter's server by handing made-up requests straight to ServeHTTP and reading
 * status, header and body from a ResponseWriter, without a listening port. Middlewares added with
 * Use run in order ahead of the scrape, and one that calls Fail ends the request there. The
 * defaults of a new server and the closing of its exit signal are checked on the server object
 * itself. Each test builds its own server, so none depends on the middlewares or the signal of
 * another.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "internal/exporter/config.h"
#include "internal/server/request.h"
#include "internal/server/server.h"

namespace quillon::server {
namespace {

using platform::http::ResponseWriter;

TEST(MiddlewareChain, RefusalStopsTheChain) {
  auto server = NewServer("quillon", "");
  std::vector<std::string> calls;
  server->Use({
      [&](Request& r) {
        calls.push_back("first");
        // The error's text comes out as the response body and the number given to Fail as its
        // status, as the checks below show.
        r.Error = Error("rate limited");
        r.Fail(429);
      },
      [&](Request&) { calls.push_back("second"); },
  });
  ResponseWriter w;
  server->ServeHTTP(w, platform::http::Request("GET", "/metrics", {}));
  EXPECT_EQ(calls, std::vector<std::string>{"first"});
  EXPECT_EQ(w.Status(), 429);
  EXPECT_EQ(w.Header("Content-Type"), "text/html");
  EXPECT_EQ(w.Body(), "rate limited");
}

TEST(MiddlewareChain, PassingMiddlewaresRunInOrder) {
  auto server = NewServer("quillon", "2.0");
  EXPECT_EQ(server->Version, "2.0");
  std::vector<int> calls;
  server->Use({[&](Request&) { calls.push_back(1); }});
  // A second Use adds to the chain and does not replace it: 1 from the first call comes before 2
  // and 3 from this one.
  server->Use({[&](Request&) { calls.push_back(2); }, [&](Request&) { calls.push_back(3); }});
  ResponseWriter w;
  server->ServeHTTP(w, platform::http::Request("GET", "/metrics", {}));
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(w.Status(), 200);
}

TEST(NewServerTest, StartsFromTheBuiltInDefaults) {
  auto server = NewServer("quillon", "");
  EXPECT_EQ(server->Name, "quillon");
  EXPECT_EQ(server->Version, "1.0.0");  // an empty version
  // The built-in defaults; settings_test holds them to the manual page.
  const exporter::Config& got = server->CommonConfig();
  const exporter::Config& want = exporter::kDefaultConfig;
  EXPECT_EQ(got.Address, want.Address);
  EXPECT_EQ(got.Port, want.Port);
  EXPECT_EQ(got.MetricsPath, want.MetricsPath);
  EXPECT_EQ(got.WebConfigFile, want.WebConfigFile);
  EXPECT_EQ(got.Logging.Level, want.Logging.Level);
  EXPECT_EQ(got.Logging.LogPath, want.Logging.LogPath);
  EXPECT_EQ(got.Logging.MaxSize, want.Logging.MaxSize);
  EXPECT_EQ(got.Logging.MaxAge, want.Logging.MaxAge);
  EXPECT_EQ(server->ExporterConfig().ScrapeUri, "");
  EXPECT_FALSE(server->ExporterConfig().Insecure);
  EXPECT_FALSE(server->ExporterConfig().ExtendedSockstat);
  // No middleware yet: a scrape is served.
  ResponseWriter w;
  server->ServeHTTP(w, platform::http::Request("GET", "/metrics", {}));
  EXPECT_EQ(w.Status(), 200);
}

// The exit signal may be closed only once (a second close aborts), so this
// fails unless Exit guards it: many threads at once, then once more.
TEST(ExitTest, ClosesOnceFromManyThreads) {
  auto server = NewServer("quillon", "");
  EXPECT_FALSE(server->ExitSignal.IsClosed());
  // Shows that Exit releases a thread waiting on the signal: if it did not, the join of this
  // thread would never return.
  std::thread waiter([&] { server->ExitSignal.Wait(); });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { server->Exit(); });
  for (auto& t : threads) t.join();
  waiter.join();
  EXPECT_TRUE(server->ExitSignal.IsClosed());
  server->Exit();
}

}  // namespace
}  // namespace quillon::server
