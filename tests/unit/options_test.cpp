// The program's own option table as the modules declare it, and the checks
// after parsing.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/options.h"
#include "internal/exporter/options.h"
#include "internal/server/ratelimit_middlware.h"
#include "log_capture.h"
#include "platform/flags/application.h"
#include "platform/flags/help.h"
#include "program_table.h"

namespace quillon {
namespace {

using platform::flags::Application;
using platform::flags::Outcome;
using platform::flags::Stream;

using test_support::ProgramTable;
using test_support::Width80;

// Twelve flags are declared but seven are listed: help-long, help-man and the three completion
// flags stay out. The config entry is wider than the column before the help texts, so its help
// moves to the next line and the two separating blanks stay at the end of the first.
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
  // The first six names come with the application itself; the others follow in the order in which
  // ProgramTable calls the modules.
  for (const auto& flag : app->Flags()) names.push_back(flag->Name());
  EXPECT_EQ(names, (std::vector<std::string>{
                       "help", "help-long", "help-man", "completion-bash",
                       "completion-script-bash", "completion-script-zsh", "scrape_uri", "insecure",
                       "config", "rate_limit_interval", "rate_limit_size", "use_ratelimit"}));
  // Before parsing every value is the zero value.
  EXPECT_EQ(exporter::CommandLine().Config, "");
  // Declaring a default does not store it. The 100 appears only once Parse has run, even with no
  // arguments.
  EXPECT_EQ(server::RatelimitCommandLine().Size, 0);

  // exit is false when parsing does not ask the program to stop. The accessors below then read the
  // table parsed here.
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
    // A new table per case, so that a URI or switch given in one case cannot carry over into the
    // next.
    auto app = ProgramTable();
    ASSERT_FALSE(app->Parse("quillon", c.args, Width80).exit);
    // Starts after parsing, so that just the lines logged by CheckOptions are compared.
    test::LogCapture capture;
    config::CheckOptions();
    EXPECT_EQ(capture.Lines(), c.want_lines);
    // The fallback is written back into the option itself, so code that reads it later sees the
    // empty value and not the refused one.
    EXPECT_EQ(config::CommandLine().ScrapeUri, c.want_scrape_uri);
  }
}

}  // namespace
}  // namespace quillon
