#include "pkg/formatter/formatter.h"

#include <fmt/format.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <type_traits>
#include <variant>

#include "platform/base/ascii.h"


namespace quillon::formatter {
namespace {

using platform::log::Record;
using platform::log::TimeField;

// A wall-clock time split into the broken-down local time and the
// nanoseconds of its second.
struct LocalTime {
  tm fields{};
  int64_t nanos = 0;
};

LocalTime ToLocal(std::chrono::system_clock::time_point time) {
  auto total = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
  // Rounded down, so times before 1970 still get a fraction in [0, 1s).
  auto seconds = std::chrono::floor<std::chrono::seconds>(total);
  LocalTime local;
  local.nanos = (total - seconds).count();
  time_t t = static_cast<time_t>(seconds.count());
  localtime_r(&t, &local.fields);
  return local;
}

void AppendDateTime(std::string& out, const tm& fields, char separator) {
  fmt::format_to(std::back_inserter(out), "{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}",
                 fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday, separator,
                 fields.tm_hour, fields.tm_min, fields.tm_sec);
}

// ".5", ".123456789"; nothing for a zero fraction.
void AppendFraction(std::string& out, int64_t nanos) {
  if (nanos == 0) return;
  std::string digits = fmt::format("{:09d}", nanos);
  while (digits.back() == '0') digits.pop_back();
  out.push_back('.');
  out += digits;
}

// The offset in whole minutes, truncated toward zero, with its sign:
// "+08:00" (colon) or "+0800".
void AppendOffset(std::string& out, long offset_seconds, bool colon) {
  long minutes = offset_seconds / 60;
  out.push_back(minutes < 0 ? '-' : '+');
  minutes = std::labs(minutes);
  fmt::format_to(std::back_inserter(out), "{:02d}", minutes / 60);
  if (colon) out.push_back(':');
  fmt::format_to(std::back_inserter(out), "{:02d}", minutes % 60);
}

std::string FormatLayout(std::chrono::system_clock::time_point time, const std::string& layout) {
  LocalTime local = ToLocal(time);
  // strftime reports 0 both for a buffer too small and for an empty result,
  // so grow a few times and then accept the empty text.
  std::string out;
  for (size_t capacity = 64 + layout.size() * 4; capacity <= (size_t{1} << 20); capacity *= 8) {
    out.assign(capacity, '\0');
    size_t n = strftime(out.data(), out.size(), layout.c_str(), &local.fields);
    if (n > 0) {
      out.resize(n);
      return out;
    }
  }
  return {};
}

void ReplaceFirst(std::string& text, std::string_view placeholder, std::string_view value) {
  size_t at = text.find(placeholder);
  if (at != std::string::npos) text.replace(at, placeholder.size(), value);
}

// The value's text, or false when the field's kind is not rendered.
[[nodiscard]] bool RenderFieldValue(const platform::log::FieldValue& value, std::string& out) {
  return std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out = v;
        } else if constexpr (std::is_same_v<T, bool>) {
          out = v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out = fmt::format("{}", v);
        } else if constexpr (std::is_same_v<T, TimeField>) {
          out = FormatTimeField(v);
        } else {
          return false;
        }
        return true;
      },
      value);
}

}  // namespace

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point time) {
  LocalTime local = ToLocal(time);
  std::string out;
  out.reserve(40);
  AppendDateTime(out, local.fields, 'T');
  AppendFraction(out, local.nanos);
  if (local.fields.tm_gmtoff == 0) {
    out.push_back('Z');
  } else {
    AppendOffset(out, local.fields.tm_gmtoff, true);
  }
  return out;
}

std::string FormatTimeField(const TimeField& time) {
  LocalTime local = ToLocal(time.wall);
  std::string out;
  AppendDateTime(out, local.fields, ' ');
  AppendFraction(out, local.nanos);
  out.push_back(' ');
  AppendOffset(out, local.fields.tm_gmtoff, false);
  out.push_back(' ');
  if (local.fields.tm_zone != nullptr && local.fields.tm_zone[0] != '\0') {
    out += local.fields.tm_zone;
  } else {
    AppendOffset(out, local.fields.tm_gmtoff, false);
  }
  if (time.monotonic) {
    int64_t reading = time.monotonic->count();
    out += " m=";
    out.push_back(reading < 0 ? '-' : '+');
    // Through the unsigned type so the most negative reading keeps its value.
    uint64_t magnitude =
        reading < 0 ? uint64_t{0} - static_cast<uint64_t>(reading) : static_cast<uint64_t>(reading);
    fmt::format_to(std::back_inserter(out), "{}.{:09d}", magnitude / std::nano::den,
                   magnitude % std::nano::den);
  }
  return out;
}

Result<std::string> Formatter::Format(const Record& record) {
  std::string line(LogFormat.empty() ? kDefaultLogFormat : std::string_view(LogFormat));

  ReplaceFirst(line, "%time%",
               TimestampFormat.empty() ? FormatRFC3339Nano(record.time)
                                       : FormatLayout(record.time, TimestampFormat));
  ReplaceFirst(line, "%message%", record.message);

  ReplaceFirst(line, "%levelname%", platform::base::ToUpper(platform::log::LevelName(record.level)));

  bool has_caller =
      record.logger != nullptr && record.logger->ReportCallerLocked() && record.caller;
  if (has_caller) {
    ReplaceFirst(line, "%lineno%", fmt::format("{}", record.caller->line));
    ReplaceFirst(line, "%filename%", record.caller->file);
  } else {
    ReplaceFirst(line, "[%filename%:%lineno%]", "");
  }

  std::string value;
  for (const auto& field : record.fields) {
    if (!RenderFieldValue(field.value, value)) continue;
    ReplaceFirst(line, "%extends%", fmt::format("{}={} %extends%", field.key, value));
  }
  ReplaceFirst(line, "%extends%", "");
  return line;
}

}  // namespace quillon::formatter
