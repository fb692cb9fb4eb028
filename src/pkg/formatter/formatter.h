// The line layout of the log file: a template whose placeholders are filled
// from a message record.
#pragma once

#include <chrono>
#include <string>

#include "platform/log/logger.h"

namespace quillon::formatter {

// The template used when LogFormat is empty.
inline constexpr std::string_view kDefaultLogFormat =
    "[%levelname%] %time%  [%filename%:%lineno%]: %extends% %message%\n";

// Fills, in this order and each at its first occurrence only in the text
// built so far: %time%, %message%, %levelname%, the caller (%lineno% then
// %filename%, or the whole "[%filename%:%lineno%]" removed when the record
// has no caller or its logger reports none), one "key=value " per field of a
// supported kind in front of %extends%, and finally %extends% removed.
// Holds no state between calls; Format never fails and is safe to call from
// several threads at once.
class Formatter final : public platform::log::Formatter {
 public:
  // Empty: RFC 3339 with the fraction of the second trimmed of trailing
  // zeros, in the host's local time zone ("2025-03-01T14:05:09.5+08:00",
  // "...Z" at offset zero). Otherwise a strftime(3) layout in local time.
  std::string TimestampFormat;
  // Empty: kDefaultLogFormat.
  std::string LogFormat;

  Result<std::string> Format(const platform::log::Record& record) override;
};

// The default %time% text of `time` in the host's local time zone.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point time);

// A time field's text: "2025-03-01 14:05:09.5 +0800 CST", plus
// " m=+1.000000000" when it carries a monotonic reading.
std::string FormatTimeField(const platform::log::TimeField& time);

}  // namespace quillon::formatter
