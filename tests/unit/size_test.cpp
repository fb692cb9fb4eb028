#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/strconv/size.h"

namespace quillon::platform::strconv {
namespace {

struct Case {
  std::string input;
  uint64_t want;
  std::string error;  // empty: no error
};

TEST(ParseSize, Table) {
  const uint64_t kMi = 1024 * 1024;
  std::vector<Case> cases = {
      {"10MB", 10000000, ""},
      {"10MiB", 10 * kMi, ""},
      {"10mib", 10 * kMi, ""},
      {"1.5k", 1500, ""},
      {"1,024", 1024, ""},
      {"1,000,000", 1000000, ""},
      {"10 mb", 10000000, ""},
      {"10 MB \t", 10000000, ""},
      {"42", 42, ""},
      {"42b", 42, ""},
      {"0.5", 0, ""},
      {"1.9b", 1, ""},
      {"1Ki", 1024, ""},
      {"1kib", 1024, ""},
      {"2G", 2000000000, ""},
      {"1gi", 1073741824, ""},
      {"1TB", 1000000000000, ""},
      {"1TiB", 1099511627776, ""},
      {"1PB", 1000000000000000, ""},
      {"1pib", 1125899906842624, ""},
      {"1EB", 1000000000000000000, ""},
      {"15EiB", 15 * (uint64_t{1} << 60), ""},
      {"18EB", 18000000000000000000u, ""},
      {"10Q", 0, "unhandled size name: q"},
      {"10 XB ", 0, "unhandled size name: xb"},
      {"20EB", 0, "too large: 20EB"},
      {"16EiB", 0, "too large: 16EiB"},
      {"-1MB", 0, "ParseFloat: parsing \"\": invalid syntax"},
      {" 10MB", 0, "ParseFloat: parsing \"\": invalid syntax"},
      {"", 0, "ParseFloat: parsing \"\": invalid syntax"},
      {"MB", 0, "ParseFloat: parsing \"\": invalid syntax"},
      {"1.2.3MB", 0, "ParseFloat: parsing \"1.2.3\": invalid syntax"},
      {",", 0, "ParseFloat: parsing \"\": invalid syntax"},
      {std::string(400, '9'), 0,
       "ParseFloat: parsing \"" + std::string(400, '9') + "\": value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Result<uint64_t> got = ParseSize(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(std::string(got.error().Message()), c.error);
    }
  }
}

}  // namespace
}  // namespace quillon::platform::strconv
