// Whole-file and line-by-line reads, and complete writes, over descriptors.
// Errors are values with the text "<op> <path>: <reason>".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/fd.h"
#include "platform/errors/error.h"

namespace quillon::platform::base {

// Opens `path` read-only (close-on-exec), retrying on EINTR. Errors:
// "open <path>: <reason>".
Result<UniqueFd> OpenForReading(const std::string& path);

// The whole content of the file at `path`. Errors: "open <path>: ..." or
// "read <path>: ...".
Result<std::string> ReadFile(const std::string& path);

// `path` as a message shows it: unchanged when it is printable ASCII without
// a double quote or backslash (the usual path), otherwise double-quoted with
// \" \\ and \xNN escapes, so a path read from a file can never end a log
// line or fake one.
std::string PathForMessage(std::string_view path);

// The whole content of the regular file at `path`, refused when it holds
// more than `maxBytes`: never reads or allocates past the bound, however the
// file grows meanwhile. Opened without blocking, so a FIFO or a device in its
// place is refused at once instead of holding the reader. Errors: "open
// <path>: ...", "read <path>: not a regular file", "read <path>: larger than
// 1 MiB" (or "<maxBytes> bytes"), "read <path>: ...".
Result<std::string> ReadRegularFile(const std::string& path, size_t maxBytes);

// What stat(2) says of a file, enough to tell that it changed: a rewrite, a
// replacement (another inode) or a touch. A failed stat is a stamp too (its
// errno), so a file that stays missing also stays unchanged.
struct FileStamp {
  int error = 0;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp StampOf(const std::string& path);

// Writes all of `bytes`, retrying on EINTR and short writes. Returns 0, or
// the errno of the failed write (EIO when the descriptor takes no bytes).
[[nodiscard]] int WriteAll(int fd, std::string_view bytes);

// The fixed error of a line that does not fit the reader's buffer; its text
// is "line too long".
const Error& LineTooLong();

// Hands out the lines of a descriptor, read in large chunks into a buffer the
// caller owns (so a hot reader can keep one buffer per thread). A line is
// what precedes a line feed, or the bytes after the last line feed; one
// carriage return before the line feed is dropped. A line, carriage return
// included, must be shorter than the buffer; a longer one fails with
// LineTooLong(). Each line is a view into the buffer, valid until the next
// call. The descriptor is read from its start, with pread where it can seek:
// there a read that returns less than asked is the end (true of regular
// files and of the kernel's seq_files such as /proc/net/sockstat), which saves
// the read that would only find it. A pipe or socket is read until a read
// returns nothing.
class LineReader {
 public:
  // `path` names the descriptor in read errors.
  LineReader(int fd, std::string_view path, std::span<char> buffer)
      : fd_(fd), path_(path), buffer_(buffer) {}

  // The next line; false after the last one. Errors: LineTooLong() or
  // "read <path>: <reason>".
  Result<bool> Next(std::string_view& line);

 private:
  int fd_;
  std::string_view path_;
  std::span<char> buffer_;
  size_t start_ = 0;    // first byte of the current line
  size_t scanned_ = 0;  // bytes from start_ known to hold no line feed
  size_t end_ = 0;      // end of the data read so far
  bool eof_ = false;
  bool seekable_ = true;  // until pread says otherwise
  off_t offset_ = 0;      // of the next pread
};

}  // namespace quillon::platform::base
