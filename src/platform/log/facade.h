// The three ways the program logs, all through the process-wide logger:
//   Logf(level, "format {}", args...)  formatted log
//   Log(level, operands...)            operand log
//   Printf("format {}", args...)       print, at info level
// A message below the threshold costs one atomic read: nothing is formatted
// and no caller is captured.
#pragma once

#include <source_location>
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "platform/log/logger.h"

namespace quillon::platform::log {

// A format string that remembers where it was written.
template <class... Args>
struct LocatedFormat {
  template <class S>
    requires std::is_convertible_v<const S&, fmt::format_string<Args...>>
  consteval LocatedFormat(const S& text,
                          std::source_location where = std::source_location::current())
      : format(text), where(where) {}
  fmt::format_string<Args...> format;
  std::source_location where;
};

// The first operand of an operand log: always a text in this program.
struct LocatedText {
  LocatedText(std::string_view text, std::source_location where = std::source_location::current())
      : text(text), where(where) {}
  LocatedText(const char* text, std::source_location where = std::source_location::current())
      : text(text), where(where) {}
  std::string_view text;
  std::source_location where;
};

template <class... Args>
void Logf(Level level, LocatedFormat<std::type_identity_t<Args>...> format, Args&&... args) {
  Logger& logger = StandardLogger();
  if (!logger.Enabled(level)) return;
  logger.Write(level, fmt::format(format.format, std::forward<Args>(args)...), format.where);
}

template <class... Args>
void Printf(LocatedFormat<std::type_identity_t<Args>...> format, Args&&... args) {
  Logger& logger = StandardLogger();
  if (!logger.Enabled(Level::kInfo)) return;
  logger.Write(Level::kInfo, fmt::format(format.format, std::forward<Args>(args)...),
               format.where);
}

namespace detail {
template <class T>
constexpr bool kIsText =
    std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>;

template <class T>
void AppendOperand(std::string& out, bool& previous_was_text, const T& operand) {
  constexpr bool kOperandIsText = kIsText<std::remove_cvref_t<T>>;
  // A space goes between two operands only when neither is a text.
  if (!kOperandIsText && !previous_was_text) out.push_back(' ');
  fmt::format_to(std::back_inserter(out), "{}", operand);
  previous_was_text = kOperandIsText;
}
}  // namespace detail

template <class... Rest>
void Log(Level level, LocatedText first, const Rest&... rest) {
  Logger& logger = StandardLogger();
  if (!logger.Enabled(level)) return;
  std::string message(first.text);
  [[maybe_unused]] bool previous_was_text = true;
  (detail::AppendOperand(message, previous_was_text, rest), ...);
  logger.Write(level, std::move(message), first.where);
}

}  // namespace quillon::platform::log
