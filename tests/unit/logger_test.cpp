#include "log_capture.h"
#include "pkg/logger/logger.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "pkg/logger/filerotator.h"
#include "pkg/logger/output.h"
#include "platform/log/text_formatter.h"

namespace quillon::logger {
namespace {

namespace fs = std::filesystem;
using platform::log::StandardLogger;

using Capture = test::LineWriter;

// Puts the process-wide logger back into its start-up state afterwards.
class LoggerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    auto& logger = StandardLogger();
    logger.SetReportCaller(false);
    logger.SetOutput(std::make_shared<platform::log::FdWriter>(STDERR_FILENO));
    logger.SetFormatter(std::make_unique<platform::log::TextFormatter>(STDERR_FILENO));
    logger.SetLevel(Level::kInfo);
  }
};

TEST_F(LoggerTest, LevelText) {
  struct Case {
    std::string text;
    Level want;
    std::vector<std::string> warnings;
  };
  std::vector<Case> cases = {
      {"info", Level::kInfo, {}},
      {"INFO", Level::kInfo, {}},
      {"Warn", Level::kWarning, {}},
      {"debug", Level::kDebug, {}},
      {"DeBuG", Level::kDebug, {}},
      {"warning",
       Level::kWarning,
       {"level=warning msg=\"unknown log level: warning, use default level: warn\"\n",
        "level=warning msg=\"support level is [debug,info,warn]\"\n"}},
      {"",
       Level::kWarning,
       {"level=warning msg=\"unknown log level: , use default level: warn\"\n",
        "level=warning msg=\"support level is [debug,info,warn]\"\n"}},
      {"ERROR",
       Level::kWarning,
       {"level=warning msg=\"unknown log level: error, use default level: warn\"\n",
        "level=warning msg=\"support level is [debug,info,warn]\"\n"}},
      {" info",
       Level::kWarning,
       {"level=warning msg=\"unknown log level:  info, use default level: warn\"\n",
        "level=warning msg=\"support level is [debug,info,warn]\"\n"}},
  };
  auto& logger = StandardLogger();
  logger.SetFormatter(std::make_unique<platform::log::TextFormatter>(-1));
  for (const auto& c : cases) {
    SCOPED_TRACE("level text \"" + c.text + "\"");
    auto capture = std::make_shared<Capture>();
    logger.SetOutput(capture);
    logger.SetLevel(Level::kPanic);
    Init(nullptr, c.text);
    EXPECT_EQ(logger.GetLevel(), c.want);
    EXPECT_EQ(capture->lines, c.warnings);
    // Without a rotator the writer, formatter and caller reporting stay.
    EXPECT_FALSE(logger.ReportCaller());
  }
}

TEST_F(LoggerTest, InitDefaultLogIsInfoInTextForm) {
  auto& logger = StandardLogger();
  auto capture = std::make_shared<Capture>();
  logger.SetOutput(capture);
  logger.SetLevel(Level::kDebug);
  InitDefaultLog();
  EXPECT_EQ(logger.GetLevel(), Level::kInfo);
  EXPECT_FALSE(logger.ReportCaller());
  Logf(Level::kDebug, "dropped");
  Printf("{} version: {}\n", "quillon", "1.0.0");
  // The writer is kept; only the formatter changed.
  EXPECT_EQ(capture->lines,
            std::vector<std::string>{"level=info msg=\"quillon version: 1.0.0\\n\"\n"});
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

TEST_F(LoggerTest, InitWithRotatorWritesFileLinesWithCallers) {
  std::string pattern = (fs::temp_directory_path() / "logger-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  fs::path dir = pattern;
  fs::path path = dir / "logs" / "exporter.log";

  Init(NewFileRotator(path.string(), 1 << 20, std::chrono::hours(1)), "Bogus");
  EXPECT_EQ(StandardLogger().GetLevel(), Level::kWarning);
  EXPECT_TRUE(StandardLogger().ReportCaller());
  Logf(Level::kInfo, "dropped below warning");
  int line = __LINE__ + 1;
  Logf(Level::kError, "ready {}", 1);
  Init(nullptr, "debug");
  LogOutput("Shutting down server...");

  // The caller path is absolute and ends in the module folder: the build
  // maps the checkout's src/ to /build, and the rest of it below /build.
  const std::string time = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))";
  std::vector<std::string> want = {
      R"(\[WARNING\] )" + time +
          R"(  \[/build/pkg/logger/logger\.cpp:\d+\]:  unknown log level: bogus, use default level: warn)",
      R"(\[WARNING\] )" + time +
          R"(  \[/build/pkg/logger/logger\.cpp:\d+\]:  support level is \[debug,info,warn\])",
      R"(\[ERROR\] )" + time + R"(  \[/build/tests/unit/logger_test\.cpp:)" + std::to_string(line) +
          R"(\]:  ready 1)",
      R"(\[INFO\] )" + time +
          R"(  \[/build/pkg/logger/output\.cpp:\d+\]:  Shutting down server\.\.\.)",
  };
  std::vector<std::string> lines = SplitLines(ReadAll(path));
  ASSERT_EQ(lines.size(), want.size()) << ReadAll(path);
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(want[i]))) << lines[i];
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quillon::logger
