#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "platform/log/facade.h"
#include "platform/log/logger.h"
#include "platform/log/text_formatter.h"

namespace quillon::platform::log {
namespace {

using Capture = test::LineWriter;

class Failing final : public Writer {
 public:
  Result<size_t> Write(std::string_view) override {
    return std::unexpected(Error("write /x: no space left on device"));
  }
};

Record MakeRecord(Level level, std::string message) {
  Record r;
  r.level = level;
  r.message = std::move(message);
  return r;
}

TEST(TextFormatter, KeyValueForm) {
  struct Case {
    const char* name;
    Level level;
    std::string message;
    std::string want;
  } cases[] = {
      {"plain word", Level::kInfo, "ready", "level=info msg=ready\n"},
      {"allowed punctuation", Level::kInfo, "a-b.c_d/e@f^g+h", "level=info msg=a-b.c_d/e@f^g+h\n"},
      {"space quotes", Level::kWarning, "two words", "level=warning msg=\"two words\"\n"},
      {"empty message", Level::kInfo, "", "level=info\n"},
      {"newline escaped", Level::kInfo, "quillon version: 1.0.0\n",
       "level=info msg=\"quillon version: 1.0.0\\n\"\n"},
      {"quote and backslash", Level::kError, "a\"b\\c", "level=error msg=\"a\\\"b\\\\c\"\n"},
      {"controls", Level::kInfo, "\a\b\f\r\t\v\x01\x7f", "level=info msg=\"\\a\\b\\f\\r\\t\\v\\x01\\x7f\"\n"},
      {"invalid utf8", Level::kInfo, "\xff", "level=info msg=\"\\xff\"\n"},
      {"printable non-ascii kept", Level::kInfo, "caf\xc3\xa9", "level=info msg=\"caf\xc3\xa9\"\n"},
      {"non-printable code point", Level::kInfo, "\xe2\x80\x8b", "level=info msg=\"\\u200b\"\n"},
      {"debug name", Level::kDebug, "x", "level=debug msg=x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextFormatter formatter(-1);
    auto line = formatter.Format(MakeRecord(c.level, c.message));
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, c.want);
  }
}

TEST(TextFormatter, TerminalForm) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  TextFormatter formatter(terminal);
  auto line = formatter.Format(MakeRecord(Level::kInfo, "quillon version: 1.0.0\n"));
  ASSERT_TRUE(line);
  // 22 characters of message padded to 44, then one more space.
  EXPECT_EQ(*line, "\x1b[36mINFO\x1b[0m quillon version: 1.0.0" + std::string(22, ' ') + " \n");
  auto warn = formatter.Format(MakeRecord(Level::kWarning, "caf\xc3\xa9"));
  ASSERT_TRUE(warn);
  // Padding counts characters, not bytes.
  EXPECT_EQ(*warn, "\x1b[33mWARN\x1b[0m caf\xc3\xa9" + std::string(40, ' ') + " \n");
  ::close(terminal);
  ::close(master);
}

TEST(Facade, OperandSpacingAndThreshold) {
  Logger& logger = StandardLogger();
  auto capture = std::make_shared<Capture>();
  logger.SetOutput(capture);
  logger.SetFormatter(std::make_unique<TextFormatter>(-1));
  logger.SetLevel(Level::kInfo);

  Log(Level::kError, "Failed to unpack config: ", Error("EOF"));
  Log(Level::kInfo, "n", 1, 2);
  Log(Level::kInfo, "Use default config");
  Logf(Level::kDebug, "dropped {}", 1);
  Logf(Level::kWarning, "kept {}", 2);
  Printf("{} version: {}\n", "quillon", "1.0.0");
  EXPECT_EQ(capture->lines, (std::vector<std::string>{
                                "level=error msg=\"Failed to unpack config: EOF\"\n",
                                "level=info msg=\"n1 2\"\n",
                                "level=info msg=\"Use default config\"\n",
                                "level=warning msg=\"kept 2\"\n",
                                "level=info msg=\"quillon version: 1.0.0\\n\"\n",
                            }));
  logger.SetOutput(std::make_shared<FdWriter>(STDERR_FILENO));
}

TEST(Facade, CallerCapturedOnlyWhenReporting) {
  class Recorder final : public Formatter {
   public:
    Result<std::string> Format(const Record& r) override {
      callers.push_back(r.caller);
      return std::string("x\n");
    }
    std::vector<std::optional<Caller>> callers;
  };
  Logger& logger = StandardLogger();
  auto recorder = std::make_unique<Recorder>();
  Recorder* seen = recorder.get();
  logger.SetFormatter(std::move(recorder));
  logger.SetOutput(std::make_shared<Capture>());
  logger.SetReportCaller(false);
  Logf(Level::kInfo, "a");
  logger.SetReportCaller(true);
  int line = __LINE__ + 1;
  Logf(Level::kInfo, "b");
  logger.SetReportCaller(false);
  ASSERT_EQ(seen->callers.size(), 2u);
  EXPECT_FALSE(seen->callers[0]);
  ASSERT_TRUE(seen->callers[1]);
  EXPECT_EQ(seen->callers[1]->line, static_cast<uint32_t>(line));
  EXPECT_TRUE(std::string_view(seen->callers[1]->file).ends_with("tests/unit/log_test.cpp"));
  logger.SetFormatter(std::make_unique<TextFormatter>(-1));
  logger.SetOutput(std::make_shared<FdWriter>(STDERR_FILENO));
}

TEST(Facade, WriteFailureIsReportedOnStderr) {
  Logger& logger = StandardLogger();
  logger.SetOutput(std::make_shared<Failing>());
  logger.SetFormatter(std::make_unique<TextFormatter>(-1));
  testing::internal::CaptureStderr();
  Logf(Level::kError, "lost");
  Logf(Level::kError, "lost again");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "Failed to write to log, write /x: no space left on device\n"
            "Failed to write to log, write /x: no space left on device\n");
  logger.SetOutput(std::make_shared<FdWriter>(STDERR_FILENO));
}

}  // namespace
}  // namespace quillon::platform::log
