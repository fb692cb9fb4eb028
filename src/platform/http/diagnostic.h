// The server's own diagnostics: one line on standard error with the local
// date and time in front, outside the program's logger.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace quillon::platform::http {

void Diagnostic(std::string_view message);

// what() of the exception, or "unknown exception".
std::string ExceptionText(const std::exception_ptr& failure);

}  // namespace quillon::platform::http
