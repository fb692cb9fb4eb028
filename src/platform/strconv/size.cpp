#include "platform/strconv/size.h"

#include <string>

#include <fmt/format.h>

#include "platform/base/ascii.h"
#include "platform/strconv/number.h"

namespace quillon::platform::strconv {
namespace {

struct Unit {
  std::string_view name;
  double multiplier;
};

constexpr double kKilo = 1000.0, kKibi = 1024.0;
// Without "i": powers of 1000; with "i": powers of 1024.
constexpr Unit kUnits[] = {
    {"", 1},
    {"b", 1},
    {"k", kKilo},
    {"kb", kKilo},
    {"ki", kKibi},
    {"kib", kKibi},
    {"m", kKilo * kKilo},
    {"mb", kKilo * kKilo},
    {"mi", kKibi * kKibi},
    {"mib", kKibi * kKibi},
    {"g", kKilo * kKilo * kKilo},
    {"gb", kKilo * kKilo * kKilo},
    {"gi", kKibi * kKibi * kKibi},
    {"gib", kKibi * kKibi * kKibi},
    {"t", kKilo * kKilo * kKilo * kKilo},
    {"tb", kKilo * kKilo * kKilo * kKilo},
    {"ti", kKibi * kKibi * kKibi * kKibi},
    {"tib", kKibi * kKibi * kKibi * kKibi},
    {"p", kKilo * kKilo * kKilo * kKilo * kKilo},
    {"pb", kKilo * kKilo * kKilo * kKilo * kKilo},
    {"pi", kKibi * kKibi * kKibi * kKibi * kKibi},
    {"pib", kKibi * kKibi * kKibi * kKibi * kKibi},
    {"e", kKilo * kKilo * kKilo * kKilo * kKilo * kKilo},
    {"eb", kKilo * kKilo * kKilo * kKilo * kKilo * kKilo},
    {"ei", kKibi * kKibi * kKibi * kKibi * kKibi * kKibi},
    {"eib", kKibi * kKibi * kKibi * kKibi * kKibi * kKibi},
};

}  // namespace

Result<uint64_t> ParseSize(std::string_view text) {
  size_t end = 0;
  while (end < text.size() &&
         (base::IsDigit(text[end]) || text[end] == '.' || text[end] == ',')) {
    ++end;
  }
  std::string number;
  for (char c : text.substr(0, end)) {
    if (c != ',') number.push_back(c);
  }
  Result<double> value = ParseFloat(number);
  if (!value) return std::unexpected(value.error());

  std::string_view rest = text.substr(end);
  while (!rest.empty() && base::IsSpace(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && base::IsSpace(rest.back())) rest.remove_suffix(1);
  std::string unit = base::ToLower(rest);
  const Unit* found = nullptr;
  for (const Unit& u : kUnits) {
    if (u.name == unit) {
      found = &u;
      break;
    }
  }
  if (found == nullptr) return std::unexpected(Error(fmt::format("unhandled size name: {}", unit)));

  double bytes = *value * found->multiplier;
  // 2^64 as a double; every double below it fits in uint64.
  if (bytes >= 18446744073709551616.0) {
    return std::unexpected(Error(fmt::format("too large: {}", text)));
  }
  return static_cast<uint64_t>(bytes);
}

}  // namespace quillon::platform::strconv
