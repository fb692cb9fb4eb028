#include "platform/prom/text_format.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace quillon::platform::prom {
namespace {

void AppendEscaped(std::string& out, std::string_view text, bool quotes) {
  // Most texts hold nothing to escape, which memchr tells many bytes a step.
  auto holds = [text](char c) { return std::memchr(text.data(), c, text.size()) != nullptr; };
  if (!holds('\\') && !holds('\n') && !(quotes && holds('"'))) {
    out.append(text);
    return;
  }
  // Runs without a character to escape go out in one append: a push_back
  // per character made the help texts a tenth of a scrape's instructions.
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\' && c != '\n' && (c != '"' || !quotes)) continue;
    out.append(text.data() + start, i - start);
    out += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : "\\\"";
    start = i + 1;
  }
  out.append(text.data() + start, text.size() - start);
}

std::string_view TypeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kUntyped:
      return "untyped";
  }
  return "untyped";
}

}  // namespace

void AppendValue(std::string& out, double value) {
  if (value == 1) {
    out.push_back('1');
    return;
  }
  if (value == 0) {
    out.push_back('0');
    return;
  }
  if (value == -1) {
    out += "-1";
    return;
  }
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }

  // Shortest round-trip digits in exponent form, e.g. "-1.234567e+06".
  char sci[32];
  auto [end, ec] = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  (void)ec;  // 32 bytes hold any double in this form
  std::string_view text(sci, static_cast<size_t>(end - sci));
  size_t e = text.find('e');
  int exponent = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), end, exponent);
  if (exponent < -4 || exponent > 5) {
    out += text;
    return;
  }
  std::string_view mantissa = text.substr(0, e);
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  // The significant digits without the point.
  char digits[24];
  size_t count = 0;
  for (char c : mantissa) {
    if (c != '.') digits[count++] = c;
  }
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out.append(digits, count);
    return;
  }
  auto integer_digits = static_cast<size_t>(exponent) + 1;
  if (count <= integer_digits) {
    out.append(digits, count);
    out.append(integer_digits - count, '0');
    return;
  }
  out.append(digits, integer_digits);
  out.push_back('.');
  out.append(digits + integer_digits, count - integer_digits);
}

void AppendText(std::span<const FamilyView> families, std::string& out) {
  for (const FamilyView& family : families) {
    out += "# HELP ";
    out += family.name;
    out.push_back(' ');
    AppendEscaped(out, family.help, false);
    out += "\n# TYPE ";
    out += family.name;
    out.push_back(' ');
    out += TypeName(family.type);
    out.push_back('\n');
    for (const SampleView& sample : family.samples) {
      out += family.name;
      std::span<const LabelRef> labels = sample.labels;
      if (!labels.empty()) {
        out.push_back('{');
        for (size_t k = 0; k < labels.size(); ++k) {
          if (k > 0) out.push_back(',');
          out += labels[k].name;
          out += "=\"";
          AppendEscaped(out, labels[k].value, true);
          out.push_back('"');
        }
        out.push_back('}');
      }
      out.push_back(' ');
      AppendValue(out, sample.value);
      if (sample.timestampMs) {
        char buffer[24];
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, *sample.timestampMs);
        (void)ec;
        out.push_back(' ');
        out.append(buffer, end);
      }
      out.push_back('\n');
    }
  }
}

}  // namespace quillon::platform::prom
