// The log file writer of the file phase: appends lines to one file and
// rotates it by size and age, keeping the current file and four older ones
// (path.1 newest ... path.4 oldest).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/error.h"
#include "platform/log/logger.h"

namespace quillon::logger {

// One clock reading: the wall time, and a monotonic reading when the clock
// has one. Ages are measured on the monotonic clock when both ends have a
// reading (so a wall-clock step does not age a file), else on wall time.
struct Instant {
  std::chrono::system_clock::time_point wall;
  std::optional<std::chrono::steady_clock::time_point> monotonic;
};
using Clock = std::function<Instant()>;

// The system's wall and monotonic clocks.
Instant SystemNow();

// Not thread-safe: every call must be serialised by the caller (the logger's
// lock does that). Errors are values whose text is "<op> <path>: <reason>",
// e.g. "open /var/log/exporter.log: permission denied" or
// "close /var/log/exporter.log: file already closed".
class FileRotator final : public platform::log::Writer {
 public:
  static constexpr int kKeepFiles = 5;

  FileRotator(std::string path, int64_t maxSize, std::chrono::nanoseconds maxAge, Clock clock);
  ~FileRotator() override;
  FileRotator(const FileRotator&) = delete;
  FileRotator& operator=(const FileRotator&) = delete;

  // Opens the file on first use, always for appending (an existing file's
  // size and modification time then count as its size and start), rotates first
  // when the byte count exceeds maxSize or the file is older than maxAge,
  // then writes all of `bytes`. On a failed write the byte count is not
  // advanced. After a rotation failed at its close, delete or rename step,
  // or after Close(), every write fails with "file already closed".
  Result<size_t> Write(std::string_view bytes) override;

  // Closes the current file, if any; the rotator stays closed afterwards.
  Error Close();

 private:
  // The file being written: open, or closed by a rotation or Close().
  struct File {
    int fd = -1;
    bool closed = false;
    // False for a path that is not the rotator's own regular file (a
    // device, a FIFO, /dev/stdout): written, never renamed or removed.
    bool rotatable = true;
  };

  // "<basePath>.<i>".
  [[nodiscard]] std::string getLogPath(int i) const;
  Error setupCurrent();
  [[nodiscard]] bool shouldRotate();
  Error rotate();
  Error closeCurrent(File& file);

  std::string basePath_;
  int64_t maxSize_;
  std::chrono::nanoseconds maxAge_;
  std::optional<File> current_;
  int64_t size_ = 0;
  Instant startTime_;
  int keepFiles_ = kKeepFiles;
  Clock clock_;
};

// Creates the directory part of `path` with its missing parents (mode 0755
// before the umask) and opens nothing; a directory that cannot be created
// shows up later as failing writes. Never fails.
std::shared_ptr<FileRotator> NewFileRotator(std::string path, int64_t maxSize,
                                            std::chrono::nanoseconds maxAge,
                                            Clock clock = SystemNow);

// The directory part of a slash-separated path, cleaned: "a/b/c.log" -> "a/b",
// "/c.log" -> "/", "c.log" -> ".".
std::string DirName(std::string_view path);

}  // namespace quillon::logger
