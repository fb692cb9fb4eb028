#include "platform/strconv/duration.h"

#include <array>
#include <utility>

#include "platform/base/ascii.h"
#include "platform/strconv/quote.h"

namespace quillon::platform::strconv {
namespace {

constexpr uint64_t kLimit = uint64_t{1} << 63;

using base::IsDigit;

Error Invalid(std::string_view text) {
  return Error("time: invalid duration " + QuoteDurationText(text));
}

// Leading decimal integer; false on overflow past 2^63.
[[nodiscard]] bool LeadingInt(std::string_view& s, uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (x > kLimit / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Leading fraction digits: the value and the power of ten it is scaled by.
// Digits past the precision of 63 bits are dropped.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  bool overflow = false;
  x = 0;
  scale = 1;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) { overflow = true; continue; }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kLimit) { overflow = true; continue; }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

uint64_t UnitValue(std::string_view unit) {
  static constexpr std::array<std::pair<std::string_view, uint64_t>, 8> kUnits = {{
      {"ns", 1}, {"us", 1000}, {"\xC2\xB5s", 1000}, {"\xCE\xBCs", 1000},
      {"ms", 1000000}, {"s", 1000000000}, {"m", 60000000000}, {"h", 3600000000000},
  }};
  for (const auto& [name, value] : kUnits) {
    if (name == unit) return value;
  }
  return 0;
}

// Writes the fraction of v / 10^precision, trailing zeros dropped, before
// `end`; returns the new start and v / 10^precision.
char* FormatFraction(char* end, uint64_t& v, int precision) {
  bool print = false;
  for (int i = 0; i < precision; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) *--end = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--end = '.';
  return end;
}

char* FormatInt(char* end, uint64_t v) {
  if (v == 0) {
    *--end = '0';
    return end;
  }
  while (v > 0) {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return end;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  using std::chrono::nanoseconds;
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return std::unexpected(Invalid(text));
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return std::unexpected(Invalid(text));
    size_t before = s.size();
    uint64_t whole = 0;
    if (!LeadingInt(s, whole)) return std::unexpected(Invalid(text));
    bool has_whole = before != s.size();
    bool has_fraction = false;
    uint64_t fraction = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t after_point = s.size();
      LeadingFraction(s, fraction, scale);
      has_fraction = after_point != s.size();
    }
    if (!has_whole && !has_fraction) return std::unexpected(Invalid(text));
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) {
      return std::unexpected(Error("time: missing unit in duration " + QuoteDurationText(text)));
    }
    std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = UnitValue(unit_text);
    if (unit == 0) {
      return std::unexpected(Error("time: unknown unit " + QuoteDurationText(unit_text) +
                                   " in duration " + QuoteDurationText(text)));
    }
    if (whole > kLimit / unit) return std::unexpected(Invalid(text));
    whole *= unit;
    if (fraction > 0) {
      whole += static_cast<uint64_t>(static_cast<double>(fraction) *
                                     (static_cast<double>(unit) / scale));
      if (whole > kLimit) return std::unexpected(Invalid(text));
    }
    total += whole;
    if (total > kLimit) return std::unexpected(Invalid(text));
  }
  if (negative) return nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kLimit - 1) return std::unexpected(Invalid(text));
  return nanoseconds(static_cast<int64_t>(total));
}

std::string FormatDuration(std::chrono::nanoseconds span) {
  constexpr uint64_t kMicrosecond = 1000;
  constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
  constexpr uint64_t kSecond = 1000 * kMillisecond;
  char buffer[32];
  char* end = buffer + sizeof buffer;
  char* w = end;
  uint64_t u = static_cast<uint64_t>(span.count());
  bool negative = span.count() < 0;
  if (negative) u = 0 - u;
  if (u < kSecond) {
    int precision = 0;
    *--w = 's';
    if (u == 0) {
      *--w = '0';
      return std::string(w, end);
    }
    if (u < kMicrosecond) {
      *--w = 'n';
    } else if (u < kMillisecond) {
      precision = 3;
      *--w = '\xB5';  // U+00B5 in UTF-8 is C2 B5
      *--w = '\xC2';
    } else {
      precision = 6;
      *--w = 'm';
    }
    w = FormatFraction(w, u, precision);
    w = FormatInt(w, u);
  } else {
    *--w = 's';
    w = FormatFraction(w, u, 9);
    w = FormatInt(w, u % 60);
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = FormatInt(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        w = FormatInt(w, u);
      }
    }
  }
  if (negative) *--w = '-';
  return std::string(w, end);
}

}  // namespace quillon::platform::strconv
