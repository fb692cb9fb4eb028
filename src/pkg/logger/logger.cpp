#include "pkg/logger/logger.h"

#include <unistd.h>

#include <string>

#include "pkg/formatter/formatter.h"
#include "platform/base/ascii.h"
#include "platform/log/text_formatter.h"

namespace quillon::logger {

void Init(std::shared_ptr<FileRotator> rotator, std::string_view level) {
  auto& logger = platform::log::StandardLogger();
  if (rotator) {
    logger.SetReportCaller(true);
    logger.SetFormatter(std::make_unique<formatter::Formatter>());
    logger.SetOutput(std::move(rotator));
  }

  std::string lower = platform::base::ToLower(level);
  if (lower == "info") {
    logger.SetLevel(Level::kInfo);
  } else if (lower == "warn") {
    logger.SetLevel(Level::kWarning);
  } else if (lower == "debug") {
    logger.SetLevel(Level::kDebug);
  } else {
    logger.SetLevel(Level::kWarning);
    Logf(Level::kWarning, "unknown log level: {}, use default level: warn", lower);
    Logf(Level::kWarning, "support level is [debug,info,warn]");
  }
}

void InitDefaultLog() {
  Init(nullptr, "info");
  platform::log::StandardLogger().SetFormatter(
      std::make_unique<platform::log::TextFormatter>(STDERR_FILENO));
}

}  // namespace quillon::logger
