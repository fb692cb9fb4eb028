// Number text: the one float syntax every input of the program shares.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/errors/error.h"

namespace quillon::platform::strconv {

// Reads the whole text as a 64-bit float: optional sign, then decimal digits
// with optional fraction and "e" exponent, or "0x" hex digits with a mandatory
// "p" exponent, or inf/infinity/nan in any case. Underscores are not accepted.
// Errors: `ParseFloat: parsing "<text>": invalid syntax`, the text quoted with
// Quote; a value beyond the float range gives ±Inf together with the error
// ending "value out of range".
Result<double> ParseFloat(std::string_view text);

// Up to 15 plain decimal digits are exact in a double, so they need neither
// the syntax walk nor strtod: every number of a kernel statistics file. The
// first rule of ParseFloat and ParseFloatOrZero; inline, for hot readers.
[[nodiscard]] inline bool ParseSmallDecimal(std::string_view s, double& value) {
  if (s.empty() || s.size() > 15) return false;
  uint64_t n = 0;
  for (char c : s) {
    auto d = static_cast<unsigned>(static_cast<unsigned char>(c)) - unsigned{'0'};
    if (d > 9) return false;
    n = n * 10 + d;
  }
  // Below 10^15, so the signed conversion (cheaper than the unsigned one) is exact.
  value = static_cast<double>(static_cast<int64_t>(n));
  return true;
}

// Like ParseFloat but never fails: malformed text is 0, overflow is ±Inf.
double ParseFloatOrZeroSlow(std::string_view text);
inline double ParseFloatOrZero(std::string_view text) {
  if (double value; ParseSmallDecimal(text, value)) return value;
  return ParseFloatOrZeroSlow(text);
}

// Reads the text as a float and truncates toward zero into int64, clamping to
// the int64 range; NaN becomes 0. Errors are ParseFloat's (an overflow of the
// float range is an error even though it would clamp).
Result<int64_t> ParseInt64ViaFloat(std::string_view text);

}  // namespace quillon::platform::strconv
