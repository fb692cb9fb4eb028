#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/strconv/duration.h"
#include "platform/strconv/number.h"

namespace quillon::platform::strconv {
namespace {

TEST(ParseDurationTest, Accepted) {
  struct Case {
    std::string text;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"1s", kSecond},
      {"300ms", 300 * kMillisecond},
      {"-1.5h", -(kHour + 30 * kMinute)},
      {"2h45m", 2 * kHour + 45 * kMinute},
      {"1h0m0s", kHour},
      {"1m30s", kMinute + 30 * kSecond},
      {"+5s", 5 * kSecond},
      {"1.s", kSecond},
      {".5s", 500 * kMillisecond},
      {"1ns", 1},
      {"1us", kMicrosecond},
      {"1\xC2\xB5s", kMicrosecond},  // U+00B5
      {"1\xCE\xBCs", kMicrosecond},  // U+03BC
      {"1.0000000001s", kSecond},    // rest below a nanosecond dropped
      {"0.3333333333s", 333333333},
      {"1h1h", 2 * kHour},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
      {"2562047h47m16.854775807s", std::numeric_limits<int64_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseDurationTest, Refused) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"+", "time: invalid duration \"+\""},
      {".", "time: invalid duration \".\""},
      {".s", "time: invalid duration \".s\""},
      {"s", "time: invalid duration \"s\""},
      {"1s-2s", "time: unknown unit \"s-\" in duration \"1s-2s\""},
      {"5", "time: missing unit in duration \"5\""},
      {"00", "time: missing unit in duration \"00\""},
      {"1h5", "time: missing unit in duration \"1h5\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1 h", "time: unknown unit \" h\" in duration \"1 h\""},
      {"1H", "time: unknown unit \"H\" in duration \"1H\""},
      {"1\xC3\xA9", "time: unknown unit \"\\xc3\\xa9\" in duration \"1\\xc3\\xa9\""},
      {"1s\"", "time: unknown unit \"s\\\"\" in duration \"1s\\\"\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"2562048h", "time: invalid duration \"2562048h\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(FormatDurationTest, Table) {
  struct Case {
    int64_t value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1500, "1.5\xC2\xB5s"},
      {kMicrosecond, "1\xC2\xB5s"},
      {500 * kMillisecond, "500ms"},
      {1500 * kMicrosecond, "1.5ms"},
      {kSecond, "1s"},
      {1500 * kMillisecond, "1.5s"},
      {kMinute + 30 * kSecond, "1m30s"},
      {kHour, "1h0m0s"},
      {168 * kHour, "168h0m0s"},
      {-2 * kSecond, "-2s"},
      {-1, "-1ns"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.value), c.want);
    // What is shown parses back to the same span.
    auto back = ParseDuration(c.want);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(*back, c.value);
  }
}

TEST(ParseInt64ViaFloatTest, Table) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string text;
    int64_t want;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"100", 100, ""},
      {"1e2", 100, ""},
      {"100.9", 100, ""},
      {"-100.9", -100, ""},
      {"+7", 7, ""},
      {".5", 0, ""},
      {"5.", 5, ""},
      {"1E3", 1000, ""},
      {"0x10", 0, "ParseFloat: parsing \"0x10\": invalid syntax"},
      {"0x1p4", 16, ""},
      {"0X1.8P1", 3, ""},
      {"inf", kMax, ""},
      {"-Infinity", kMin, ""},
      {"+INF", kMax, ""},
      {"nan", 0, ""},
      {"NaN", 0, ""},
      {"9223372036854775807", kMax, ""},
      {"1e19", kMax, ""},
      {"-1e19", kMin, ""},
      {"1e308", kMax, ""},
      {"1e400", 0, "ParseFloat: parsing \"1e400\": value out of range"},
      {"-1e400", 0, "ParseFloat: parsing \"-1e400\": value out of range"},
      {"", 0, "ParseFloat: parsing \"\": invalid syntax"},
      {"abc", 0, "ParseFloat: parsing \"abc\": invalid syntax"},
      {"1_000", 0, "ParseFloat: parsing \"1_000\": invalid syntax"},
      {" 1", 0, "ParseFloat: parsing \" 1\": invalid syntax"},
      {"1e", 0, "ParseFloat: parsing \"1e\": invalid syntax"},
      {"--1", 0, "ParseFloat: parsing \"--1\": invalid syntax"},
      {"infinit", 0, "ParseFloat: parsing \"infinit\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseInt64ViaFloat(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace quillon::platform::strconv
