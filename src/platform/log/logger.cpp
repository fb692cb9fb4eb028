#include "platform/log/logger.h"

#include <unistd.h>

#include <cerrno>

#include "platform/log/text_formatter.h"

namespace quillon::platform::log {
namespace {

void WriteAllToStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
  }
  return "unknown";
}

Result<size_t> FdWriter::Write(std::string_view bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SystemError("write", fd_ == STDERR_FILENO ? "/dev/stderr" : "fd", errno));
    }
    written += static_cast<size_t>(n);
  }
  return written;
}

Logger::Logger()
    : threshold_(static_cast<uint32_t>(Level::kInfo)),
      formatter_(std::make_unique<TextFormatter>(STDERR_FILENO)),
      writer_(std::make_shared<FdWriter>(STDERR_FILENO)) {}

void Logger::SetFormatter(std::unique_ptr<Formatter> formatter) {
  std::lock_guard lock(mu_);
  formatter_ = std::move(formatter);
}

void Logger::SetOutput(std::shared_ptr<Writer> writer) {
  std::lock_guard lock(mu_);
  writer_ = std::move(writer);
}

void Logger::SetReportCaller(bool on) {
  std::lock_guard lock(mu_);
  report_caller_ = on;
}

bool Logger::ReportCaller() const {
  std::lock_guard lock(mu_);
  return report_caller_;
}

void Logger::Write(Level level, std::string message, const std::source_location& where) {
  Record record;
  record.time = std::chrono::system_clock::now();
  record.level = level;
  record.message = std::move(message);
  record.logger = this;
  if (ReportCaller()) record.caller = Caller{where.file_name(), where.line()};

  std::lock_guard lock(mu_);
  auto line = formatter_->Format(record);
  if (!line) {
    WriteAllToStderr(fmt::format("Failed to obtain reader, {}\n", line.error()));
    return;
  }
  if (auto written = writer_->Write(*line); !written) {
    WriteAllToStderr(fmt::format("Failed to write to log, {}\n", written.error()));
  }
}

Logger& StandardLogger() {
  // Built on first use and never destroyed, so tasks still logging while the
  // process exits find it intact.
  static Logger* logger = new Logger();
  return *logger;
}

}  // namespace quillon::platform::log
