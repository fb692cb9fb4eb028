// Size text: a number with an optional unit, "10MB", "1.5k", "10 MiB".
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/errors/error.h"

namespace quillon::platform::strconv {

// The number is the longest leading run of digits, "." and ","; commas are
// dropped and the rest is read by ParseFloat (its error is returned as is:
// a sign or leading space gives an empty run). The unit is the rest, trimmed
// and lower-cased: "", "b", k/kb ... e/eb (powers of 1000), ki/kib ... ei/eib
// (powers of 1024). Errors: "unhandled size name: <unit>", "too large: <text>"
// when the byte count reaches 2^64. The count is truncated toward zero.
Result<uint64_t> ParseSize(std::string_view text);

}  // namespace quillon::platform::strconv
