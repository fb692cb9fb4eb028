// Time spans: std::chrono::nanoseconds (a signed 64-bit count), with the
// usual "1h30m" text syntax in both directions.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/errors/error.h"

namespace quillon::platform::strconv {

// Parses "300ms", "-1.5h", "2h45m", "0". Units: ns, us, µs, μs, ms, s, m, h.
// Errors: `time: invalid duration "<t>"`, `time: missing unit in duration
// "<t>"`, `time: unknown unit "<u>" in duration "<t>"` (quoted with
// QuoteDurationText). Spans beyond the int64 range are invalid durations.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// "1h0m0s", "1m30s", "1.5s", "500ms", "1.5µs", "0s", "-2s".
std::string FormatDuration(std::chrono::nanoseconds span);

}  // namespace quillon::platform::strconv
