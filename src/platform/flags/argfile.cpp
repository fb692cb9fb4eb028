#include "platform/flags/argfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/strconv/quote.h"

namespace quillon::platform::flags {
namespace {

// Closes the descriptor on every way out.
class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() { ::close(fd_); }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

Error ReadError(std::string_view path, std::string_view reason) {
  return Error(fmt::format("failed to read arguments from {}: {}", strconv::Quote(path), reason));
}

void AddLine(std::vector<std::string>& words, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!line.empty() && line.front() == '#') return;
  words.emplace_back(line);
}

}  // namespace

Result<std::vector<std::string>> ReadArgumentsFile(std::string_view path) {
  std::string path_text(path);
  int fd = ::open(path_text.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(Error(fmt::format("failed to open arguments file {}: {}",
                                             strconv::Quote(path),
                                             SystemError("open", path, errno).Message())));
  }
  FileCloser closer(fd);

  std::vector<std::string> words;
  std::string pending;  // the current line so far
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReadError(path, SystemError("read", path, errno).Message()));
    }
    if (n == 0) break;
    std::string_view chunk(buffer, static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t newline = chunk.find('\n');
      std::string_view piece = chunk.substr(0, newline);
      if (pending.size() + piece.size() >= kMaxArgumentLine) {
        return std::unexpected(ReadError(path, "line too long"));
      }
      if (newline == std::string_view::npos) {
        pending.append(piece);
        break;
      }
      pending.append(piece);
      AddLine(words, pending);
      pending.clear();
      chunk.remove_prefix(newline + 1);
    }
  }
  // A last line without a newline is still a word; nothing after a final
  // newline is not.
  if (!pending.empty()) AddLine(words, pending);
  return words;
}

}  // namespace quillon::platform::flags
