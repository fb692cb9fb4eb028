#include "platform/strconv/number.h"

#include <cerrno>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "platform/base/ascii.h"
#include "platform/strconv/quote.h"

namespace quillon::platform::strconv {
namespace {

using base::IsDigit;
using base::IsHexDigit;

bool EqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (base::ToLower(a[i]) != b[i]) return false;
  }
  return true;
}

// Digits with an optional point; at least one digit overall.
[[nodiscard]] size_t ScanMantissa(std::string_view s, size_t i, bool hex, bool& any_digit) {
  auto digit = hex ? IsHexDigit : IsDigit;
  while (i < s.size() && digit(s[i])) { ++i; any_digit = true; }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && digit(s[i])) { ++i; any_digit = true; }
  }
  return i;
}

[[nodiscard]] size_t ScanExponent(std::string_view s, size_t i, char marker, bool required,
                                  bool& ok) {
  ok = !required;
  if (i >= s.size() || (s[i] | 0x20) != marker) return i;
  size_t j = i + 1;
  if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
  size_t digits = j;
  while (j < s.size() && IsDigit(s[j])) ++j;
  if (j == digits) { ok = false; return i; }
  ok = true;
  return j;
}

// Checks the whole text against the accepted syntax. Special words are
// reported through `special` (+1 inf, -1 -inf, 2 nan).
[[nodiscard]] bool WellFormed(std::string_view s, int& special) {
  special = 0;
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) { negative = s[i] == '-'; ++i; }
  std::string_view rest = s.substr(i);
  if (EqualsFold(rest, "inf") || EqualsFold(rest, "infinity")) {
    special = negative ? -1 : 1;
    return true;
  }
  if (EqualsFold(rest, "nan")) {
    // A sign in front of nan is not accepted.
    if (i != 0) return false;
    special = 2;
    return true;
  }
  bool hex = rest.size() >= 2 && rest[0] == '0' && (rest[1] | 0x20) == 'x';
  if (hex) i += 2;
  bool any_digit = false;
  i = ScanMantissa(s, i, hex, any_digit);
  if (!any_digit) return false;
  bool exponent_ok = false;
  i = ScanExponent(s, i, hex ? 'p' : 'e', hex, exponent_ok);
  return exponent_ok && i == s.size();
}

// The text is quoted with escapes so the message stays on one line whatever
// the input holds.
Error SyntaxError(std::string_view text) {
  return Error(fmt::format("ParseFloat: parsing {}: invalid syntax", Quote(text)));
}

Error RangeError(std::string_view text) {
  return Error(fmt::format("ParseFloat: parsing {}: value out of range", Quote(text)));
}

}  // namespace

Result<double> ParseFloat(std::string_view text) {
  if (double value; ParseSmallDecimal(text, value)) return value;
  int special = 0;
  if (!WellFormed(text, special)) return std::unexpected(SyntaxError(text));
  switch (special) {
    case 1: return std::numeric_limits<double>::infinity();
    case -1: return -std::numeric_limits<double>::infinity();
    case 2: return std::numeric_limits<double>::quiet_NaN();
    default: break;
  }
  // strtod rounds correctly and reads hex floats; the syntax check above has
  // already refused everything it would accept beyond our grammar.
  std::string copy(text);
  errno = 0;
  char* end = nullptr;
  double value = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return std::unexpected(SyntaxError(text));
  if (errno == ERANGE && std::isinf(value)) return std::unexpected(RangeError(text));
  return value;
}

// The part of ParseFloatOrZero past ParseSmallDecimal.
double ParseFloatOrZeroSlow(std::string_view text) {
  int special = 0;
  if (!WellFormed(text, special)) return 0;
  switch (special) {
    case 1: return std::numeric_limits<double>::infinity();
    case -1: return -std::numeric_limits<double>::infinity();
    case 2: return std::numeric_limits<double>::quiet_NaN();
    default: break;
  }
  char buffer[128];
  std::string heap;
  const char* start;
  if (text.size() < sizeof buffer) {
    text.copy(buffer, text.size());
    buffer[text.size()] = '\0';
    start = buffer;
  } else {
    heap.assign(text);
    start = heap.c_str();
  }
  return std::strtod(start, nullptr);
}

Result<int64_t> ParseInt64ViaFloat(std::string_view text) {
  auto value = ParseFloat(text);
  if (!value) return std::unexpected(value.error());
  double v = *value;
  if (std::isnan(v)) return int64_t{0};
  // 2^63 is exactly representable; anything at or above it clamps.
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);  // truncates toward zero
}

}  // namespace quillon::platform::strconv
