/*
 * Pins the exact text the log formatter produces for a record: level, timestamp, caller, fields
 * and message, under the default template and under custom ones. Most tests build a record with
 * MakeRecord and hand it with a Formatter to Render, then compare the whole string, so one extra
 * space fails; FormatRFC3339Nano is also called directly. The expected times depend on the
 * process-wide TZ variable, so each test sets it through a ScopedTimeZone that must stay alive
 * while the formatting runs.
 */
#include "pkg/formatter/formatter.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/logger.h"

namespace quillon::formatter {
namespace {

using platform::log::Caller;
using platform::log::Field;
using platform::log::Level;
using platform::log::Logger;
using platform::log::Record;
using platform::log::TimeField;
using std::chrono::nanoseconds;
using std::chrono::system_clock;

// Sets TZ for one test and restores the previous value afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // The old value is copied into a string before setenv runs, because setenv may invalidate the
    // pointer that getenv returned.
    if (const char* old = getenv("TZ")) previous_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (previous_) {
      setenv("TZ", previous_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Needed after either branch: the C library keeps its own zone state, which follows the
    // restored variable only once tzset rereads it.
    tzset();
  }

 private:
  // Empty when TZ was not set at all, which is not the same as set to an empty string; the
  // destructor then removes the variable.
  std::optional<std::string> previous_;
};

// 2025-03-01T06:05:09Z plus `nanos`.
system_clock::time_point At(int64_t nanos) {
  // tm counts years from 1900 and months from 0, so 2 is March. timegm reads the fields as UTC
  // whatever TZ says, which keeps the instant the same in every test. Returning the sum converts
  // implicitly, which compiles only where system_clock ticks at least as finely as a nanosecond.
  tm fields{};
  fields.tm_year = 2025 - 1900;
  fields.tm_mon = 2;
  fields.tm_mday = 1;
  fields.tm_hour = 6;
  fields.tm_min = 5;
  fields.tm_sec = 9;
  return system_clock::from_time_t(timegm(&fields)) + nanoseconds(nanos);
}

// A logger with caller reporting as given, only read by the formatter.
Logger& LoggerWithCallers(bool on) {
  // Both loggers are created on first use and never deleted, so the raw pointer a record keeps
  // stays valid for the rest of the process.
  static Logger* with = [] {
    auto* logger = new Logger();
    logger->SetReportCaller(true);
    return logger;
  }();
  static Logger* without = new Logger();
  return on ? *with : *without;
}

// Leaves the fields for the test to assign afterwards. A caller given here shows in the output
// only while `reporting` is true, since that picks the logger the record points to.
Record MakeRecord(system_clock::time_point time, Level level, std::string message,
                  std::optional<Caller> caller, bool reporting = true) {
  Record record;
  record.time = time;
  record.level = level;
  record.message = std::move(message);
  record.caller = caller;
  record.logger = &LoggerWithCallers(reporting);
  return record;
}

std::string Render(const Formatter& formatter, const Record& record) {
  // Formatting through a copy keeps anything Format might change in its object from reaching the
  // next case. A failed Format is recorded as a test failure and yields an empty string, so the
  // caller's comparison still runs.
  Formatter copy = formatter;
  auto line = copy.Format(record);
  EXPECT_TRUE(line.has_value());
  return line.value_or("");
}

TEST(FormatterTest, WorkedExamples) {
  // POSIX zone strings count hours west of UTC, so CST-8 lies eight hours ahead and 06:05:09Z
  // prints as 14:05:09+08:00.
  ScopedTimeZone zone("CST-8");
  Formatter formatter;

  EXPECT_EQ(Render(formatter, MakeRecord(At(123456789), Level::kInfo, "Shutting down server...",
                                         Caller{"/build/pkg/logger/output.cpp", 9})),
            "[INFO] 2025-03-01T14:05:09.123456789+08:00  [/build/pkg/logger/output.cpp:9]:  "
            "Shutting down server...\n");

  EXPECT_EQ(Render(formatter,
                   MakeRecord(At(500000000), Level::kWarning, "support level is [debug,info,warn]",
                              Caller{"/build/pkg/logger/logger.cpp", 40})),
            "[WARNING] 2025-03-01T14:05:09.5+08:00  [/build/pkg/logger/logger.cpp:40]:  support "
            "level is [debug,info,warn]\n");

  Record with_fields = MakeRecord(At(200000000), Level::kInfo, "ready",
                                  Caller{"/build/internal/server/server.cpp", 120});
  // Each field adds a space and key=value in the order given, between the caller's colon and the
  // two spaces before the message.
  with_fields.fields = {{"code", int64_t{7}}, {"ok", true}};
  EXPECT_EQ(Render(formatter, with_fields),
            "[INFO] 2025-03-01T14:05:09.2+08:00  [/build/internal/server/server.cpp:120]: code=7 "
            "ok=true  ready\n");
}

TEST(FormatterTest, NoCallerInUtcAtWholeSecond) {
  ScopedTimeZone zone("UTC0");
  Formatter formatter;
  // Without a caller its brackets vanish too, but the spaces and the colon around them stay, which
  // leaves "Z  :  " before the message.
  EXPECT_EQ(
      Render(formatter, MakeRecord(At(0), Level::kInfo, "Shutting down server...", std::nullopt)),
      "[INFO] 2025-03-01T06:05:09Z  :  Shutting down server...\n");
}

TEST(FormatterTest, CallerNeedsLoggerReportingAndLocation) {
  ScopedTimeZone zone("UTC0");
  Formatter formatter;
  const std::string without = "[INFO] 2025-03-01T06:05:09Z  :  m\n";
  const std::string with = "[INFO] 2025-03-01T06:05:09Z  [/src/a.cpp:3]:  m\n";
  Caller caller{"/src/a.cpp", 3};

  EXPECT_EQ(Render(formatter, MakeRecord(At(0), Level::kInfo, "m", caller, true)), with);
  EXPECT_EQ(Render(formatter, MakeRecord(At(0), Level::kInfo, "m", caller, false)), without);
  // Three things are needed for the caller to show: a logger, reporting switched on in it, and a
  // location. Each of the last three checks takes away just one of them and must give the same
  // text.
  Record no_logger = MakeRecord(At(0), Level::kInfo, "m", caller, true);
  no_logger.logger = nullptr;
  EXPECT_EQ(Render(formatter, no_logger), without);
  EXPECT_EQ(Render(formatter, MakeRecord(At(0), Level::kInfo, "m", std::nullopt, true)), without);
}

TEST(FormatterTest, LevelNames) {
  ScopedTimeZone zone("UTC0");
  struct Case {
    Level level;
    std::string want;
  };
  // The two cast values match none of the seven names and must still give a printable word.
  // 4000000000 does not fit a signed 32-bit integer, so a lookup that narrowed the level to int
  // would see a negative index.
  std::vector<Case> cases = {
      {Level::kPanic, "PANIC"},
      {Level::kFatal, "FATAL"},
      {Level::kError, "ERROR"},
      {Level::kWarning, "WARNING"},
      {Level::kInfo, "INFO"},
      {Level::kDebug, "DEBUG"},
      {Level::kTrace, "TRACE"},
      {static_cast<Level>(7), "UNKNOWN"},
      {static_cast<Level>(4000000000u), "UNKNOWN"},
  };
  Formatter formatter;
  formatter.LogFormat = "%levelname%";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Render(formatter, MakeRecord(At(0), c.level, "m", std::nullopt)), c.want);
  }
}

