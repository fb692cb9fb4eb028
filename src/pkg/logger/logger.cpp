#include "pkg/logger/logger.h"

#include <unistd.h>

#include "platform/log/text_formatter.h"

namespace quillon::logger {

void InitDefaultLog() {
  auto& logger = platform::log::StandardLogger();
  logger.SetLevel(Level::kInfo);
  logger.SetFormatter(std::make_unique<platform::log::TextFormatter>(STDERR_FILENO));
}

}  // namespace quillon::logger
