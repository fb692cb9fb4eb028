// Time spans: a signed 64-bit count of nanoseconds, with the usual
// "1h30m" text syntax in both directions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/error.h"

namespace quillon::platform::strconv {

inline constexpr int64_t kNanosecond = 1;
inline constexpr int64_t kMicrosecond = 1000;
inline constexpr int64_t kMillisecond = 1000 * kMicrosecond;
inline constexpr int64_t kSecond = 1000 * kMillisecond;
inline constexpr int64_t kMinute = 60 * kSecond;
inline constexpr int64_t kHour = 60 * kMinute;

// Parses "300ms", "-1.5h", "2h45m", "0". Units: ns, us, µs, μs, ms, s, m, h.
// Errors: `time: invalid duration "<t>"`, `time: missing unit in duration
// "<t>"`, `time: unknown unit "<u>" in duration "<t>"` (quoted with
// QuoteDurationText).
Result<int64_t> ParseDuration(std::string_view text);

// "1h0m0s", "1m30s", "1.5s", "500ms", "1.5µs", "0s", "-2s".
std::string FormatDuration(int64_t nanoseconds);

}  // namespace quillon::platform::strconv