TEST(FormatterTest, Timestamps) {
  struct Case {
    std::string name;
    const char* zone;
    system_clock::time_point time;
    std::string want;
  };
  // The case before the epoch needs rounding down, not towards zero: -0.5 s is second -1 plus .5,
  // hence 23:59:59.5, where truncation would leave second 0 with a negative fraction.
  std::vector<Case> cases = {
      {"zero fraction has no full stop", "CST-8", At(0), "2025-03-01T14:05:09+08:00"},
      {"trailing zeros trimmed", "CST-8", At(120000000), "2025-03-01T14:05:09.12+08:00"},
      {"one nanosecond", "UTC0", At(1), "2025-03-01T06:05:09.000000001Z"},
      {"west of UTC", "EST5", At(0), "2025-03-01T01:05:09-05:00"},
      {"half-hour zone", "IST-5:30", At(0), "2025-03-01T11:35:09+05:30"},
      {"before the epoch", "UTC0",
       system_clock::time_point(
           std::chrono::duration_cast<system_clock::duration>(nanoseconds(-500000000))),
       "1969-12-31T23:59:59.5Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Constructed inside the loop, so each case's zone is undone before the next one saves and
    // sets TZ.
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(FormatRFC3339Nano(c.time), c.want);
  }
}

TEST(FormatterTest, MessageIsNeverAltered) {
  ScopedTimeZone zone("UTC0");
  Formatter formatter;
  // Placeholder text in a message survives here because the level, time and caller stand ahead of
  // the message; CustomTemplates shows the opposite order. A message that ends in a newline still
  // gets the usual one, so its output ends in two.
  std::vector<std::string> messages = {
      "%levelname% %extends% %time% %filename%:%lineno% %message%",
      "[%filename%:%lineno%]",
      "ends in a newline\n",
      "two\nlines",
      "",
  };
  for (const auto& message : messages) {
    SCOPED_TRACE(message);
    EXPECT_EQ(Render(formatter, MakeRecord(At(0), Level::kInfo, message, std::nullopt)),
              "[INFO] 2025-03-01T06:05:09Z  :  " + message + "\n");
    EXPECT_EQ(Render(formatter, MakeRecord(At(0), Level::kDebug, message, Caller{"/x/y.cpp", 1})),
              "[DEBUG] 2025-03-01T06:05:09Z  [/x/y.cpp:1]:  " + message + "\n");
  }
}

TEST(FormatterTest, CustomTemplates) {
  ScopedTimeZone zone("UTC0");
  struct Case {
    std::string name;
    std::string log_format;
    std::string timestamp_format;
    bool caller;
    std::string message;
    std::string want;
  };
  // Only the first occurrence of a placeholder is filled, and the message goes in before the
  // level. With "%message% %levelname%" and the message "%levelname%", the text becomes
  // "%levelname% %levelname%", and then the first of the two turns into INFO.
  std::vector<Case> cases = {
      {"time twice is filled once", "%time% %time%", "", false, "m", "2025-03-01T06:05:09Z %time%"},
      {"placeholder missing leaves the value out", "%levelname%:%message%", "", true, "m",
       "INFO:m"},
      {"no newline added", "%message%", "", false, "m", "m"},
      {"callers apart stay literal without a caller", "%filename% %lineno%", "", false, "m",
       "%filename% %lineno%"},
      {"callers apart filled with a caller", "%filename% %lineno%", "", true, "m", "/a.cpp 5"},
      {"message before the level: placeholder in the message is filled", "%message% %levelname%",
       "", false, "%levelname%", "INFO %levelname%"},
      {"strftime layout", "%time%|%message%", "%Y/%m/%d %H.%M", false, "m", "2025/03/01 06.05|m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Formatter formatter;
    formatter.LogFormat = c.log_format;
    formatter.TimestampFormat = c.timestamp_format;
    std::optional<Caller> caller;
    // MakeRecord's `reporting` stays true here, so this flag alone decides whether the caller
    // placeholders are filled.
    if (c.caller) caller = Caller{"/a.cpp", 5};
    EXPECT_EQ(Render(formatter, MakeRecord(At(0), Level::kInfo, c.message, caller)), c.want);
  }
}

TEST(FormatterTest, Fields) {
  ScopedTimeZone zone("CST-8");
  struct Case {
    std::string name;
    std::vector<Field> fields;
    std::string want_between;  // what stands between "]:" and the message
  };
  // Of the integer kinds tried, only int64_t is printed; a skipped field leaves no stray space
  // behind. The monotonic reading has nine decimals and its own sign: -7 ns has a whole-second
  // part of 0, which could not carry the minus in "m=-0.000000007".
  std::vector<Case> cases = {
      {"none", {}, "  "},
      {"text with spaces is not quoted", {{"k", std::string("a b \"c\"")}}, " k=a b \"c\"  "},
      {"booleans", {{"t", true}, {"f", false}}, " t=true f=false  "},
      {"negative default integer", {{"n", int64_t{-42}}}, " n=-42  "},
      {"other kinds are skipped",
       {{"i32", int32_t{1}},
        {"u64", uint64_t{2}},
        {"d", 1.5},
        {"e", Error("boom")},
        {"kept", int64_t{3}}},
       " kept=3  "},
      {"time point",
       {{"at", TimeField{At(500000000), std::nullopt}}},
       " at=2025-03-01 14:05:09.5 +0800 CST  "},
      {"time point with a monotonic reading",
       {{"at", TimeField{At(0), nanoseconds(1500000000)}}},
       " at=2025-03-01 14:05:09 +0800 CST m=+1.500000000  "},
      {"negative monotonic reading",
       {{"at", TimeField{At(0), nanoseconds(-7)}}},
       " at=2025-03-01 14:05:09 +0800 CST m=-0.000000007  "},
  };
  Formatter formatter;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record record = MakeRecord(At(0), Level::kInfo, "msg", Caller{"/f.cpp", 2});
    record.fields = c.fields;
    EXPECT_EQ(Render(formatter, record),
              "[INFO] 2025-03-01T14:05:09+08:00  [/f.cpp:2]:" + c.want_between + "msg\n");
  }
}

}  // namespace
}  // namespace quillon::formatter
