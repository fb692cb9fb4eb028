#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "platform/strconv/duration.h"
#include "platform/strconv/number.h"
#include "platform/strconv/quote.h"

namespace quillon::platform::strconv {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ParseFloat, Table) {
  struct Case {
    const char* in;
    double want;  // NaN compares through isnan
    const char* error;  // nullptr: no error
  } cases[] = {
      {"296", 296, nullptr},
      {"0", 0, nullptr},
      {"000000000000296", 296, nullptr},
      {"999999999999999", 999999999999999.0, nullptr},
      {"9007199254740993", 9007199254740992.0, nullptr},  // past the digits read exactly: rounds
      {"12345678901234567890", 12345678901234567890.0, nullptr},
      {"-12.5", -12.5, nullptr},
      {"+1e3", 1000, nullptr},
      {"1E-2", 0.01, nullptr},
      {".5", 0.5, nullptr},
      {"5.", 5, nullptr},
      {"0x1p-2", 0.25, nullptr},
      {"0X1.8P1", 3, nullptr},
      {"-0x10p0", -16, nullptr},
      {"inf", kInf, nullptr},
      {"-Infinity", -kInf, nullptr},
      {"+INF", kInf, nullptr},
      {"NaN", std::nan(""), nullptr},
      {"1e400", kInf, "ParseFloat: parsing \"1e400\": value out of range"},
      {"-1e400", -kInf, "ParseFloat: parsing \"-1e400\": value out of range"},
      {"1e-400", 0, nullptr},
      {"12k", 0, "ParseFloat: parsing \"12k\": invalid syntax"},
      {"abc", 0, "ParseFloat: parsing \"abc\": invalid syntax"},
      {"", 0, "ParseFloat: parsing \"\": invalid syntax"},
      {"0x10", 0, "ParseFloat: parsing \"0x10\": invalid syntax"},
      {"1_000", 0, "ParseFloat: parsing \"1_000\": invalid syntax"},
      {" 1", 0, "ParseFloat: parsing \" 1\": invalid syntax"},
      {"+nan", 0, "ParseFloat: parsing \"+nan\": invalid syntax"},
      {"infinit", 0, "ParseFloat: parsing \"infinit\": invalid syntax"},
      {"1e", 0, "ParseFloat: parsing \"1e\": invalid syntax"},
      {".", 0, "ParseFloat: parsing \".\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseFloat(c.in);
    if (c.error && !(std::isinf(c.want))) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      EXPECT_EQ(ParseFloatOrZero(c.in), 0);
      continue;
    }
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      EXPECT_EQ(ParseFloatOrZero(c.in), c.want);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(*got));
      EXPECT_TRUE(std::isnan(ParseFloatOrZero(c.in)));
    } else {
      EXPECT_EQ(*got, c.want);
      EXPECT_EQ(ParseFloatOrZero(c.in), c.want);
    }
  }
}

TEST(ParseInt64ViaFloat, TruncatesAndClamps) {
  struct Case {
    const char* in;
    int64_t want;
  } cases[] = {
      {"100", 100}, {"1e2", 100}, {"100.9", 100}, {"99.9", 99}, {"-5.7", -5},
      {"1e18", 1000000000000000000}, {"inf", std::numeric_limits<int64_t>::max()},
      {"-inf", std::numeric_limits<int64_t>::min()}, {"1e19", std::numeric_limits<int64_t>::max()},
      {"nan", 0}, {"0x1p4", 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseInt64ViaFloat(c.in);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_FALSE(ParseInt64ViaFloat("abc"));
  EXPECT_FALSE(ParseInt64ViaFloat("1e400"));
}

TEST(Quote, Table) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"\xff\xfe", "\"\\xff\\xfe\""},
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},
      {"\xc2\xa0", "\"\\u00a0\""},
      {"\xef\xbb\xbf", "\"\\ufeff\""},
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(Duration, ParseTable) {
  struct Case {
    const char* in;
    nanoseconds want;
    const char* error;
  } cases[] = {
      {"1s", 1s, nullptr},
      {"300ms", 300ms, nullptr},
      {"-1.5h", -90min, nullptr},
      {"2h45m", 2h + 45min, nullptr},
      {"1h0m0s", 1h, nullptr},
      {"0", 0ns, nullptr},
      {"-0", 0ns, nullptr},
      {"1.5us", 1500ns, nullptr},
      {"1.5\xc2\xb5s", 1500ns, nullptr},
      {"1.5\xce\xbcs", 1500ns, nullptr},
      {".5s", 500ms, nullptr},
      {"1.s", 1s, nullptr},
      {"1.0000000001s", 1s, nullptr},
      {"168h", 168h, nullptr},
      {"", 0ns, "time: invalid duration \"\""},
      {"5", 0ns, "time: missing unit in duration \"5\""},
      {"1d", 0ns, "time: unknown unit \"d\" in duration \"1d\""},
      {"1 h", 0ns, "time: unknown unit \" h\" in duration \"1 h\""},
      {"1H", 0ns, "time: unknown unit \"H\" in duration \"1H\""},
      {"h", 0ns, "time: invalid duration \"h\""},
      {".s", 0ns, "time: invalid duration \".s\""},
      {"-", 0ns, "time: invalid duration \"-\""},
      {"3000000h", 0ns, "time: invalid duration \"3000000h\""},
      {"1\xffs", 0ns, "time: unknown unit \"\\xffs\" in duration \"1\\xffs\""},
      {"9223372036854775807ns", nanoseconds::max(), nullptr},
      {"9223372036854775808ns", 0ns, "time: invalid duration \"9223372036854775808ns\""},
      {"-9223372036854775808ns", nanoseconds::min(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseDuration(c.in);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(Duration, FormatTable) {
  struct Case {
    nanoseconds in;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\xc2\xb5s"},
      {500ms, "500ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {168h, "168h0m0s"},
      {-2s, "-2s"},
      {nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.in), c.want);
  }
}

// The option parser passes these messages through verbatim.
TEST(ParseInt64ViaFloat, RefusedWithMessage) {
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {"", "ParseFloat: parsing \"\": invalid syntax"},
      {"abc", "ParseFloat: parsing \"abc\": invalid syntax"},
      {"0x10", "ParseFloat: parsing \"0x10\": invalid syntax"},
      {"1_000", "ParseFloat: parsing \"1_000\": invalid syntax"},
      {" 1", "ParseFloat: parsing \" 1\": invalid syntax"},
      {"1e", "ParseFloat: parsing \"1e\": invalid syntax"},
      {"--1", "ParseFloat: parsing \"--1\": invalid syntax"},
      {"infinit", "ParseFloat: parsing \"infinit\": invalid syntax"},
      {"1e400", "ParseFloat: parsing \"1e400\": value out of range"},
      {"-1e400", "ParseFloat: parsing \"-1e400\": value out of range"},
      {"1\n2", "ParseFloat: parsing \"1\\n2\": invalid syntax"},
      {"a\"b", "ParseFloat: parsing \"a\\\"b\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseInt64ViaFloat(c.in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

// What FormatDuration shows reads back as the same span, to the extremes.
TEST(Duration, FormatParsesBack) {
  const nanoseconds values[] = {0ns, 1ns,  999ns, 1500ns, 1ms + 1ns, 1s, -1h, 90s,
                                nanoseconds::max(), nanoseconds::min()};
  for (nanoseconds value : values) {
    SCOPED_TRACE(value.count());
    auto back = ParseDuration(FormatDuration(value));
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, value);
  }
}

}  // namespace
}  // namespace quillon::platform::strconv
