// Test fixtures for what the process-wide logger writes.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/logger.h"
#include "platform/log/text_formatter.h"

namespace quillon::test {

// A writer that keeps every line written to it.
class LineWriter final : public platform::log::Writer {
 public:
  Result<size_t> Write(std::string_view bytes) override {
    lines.emplace_back(bytes);
    return bytes.size();
  }
  std::vector<std::string> lines;
};

// While it lives, the process-wide logger writes "<level>: <message>" lines
// into memory at `level`; afterwards the logger is back in its start-up form
// (key=value text on standard error) at the level it had before.
class LogCapture {
 public:
  explicit LogCapture(platform::log::Level level = platform::log::Level::kDebug) {
    auto& logger = platform::log::StandardLogger();
    previous_level_ = logger.GetLevel();
    logger.SetLevel(level);
    logger.SetFormatter(std::make_unique<LevelAndMessage>());
    logger.SetOutput(writer_);
  }
  ~LogCapture() {
    auto& logger = platform::log::StandardLogger();
    logger.SetLevel(previous_level_);
    logger.SetFormatter(std::make_unique<platform::log::TextFormatter>(STDERR_FILENO));
    logger.SetOutput(std::make_shared<platform::log::FdWriter>(STDERR_FILENO));
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<std::string>& Lines() const { return writer_->lines; }
  void Clear() { writer_->lines.clear(); }

 private:
  struct LevelAndMessage final : platform::log::Formatter {
    Result<std::string> Format(const platform::log::Record& record) override {
      return std::string(platform::log::LevelName(record.level)) + ": " + record.message;
    }
  };
  std::shared_ptr<LineWriter> writer_ = std::make_shared<LineWriter>();
  platform::log::Level previous_level_;
};

}  // namespace quillon::test
