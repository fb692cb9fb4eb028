// The key=value text form used while the program starts up, with terminal
// colouring when the output is a terminal.
#pragma once

#include <optional>

#include "platform/log/logger.h"

namespace quillon::platform::log {

class TextFormatter final : public Formatter {
 public:
  // `output_fd` is the descriptor the lines go to (-1 when not a file); whether
  // it is a terminal is decided once, at the first Format call. Lines carry no
  // timestamp.
  explicit TextFormatter(int output_fd) : outputFd_(output_fd) {}
  Result<std::string> Format(const Record& record) override;

 private:
  int outputFd_;
  std::optional<bool> terminal_;
};

// Appends `value` to out, in double quotes with escapes when it holds
// anything beyond letters, digits and -._/@^+.
void AppendLogfmtValue(std::string& out, std::string_view value);

}  // namespace quillon::platform::log
