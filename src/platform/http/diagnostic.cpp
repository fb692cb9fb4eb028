#include "platform/http/diagnostic.h"

#include <unistd.h>

#include <ctime>

#include <fmt/format.h>

namespace quillon::platform::http {

void Diagnostic(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm;
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = fmt::format("{}{}\n", stamp, message);
  [[maybe_unused]] auto ignored = ::write(STDERR_FILENO, line.data(), line.size());
}

std::string ExceptionText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace quillon::platform::http
