#pragma once

#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "pkg/logger/logger.h"

namespace quillon::logger {

namespace detail {
// Logs the text at info level, recording this module as the caller.
void LogOutputText(std::string text);
}  // namespace detail

// Writes the formatted text to standard output as it is (no newline added,
// outside the logger's lock) and logs it at info level. The logged line's
// caller is this function, not its caller.
template <class... Args>
void LogOutput(fmt::format_string<Args...> format, Args&&... args) {
  std::string text = fmt::format(format, std::forward<Args>(args)...);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  detail::LogOutputText(std::move(text));
}

}  // namespace quillon::logger
