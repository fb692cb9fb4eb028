#include "platform/flags/terminal.h"

#include <sys/ioctl.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace quillon::platform::flags {
namespace {

std::optional<int64_t> ParseSignedDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // from_chars would accept a second sign; digits only from here.
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr uint64_t kMax = uint64_t{1} << 63;
  if (magnitude > (negative ? kMax : kMax - 1)) return std::nullopt;
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

}  // namespace

int64_t ChooseWidth(const char* columns_env, std::optional<int64_t> terminal_columns) {
  if (columns_env != nullptr && columns_env[0] != '\0') {
    if (auto columns = ParseSignedDecimal(columns_env)) return *columns;
  }
  if (terminal_columns && *terminal_columns != 0) return *terminal_columns;
  return 80;
}

int64_t OutputWidth(int fd) {
  std::optional<int64_t> terminal;
  struct winsize size;
  std::memset(&size, 0, sizeof size);
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0) terminal = size.ws_col;
  return ChooseWidth(std::getenv("COLUMNS"), terminal);
}

}  // namespace quillon::platform::flags
