// A levelled logger with a replaceable line formatter and output writer, one
// lock around rendering and writing, an atomic threshold and optional capture
// of the call site. The program uses the one process-wide instance through the
// facade in facade.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/errors/error.h"

namespace quillon::platform::log {

// As wide as the numbers a caller may hand in: a level without a name is
// valid and prints as "unknown".
enum class Level : uint32_t {  // NOLINT(performance-enum-size)
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

// "panic" ... "trace"; "unknown" for a number without a name.
std::string_view LevelName(Level level);

struct Caller {
  std::string_view file;  // as the build recorded it
  uint32_t line = 0;
};

// A point in time together with the monotonic reading taken with it, if any.
struct TimeField {
  std::chrono::system_clock::time_point wall;
  std::optional<std::chrono::nanoseconds> monotonic;
};

// Field values of the kinds a formatter may render, plus the kinds it must
// skip (other integer widths, unsigned and floating-point numbers, errors).
using FieldValue = std::variant<std::string, bool, int64_t, TimeField, int32_t, uint64_t,
                                double, Error>;

struct Field {
  std::string key;
  FieldValue value;
};

class Logger;

// What a formatter receives for one message.
struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  std::string message;
  std::optional<Caller> caller;
  std::vector<Field> fields;
  const Logger* logger = nullptr;
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  // Renders one whole line. Called under the logger's lock.
  virtual Result<std::string> Format(const Record& record) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Receives one whole line per call, under the logger's lock.
  virtual Result<size_t> Write(std::string_view bytes) = 0;
  // The file descriptor behind the writer, or -1 when there is none.
  [[nodiscard]] virtual int Fd() const { return -1; }
};

// Writes to a file descriptor it does not own (standard error by default).
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<size_t> Write(std::string_view bytes) override;
  [[nodiscard]] int Fd() const override { return fd_; }

 private:
  int fd_;
};

class Logger {
 public:
  // Writer: standard error; formatter: the text form; threshold: info;
  // caller reporting off.
  Logger();

  // One atomic read, no lock: the cost of a message that is dropped.
  bool Enabled(Level level) const {
    return static_cast<uint32_t>(level) <= threshold_.load(std::memory_order_relaxed);
  }
  void SetLevel(Level level) {
    threshold_.store(static_cast<uint32_t>(level), std::memory_order_relaxed);
  }
  Level GetLevel() const { return static_cast<Level>(threshold_.load(std::memory_order_relaxed)); }

  void SetFormatter(std::unique_ptr<Formatter> formatter);
  void SetOutput(std::shared_ptr<Writer> writer);
  void SetReportCaller(bool on);
  bool ReportCaller() const;
  // The same flag for a formatter: Format runs with the lock already held by
  // the calling thread, so it reads the flag without taking the lock again.
  bool ReportCallerLocked() const { return reportCaller_; }

  // Renders and writes one message that has passed Enabled(). The caller is
  // recorded only while caller reporting is on. Never fails its caller: a
  // write failure is reported on standard error and the line is dropped.
  void Write(Level level, std::string message, const std::source_location& where);

 private:
  std::atomic<uint32_t> threshold_;
  // Guards the formatter, the writer and the caller flag; a line is
  // rendered and written under it, so lines never interleave.
  mutable std::mutex mu_;
  std::unique_ptr<Formatter> formatter_;
  std::shared_ptr<Writer> writer_;
  bool reportCaller_ = false;
};

// The process-wide logger.
Logger& StandardLogger();

}  // namespace quillon::platform::log
