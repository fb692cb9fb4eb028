#include "platform/prom/text_format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace quillon::platform::prom {
namespace {

// The longest value text: "-1.7976931348623157e+308" and
// "-0.00012345678901234567" both fit.
constexpr size_t kValueRoom = 32;
// A space and the longest int64.
constexpr size_t kTimestampRoom = 21;

// Writes into storage sized beforehand, so no byte pays for a capacity check.
struct Cursor {
  char* at;

  void Put(std::string_view text) {
    // char_traits copes with the null data of an empty view; memcpy need not.
    std::char_traits<char>::copy(at, text.data(), text.size());
    at += text.size();
  }
  void Put(char c) { *at++ = c; }
  // A literal's length is known here, so the copy is a few stores, not a call.
  template <size_t N>
  void PutLiteral(const char (&text)[N]) {
    std::memcpy(at, text, N - 1);
    at += N - 1;
  }

  void PutEscaped(std::string_view text, bool quotes) {
    // Most texts hold nothing to escape, which memchr tells many bytes a step.
    auto holds = [text](char c) { return std::memchr(text.data(), c, text.size()) != nullptr; };
    if (!holds('\\') && !holds('\n') && !(quotes && holds('"'))) {
      Put(text);
      return;
    }
    for (char c : text) {
      if (c == '\\' || c == '\n' || (c == '"' && quotes)) {
        Put('\\');
        c = c == '\n' ? 'n' : c;
      }
      Put(c);
    }
  }

  void PutValue(double value);
};

// At most twice the text, when every byte is escaped.
size_t EscapedRoom(std::string_view text) { return 2 * text.size(); }

// The type word and the line feed that ends the TYPE line.
constexpr size_t kTypeLineEndRoom = 8;

void PutTypeLineEnd(Cursor& out, MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      out.PutLiteral("counter\n");
      return;
    case MetricType::kGauge:
      out.PutLiteral("gauge\n");
      return;
    case MetricType::kUntyped:
      break;
  }
  out.PutLiteral("untyped\n");
}

constexpr std::string_view kHelpStart = "# HELP ";
constexpr std::string_view kTypeStart = "\n# TYPE ";

void PutHeader(Cursor& out, std::string_view name, std::string_view help) {
  out.Put(kHelpStart);
  out.Put(name);
  out.Put(' ');
  out.PutEscaped(help, false);
  out.Put(kTypeStart);
  out.Put(name);
  out.Put(' ');
}

size_t HeaderRoom(std::string_view name, std::string_view help) {
  return kHelpStart.size() + kTypeStart.size() + 2 * name.size() + 2 + EscapedRoom(help);
}

// The most bytes AppendText can write for `family`.
size_t FamilyRoom(const FamilyView& family) {
  size_t room =
      family.textHeader.empty() ? HeaderRoom(family.name, family.help) : family.textHeader.size();
  room += kTypeLineEndRoom;
  for (const SampleView& sample : family.samples) {
    room += family.name.size() + 1 + kValueRoom + 1 + kTimestampRoom;
    if (sample.labels.empty()) continue;
    room += 2;
    for (const LabelRef& label : sample.labels) {
      room += label.name.size() + 4 + EscapedRoom(label.value);
    }
  }
  return room;
}

void Cursor::PutValue(double value) {
  // Integers of fewer than seven digits are the usual gauge value (0, 1 and
  // -1 among them); their shortest round-trip digits are their own, and the
  // integer conversion costs a fraction of the floating-point one.
  if (value > -1e6 && value < 1e6) {
    auto integer = static_cast<int32_t>(value);
    if (static_cast<double>(integer) == value) {
      at = std::to_chars(at, at + kValueRoom, integer).ptr;
      return;
    }
  }
  if (std::isnan(value)) {
    PutLiteral("NaN");
    return;
  }
  if (std::isinf(value)) {
    if (value > 0) {
      PutLiteral("+Inf");
    } else {
      PutLiteral("-Inf");
    }
    return;
  }

  // Shortest round-trip digits in exponent form, e.g. "-1.234567e+06".
  char sci[kValueRoom];
  auto [end, ec] = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  (void)ec;  // 32 bytes hold any double in this form
  std::string_view text(sci, static_cast<size_t>(end - sci));
  size_t e = text.find('e');
  int exponent = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), end, exponent);
  if (exponent < -4 || exponent > 5) {
    Put(text);
    return;
  }
  std::string_view mantissa = text.substr(0, e);
  if (mantissa.front() == '-') {
    Put('-');
    mantissa.remove_prefix(1);
  }
  // The significant digits without the point.
  char digits[24];
  size_t count = 0;
  for (char c : mantissa) {
    if (c != '.') digits[count++] = c;
  }
  std::string_view significant(digits, count);
  if (exponent < 0) {
    PutLiteral("0.");
    for (int k = -exponent - 1; k > 0; --k) Put('0');
    Put(significant);
    return;
  }
  auto integer_digits = static_cast<size_t>(exponent) + 1;
  if (count <= integer_digits) {
    Put(significant);
    for (size_t k = count; k < integer_digits; ++k) Put('0');
    return;
  }
  Put(significant.substr(0, integer_digits));
  Put('.');
  Put(significant.substr(integer_digits));
}

}  // namespace

void AppendValue(std::string& out, double value) {
  char text[kValueRoom];
  Cursor cursor{text};
  cursor.PutValue(value);
  out.append(text, cursor.at);
}

std::string RenderTextHeader(std::string_view name, std::string_view help) {
  std::string header;
  header.resize_and_overwrite(HeaderRoom(name, help), [&](char* data, size_t) {
    Cursor out{data};
    PutHeader(out, name, help);
    return static_cast<size_t>(out.at - data);
  });
  return header;
}

void AppendText(std::span<const FamilyView> families, std::string& out) {
  size_t room = 0;
  for (const FamilyView& family : families) room += FamilyRoom(family);
  const size_t start = out.size();
  out.resize_and_overwrite(start + room, [&](char* data, size_t) {
    Cursor cursor{data + start};
    for (const FamilyView& family : families) {
      if (family.textHeader.empty()) {
        PutHeader(cursor, family.name, family.help);
      } else {
        cursor.Put(family.textHeader);
      }
      PutTypeLineEnd(cursor, family.type);
      for (const SampleView& sample : family.samples) {
        cursor.Put(family.name);
        std::span<const LabelRef> labels = sample.labels;
        if (!labels.empty()) {
          cursor.Put('{');
          for (size_t k = 0; k < labels.size(); ++k) {
            if (k > 0) cursor.Put(',');
            cursor.Put(labels[k].name);
            cursor.PutLiteral("=\"");
            cursor.PutEscaped(labels[k].value, true);
            cursor.Put('"');
          }
          cursor.Put('}');
        }
        cursor.Put(' ');
        cursor.PutValue(sample.value);
        if (sample.timestampMs) {
          cursor.Put(' ');
          cursor.at =
              std::to_chars(cursor.at, cursor.at + kTimestampRoom - 1, *sample.timestampMs).ptr;
        }
        cursor.Put('\n');
      }
    }
    return static_cast<size_t>(cursor.at - data);
  });
}

}  // namespace quillon::platform::prom
