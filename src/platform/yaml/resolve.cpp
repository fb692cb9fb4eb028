#include "platform/yaml/resolve.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "platform/base/ascii.h"

namespace quillon::platform::yaml {
namespace {

constexpr std::string_view kStandardPrefix = "tag:yaml.org,2002:";

using base::IsDigit;

bool OneOf(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (text == word) return true;
  }
  return false;
}

// An unsigned integer with an optional 0x / 0o / 0b / leading-0 prefix.
[[nodiscard]] bool ParseMagnitude(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  int base = 10;
  if (s[0] == '0') {
    char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    if (p == 'b' || p == 'o' || p == 'x') {
      base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t value = 0;
  for (char c : s) {
    int digit = base::DigitValue(c);
    if (digit < 0 || digit >= base) return false;
    if (value > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(digit)) /
                    static_cast<uint64_t>(base)) {
      return false;
    }
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  out = value;
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsFloatForm(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  bool whole = i > digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t fraction = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (!whole && i == fraction) return false;
  } else if (!whole) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exponent = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == exponent) return false;
  }
  return i == s.size();
}

// A float whose text has passed IsFloatForm; overflow is no float at all.
[[nodiscard]] bool ToFloat(std::string_view s, double& out) {
  std::string text(s);
  errno = 0;
  double value = std::strtod(text.c_str(), nullptr);
  if (std::isinf(value)) return false;
  out = value;
  return true;
}

// Reads 1 or 2 digits at s[i] into out, within [low, high].
[[nodiscard]] bool Number(std::string_view s, size_t& i, int low, int high, int& out,
                          size_t max_digits = 2) {
  size_t start = i;
  int value = 0;
  while (i < s.size() && i - start < max_digits && IsDigit(s[i])) value = value * 10 + (s[i++] - '0');
  if (i == start) return false;
  out = value;
  return value >= low && value <= high;
}

// Consumes `c` at s[i].
[[nodiscard]] bool Take(std::string_view s, size_t& i, char c) {
  if (i >= s.size() || s[i] != c) return false;
  ++i;
  return true;
}

int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// YYYY-M-D, optionally followed by "T"/"t" h:m:s[.frac] and "Z" or ±hh:mm, or
// by one space and h:m:s[.frac] without a zone.
bool IsTimestamp(std::string_view s) {
  size_t i = 0;
  int year = 0, month = 0, day = 0, unused = 0;
  if (!Number(s, i, 0, 9999, year, 4) || i != 4) return false;
  if (!Take(s, i, '-') || !Number(s, i, 1, 12, month)) return false;
  if (!Take(s, i, '-') || !Number(s, i, 1, 31, day)) return false;
  if (day > DaysIn(month, year)) return false;
  if (i == s.size()) return true;
  char separator = s[i++];
  if (separator != 'T' && separator != 't' && separator != ' ') return false;
  if (!Number(s, i, 0, 23, unused)) return false;
  if (!Take(s, i, ':') || !Number(s, i, 0, 59, unused)) return false;
  if (!Take(s, i, ':') || !Number(s, i, 0, 59, unused)) return false;
  if (i + 1 < s.size() && (s[i] == '.' || s[i] == ',') && IsDigit(s[i + 1])) {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  if (separator == ' ') return i == s.size();
  if (i < s.size() && s[i] == 'Z') return i + 1 == s.size();
  if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return false;
  ++i;
  // The zone offset is exactly hh:mm.
  if (s.size() - i != 5 || s[i + 2] != ':') return false;
  size_t minutes = i + 3;
  return Number(s, i, 0, 24, unused) && i == minutes - 1 && Number(s, minutes, 0, 60, unused) &&
         minutes == s.size();
}

// The type of plain text, the YAML 1.1 way. `allow_timestamp` is false when
// the text came with an explicit tag other than !!timestamp.
Scalar Implicit(std::string_view in, bool allow_timestamp) {
  Scalar out;
  auto set = [&out](Scalar::Type type, std::string_view name) {
    out.type = type;
    out.tag = fmt::format("!!{}", name);
  };
  set(Scalar::Type::kString, "str");
  if (OneOf(in, {"", "~", "null", "Null", "NULL"})) {
    set(Scalar::Type::kNull, "null");
  } else if (OneOf(in, {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})) {
    set(Scalar::Type::kBool, "bool");
    out.boolean = true;
  } else if (OneOf(in,
                   {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) {
    set(Scalar::Type::kBool, "bool");
  } else if (OneOf(in, {".nan", ".NaN", ".NAN"})) {
    set(Scalar::Type::kFloat, "float");
    out.floating = std::numeric_limits<double>::quiet_NaN();
  } else if (OneOf(in, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) {
    set(Scalar::Type::kFloat, "float");
    out.floating = std::numeric_limits<double>::infinity();
  } else if (OneOf(in, {"-.inf", "-.Inf", "-.INF"})) {
    set(Scalar::Type::kFloat, "float");
    out.floating = -std::numeric_limits<double>::infinity();
  } else if (in == "<<") {
    set(Scalar::Type::kMerge, "merge");
  } else if (in[0] == '.') {
    if (IsFloatForm(in) && ToFloat(in, out.floating)) set(Scalar::Type::kFloat, "float");
  } else if (IsDigit(in[0]) || in[0] == '+' || in[0] == '-') {
    if (allow_timestamp && IsTimestamp(in)) {
      set(Scalar::Type::kTimestamp, "timestamp");
      return out;
    }
    std::string plain;
    for (char c : in) {
      if (c != '_') plain.push_back(c);
    }
    std::string_view digits = plain;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    uint64_t magnitude = 0;
    constexpr uint64_t kInt64Limit = uint64_t{1} << 63;
    if (ParseMagnitude(digits, magnitude)) {
      if (negative && magnitude <= kInt64Limit) {
        set(Scalar::Type::kInt, "int");
        out.integer = magnitude == kInt64Limit ? std::numeric_limits<int64_t>::min()
                                               : -static_cast<int64_t>(magnitude);
        return out;
      }
      if (!negative && magnitude < kInt64Limit) {
        set(Scalar::Type::kInt, "int");
        out.integer = static_cast<int64_t>(magnitude);
        return out;
      }
      if (!negative && plain[0] != '+') {
        set(Scalar::Type::kUint, "int");
        out.unsigned_integer = magnitude;
        return out;
      }
    }
    if (IsFloatForm(plain) && ToFloat(plain, out.floating)) set(Scalar::Type::kFloat, "float");
  }
  return out;
}

}  // namespace

std::string ShortTag(std::string_view tag) {
  if (tag.starts_with(kStandardPrefix)) return fmt::format("!!{}", tag.substr(kStandardPrefix.size()));
  return std::string(tag);
}

Result<Scalar> Resolve(const Node& node) {
  if (node.plain) return Implicit(node.value, true);
  std::string tag = ShortTag(node.tag);
  Scalar out;
  out.tag = tag;
  if (tag.empty() || tag == "!" || tag == "!!str") {
    // Quoted text, or text forced to be a string.
    out.tag = "!!str";
    return out;
  }
  if (tag == "!!null") {
    out.type = Scalar::Type::kNull;
    return out;
  }
  if (tag == "!!bool" || tag == "!!int" || tag == "!!float" || tag == "!!timestamp") {
    Scalar resolved = Implicit(node.value, tag == "!!timestamp");
    if (resolved.type == Scalar::Type::kUint) resolved.tag = "!!int";
    if (resolved.tag == tag) return resolved;
    if (tag == "!!float" && resolved.type == Scalar::Type::kInt) {
      resolved.type = Scalar::Type::kFloat;
      resolved.floating = static_cast<double>(resolved.integer);
      resolved.tag = tag;
      return resolved;
    }
    return std::unexpected(
        Error(fmt::format("yaml: cannot decode {} `{}` as a {}", resolved.tag, node.value, tag)));
  }
  out.type = Scalar::Type::kOther;
  return out;
}

}  // namespace quillon::platform::yaml
