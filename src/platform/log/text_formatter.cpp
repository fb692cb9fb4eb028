#include "platform/log/text_formatter.h"

#include <termios.h>


#include <fmt/format.h>

#include "platform/base/ascii.h"
#include "platform/strconv/quote.h"

namespace quillon::platform::log {
namespace {

bool NeedsQuoting(std::string_view value) {
  for (char c : value) {
    bool plain = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' ||
                 c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

int LevelColour(Level level) {
  switch (level) {
    case Level::kPanic:
    case Level::kFatal:
    case Level::kError: return 31;
    case Level::kWarning: return 33;
    case Level::kInfo: return 36;
    default: return 37;
  }
}

size_t CountRunes(std::string_view text) {
  size_t count = 0;
  while (!text.empty()) {
    text.remove_prefix(std::max<size_t>(1, strconv::DecodeRune(text).size));
    ++count;
  }
  return count;
}

}  // namespace

void AppendLogfmtValue(std::string& out, std::string_view value) {
  if (!NeedsQuoting(value)) {
    out.append(value);
    return;
  }
  strconv::AppendQuoted(out, value);
}

Result<std::string> TextFormatter::Format(const Record& record) {
  if (!terminal_) {
    termios attributes;
    terminal_ = outputFd_ >= 0 && ::tcgetattr(outputFd_, &attributes) == 0;
  }
  std::string line;
  if (*terminal_) {
    std::string name = base::ToUpper(LevelName(record.level));
    std::string_view message = record.message;
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    fmt::format_to(std::back_inserter(line), "\x1b[{}m{}\x1b[0m {}", LevelColour(record.level),
                   name.substr(0, 4), message);
    // Pad to 44 characters, counted as characters rather than bytes.
    for (size_t n = CountRunes(message); n < 44; ++n) line.push_back(' ');
    line += " \n";
    return line;
  }
  line += "level=";
  line += LevelName(record.level);
  if (!record.message.empty()) {
    line += " msg=";
    AppendLogfmtValue(line, record.message);
  }
  line.push_back('\n');
  return line;
}

}  // namespace quillon::platform::log
