// The program's own option table as the modules declare it, the checks after
// parsing, and the rate-limit middleware built from the options.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/options.h"
#include "internal/exporter/options.h"
#include "internal/server/ratelimit_middlware.h"
#include "internal/server/server.h"
#include "platform/flags/application.h"
#include "platform/flags/help.h"
#include "platform/log/logger.h"

namespace quillon {
namespace {

using platform::flags::Application;
using platform::flags::Outcome;
using platform::flags::Stream;
using platform::log::Level;

int64_t Width80(Stream) { return 80; }

// Renders "<level>: <message>" and keeps the lines.
class Capture {
 public:
  Capture() {
    auto& logger = platform::log::StandardLogger();
    previous_level_ = logger.GetLevel();
    logger.SetLevel(Level::kDebug);
    logger.SetFormatter(std::make_unique<LineFormatter>());
    logger.SetOutput(writer_);
  }
  ~Capture() {
    auto& logger = platform::log::StandardLogger();
    logger.SetLevel(previous_level_);
    logger.SetOutput(std::make_shared<platform::log::FdWriter>(2));
  }
  const std::vector<std::string>& Lines() const { return writer_->lines; }

 private:
  struct LineFormatter : platform::log::Formatter {
    Result<std::string> Format(const platform::log::Record& record) override {
      return std::string(platform::log::LevelName(record.level)) + ": " + record.message;
    }
  };
  struct Writer : platform::log::Writer {
    Result<size_t> Write(std::string_view bytes) override {
      lines.emplace_back(bytes);
      return bytes.size();
    }
    std::vector<std::string> lines;
  };
  std::shared_ptr<Writer> writer_ = std::make_shared<Writer>();
  Level previous_level_;
};

// A fresh table declared as InitProcess declares it; the modules' accessors
// read this table until the next one is declared.
std::unique_ptr<Application> ProgramTable() {
  auto app = std::make_unique<Application>();
  config::DeclareOptions(*app);
  exporter::DeclareOptions(*app);
  server::DeclareOptions(*app);
  return app;
}

TEST(ProgramOptionsTest, UsageAt80Columns) {
  auto app = ProgramTable();
  EXPECT_EQ(platform::flags::Usage("quillon", app->Flags(), 80),
            "usage: quillon [<flags>]\n"
            "\n"
            "Flags:\n"
            "  -h, --help                    Show context-sensitive help (also try\n"
            "                                --help-long and --help-man).\n"
            "  -s, --scrape_uri=SCRAPE_URI   Scrape URI\n"
            "      --insecure                Ignore server certificate if using https,\n"
            "                                Default: false.\n"
            "  -c, --config=\"/etc/brelkit/quillon.yaml\"  \n"
            "                                Configuration file\n"
            "      --rate_limit_interval=1s  rate limit interval\n"
            "      --rate_limit_size=100     rate limit size\n"
            "      --use_ratelimit           use rate limit\n"
            "\n");
}

TEST(ProgramOptionsTest, DeclarationOrderAndDefaults) {
  auto app = ProgramTable();
  std::vector<std::string> names;
  for (const auto& flag : app->Flags()) names.push_back(flag->Name());
  EXPECT_EQ(names, (std::vector<std::string>{
                       "help", "help-long", "help-man", "completion-bash",
                       "completion-script-bash", "completion-script-zsh", "scrape_uri", "insecure",
                       "config", "rate_limit_interval", "rate_limit_size", "use_ratelimit"}));
  // Before parsing every value is the zero value.
  EXPECT_EQ(exporter::CommandLine().Config, "");
  EXPECT_EQ(server::RatelimitCommandLine().Size, 0);

  ASSERT_FALSE(app->Parse("quillon", std::vector<std::string>{}, Width80).exit);
  EXPECT_EQ(config::CommandLine().ScrapeUri, "");
  EXPECT_FALSE(config::CommandLine().Insecure);
  EXPECT_EQ(exporter::CommandLine().Config, "/etc/brelkit/quillon.yaml");
  EXPECT_EQ(server::RatelimitCommandLine().Interval, std::chrono::seconds(1));
  EXPECT_EQ(server::RatelimitCommandLine().Size, 100);
  EXPECT_FALSE(server::RatelimitCommandLine().Use);
}

TEST(CheckOptionsTest, WarningsAndFallback) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> want_lines;
    std::string want_scrape_uri;
  };
  const std::vector<Case> cases = {
      {"nothing given", {}, {}, ""},
      {"http with host and path", {"-s", "http://localhost:9100/metrics"}, {},
       "http://localhost:9100/metrics"},
      {"unsupported scheme", {"--scrape_uri", "ftp://example.com/x"},
       {"warning: Invalid scrape uri: unsupported scheme: ftp",
        "warning: Use default scrape uri: "},
       ""},
      {"host and port", {"--scrape_uri=localhost:9100"},
       {"warning: Invalid scrape uri: unsupported scheme: localhost",
        "warning: Use default scrape uri: "},
       ""},
      {"address and port", {"--scrape_uri=127.0.0.1:9100"},
       {"warning: Invalid scrape uri: invalid URI format: parse \"127.0.0.1:9100\": invalid URI "
        "for request",
        "warning: Use default scrape uri: "},
       ""},
      {"insecure", {"--insecure"},
       {"warning: Insecure mode enabled, this is not recommended for production use."}, ""},
      {"insecure negated", {"--no-insecure"}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = ProgramTable();
    ASSERT_FALSE(app->Parse("quillon", c.args, Width80).exit);
    Capture capture;
    config::CheckOptions();
    EXPECT_EQ(capture.Lines(), c.want_lines);
    EXPECT_EQ(config::CommandLine().ScrapeUri, c.want_scrape_uri);
  }
}

TEST(RatelimitMiddlewareTest, InitLinesShowTheOptionValues) {
  auto app = ProgramTable();
  ASSERT_FALSE(app->Parse("quillon",
                          std::vector<std::string>{"--rate_limit_interval=1m30s",
                                                   "--rate_limit_size=1e3"},
                          Width80)
                   .exit);
  Capture capture;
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
    Capture quiet;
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
    Capture quiet;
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
