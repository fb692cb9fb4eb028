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

// Like ParseFloat but never fails: malformed text is 0, overflow is ±Inf.
double ParseFloatOrZero(std::string_view text);

// Reads the text as a float and truncates toward zero into int64, clamping to
// the int64 range; NaN becomes 0. Errors are ParseFloat's (an overflow of the
// float range is an error even though it would clamp).
Result<int64_t> ParseInt64ViaFloat(std::string_view text);

}  // namespace quillon::platform::strconv
