#include "platform/log/logger.h"

#include <unistd.h>

#include <cerrno>

#include "platform/base/file.h"
#include "platform/log/text_formatter.h"

namespace quillon::platform::log {
namespace {

void WriteAllToStderr(std::string_view text) {
  // Nothing is left to report a failure to.
  (void)base::WriteAll(STDERR_FILENO, text);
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
  if (int error = base::WriteAll(fd_, bytes)) {
    return std::unexpected(SystemError("write", fd_ == STDERR_FILENO ? "/dev/stderr" : "fd", error));
  }
  return bytes.size();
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
  reportCaller_ = on;
}

bool Logger::ReportCaller() const {
  std::lock_guard lock(mu_);
  return reportCaller_;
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
