#include "platform/base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/base/fd_reserve.h"

namespace quillon::platform::base {
namespace {

std::string_view WithoutCR(const char* begin, const char* end) {
  if (end > begin && end[-1] == '\r') --end;
  return std::string_view(begin, static_cast<size_t>(end - begin));
}

}  // namespace

Result<UniqueFd> OpenForReading(const std::string& path) {
  int fd = OpenKeepingReserve(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SystemError("open", path, errno));
  return UniqueFd(fd);
}

Result<std::string> ReadFile(const std::string& path) {
  Result<UniqueFd> file = OpenForReading(path);
  if (!file) return std::unexpected(file.error());
  std::string content;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(file->Get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SystemError("read", path, errno));
    }
    if (n == 0) return content;
    content.append(buffer, static_cast<size_t>(n));
  }
}

std::string PathForMessage(std::string_view path) {
  auto plain = [](unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; };
  if (!path.empty() && std::all_of(path.begin(), path.end(), plain)) return std::string(path);
  std::string out = "\"";
  for (unsigned char c : path) {
    if (plain(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else {
      constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  out.push_back('"');
  return out;
}

Result<std::string> ReadRegularFile(const std::string& path, size_t maxBytes) {
  const std::string shown = PathForMessage(path);
  int fd = OpenKeepingReserve(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(SystemError("open", shown, errno));
  UniqueFd file(fd);
  struct stat info;
  if (::fstat(fd, &info) != 0) return std::unexpected(SystemError("read", shown, errno));
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(Error("read " + shown + ": not a regular file"));
  }
  auto too_large = [&] {
    std::string bound = maxBytes % (1 << 20) == 0 ? std::to_string(maxBytes >> 20) + " MiB"
                                                  : std::to_string(maxBytes) + " bytes";
    return Error("read " + shown + ": larger than " + bound);
  };
  if (static_cast<uint64_t>(info.st_size) > maxBytes) return std::unexpected(too_large());
  // One byte past the bound tells a file that grew since fstat.
  std::string content(static_cast<size_t>(info.st_size) + 1, '\0');
  size_t filled = 0;
  for (;;) {
    if (filled == content.size()) {
      if (content.size() > maxBytes) return std::unexpected(too_large());
      content.resize(std::min(maxBytes + 1, content.size() * 2));
    }
    ssize_t n = ::read(fd, content.data() + filled, content.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SystemError("read", shown, errno));
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  content.resize(filled);
  return content;
}

FileStamp StampOf(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return FileStamp{.error = errno};
  auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
  return FileStamp{.error = 0,
                   .device = info.st_dev,
                   .inode = info.st_ino,
                   .size = info.st_size,
                   .mtimeNs = ns(info.st_mtim),
                   .ctimeNs = ns(info.st_ctim)};
}

int WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

const Error& LineTooLong() {
  static const Error error("line too long");
  return error;
}

Result<bool> LineReader::Next(std::string_view& line) {
  char* buffer = buffer_.data();
  while (true) {
    const char* line_start = buffer + start_;
    auto* lf = static_cast<const char*>(
        std::memchr(line_start + scanned_, '\n', end_ - start_ - scanned_));
    if (lf != nullptr) {
      line = WithoutCR(line_start, lf);
      start_ = static_cast<size_t>(lf - buffer) + 1;
      scanned_ = 0;
      return true;
    }
    scanned_ = end_ - start_;
    if (eof_) {
      if (end_ == start_) return false;
      line = WithoutCR(line_start, buffer + end_);
      start_ = end_;
      scanned_ = 0;
      return true;
    }
    if (start_ > 0) {
      std::memmove(buffer, line_start, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buffer_.size()) return std::unexpected(LineTooLong());
    size_t want = buffer_.size() - end_;
    ssize_t n = seekable_ ? ::pread(fd_, buffer + end_, want, offset_)
                          : ::read(fd_, buffer + end_, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ESPIPE && seekable_) {
        seekable_ = false;
        continue;
      }
      return std::unexpected(SystemError("read", path_, errno));
    }
    end_ += static_cast<size_t>(n);
    offset_ += n;
    if (n == 0 || (seekable_ && static_cast<size_t>(n) < want)) eof_ = true;
  }
}

}  // namespace quillon::platform::base
