#include "pkg/logger/filerotator.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

namespace quillon::logger {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

Error ClosedError(std::string_view op, std::string_view path) {
  return Error(fmt::format("{} {}: file already closed", op, path));
}

int OpenRetrying(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Creates `path` and its missing parents; an existing directory is fine.
bool MakeDirectories(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  if (start > 1 && !MakeDirectories(path.substr(0, start - 1), mode)) return false;
  if (::mkdir(path.c_str(), mode) == 0) return true;
  // Someone else may have created it meanwhile.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::chrono::system_clock::time_point ModificationTime(const struct stat& st) {
  // Clamp to what the clock's 64-bit nanosecond count can hold.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / kNanosPerSecond - 1;
  int64_t seconds = std::clamp<int64_t>(st.st_mtim.tv_sec, -kMaxSeconds, kMaxSeconds);
  auto since_epoch = std::chrono::seconds(seconds) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

// later - earlier in nanoseconds, saturated at the int64 limits.
int64_t Elapsed(const Instant& earlier, const Instant& later) {
  int64_t from, to;
  if (earlier.monotonic && later.monotonic) {
    from =
        std::chrono::duration_cast<std::chrono::nanoseconds>(earlier.monotonic->time_since_epoch())
            .count();
    to = std::chrono::duration_cast<std::chrono::nanoseconds>(later.monotonic->time_since_epoch())
             .count();
  } else {
    from = std::chrono::duration_cast<std::chrono::nanoseconds>(earlier.wall.time_since_epoch())
               .count();
    to =
        std::chrono::duration_cast<std::chrono::nanoseconds>(later.wall.time_since_epoch()).count();
  }
  int64_t result;
  if (__builtin_sub_overflow(to, from, &result)) {
    return to > from ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return result;
}

}  // namespace

Instant SystemNow() {
  return Instant{std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view dir =
      slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  bool rooted = !dir.empty() && dir.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string_view::npos) next = dir.size();
    std::string_view part = dir.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

FileRotator::FileRotator(std::string path, int64_t maxSize, int64_t maxAge, Clock clock)
    : basePath_(std::move(path)), maxSize_(maxSize), maxAge_(maxAge), clock_(std::move(clock)) {}

FileRotator::~FileRotator() {
  if (current_ && !current_->closed) ::close(current_->fd);
}

std::shared_ptr<FileRotator> NewFileRotator(std::string path, int64_t maxSize, int64_t maxAge,
                                            Clock clock) {
  std::string dir = DirName(path);
  struct stat st;
  // A failure here is not reported: the writes that follow will report it.
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) MakeDirectories(dir, 0755);
  return std::make_shared<FileRotator>(std::move(path), maxSize, maxAge, std::move(clock));
}

std::string FileRotator::getLogPath(int i) const { return fmt::format("{}.{}", basePath_, i); }

Result<size_t> FileRotator::Write(std::string_view bytes) {
  if (Error error = setupCurrent()) return std::unexpected(error);
  if (shouldRotate()) {
    if (Error error = rotate()) return std::unexpected(error);
  }
  if (current_->closed) return std::unexpected(ClosedError("write", basePath_));
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(current_->fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(SystemError("write", basePath_, errno));
    if (n == 0) return std::unexpected(SystemError("write", basePath_, EIO));
    written += static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(written);
  return written;
}

Error FileRotator::Close() { return current_ ? closeCurrent() : Error(); }

Error FileRotator::closeCurrent() {
  if (current_->closed) return ClosedError("close", basePath_);
  current_->closed = true;
  // The descriptor is released even when close reports an error (EINTR
  // included), so it is never closed twice.
  if (::close(current_->fd) != 0) return SystemError("close", basePath_, errno);
  return Error();
}

Error FileRotator::setupCurrent() {
  if (current_) return Error();
  struct stat st;
  if (::stat(basePath_.c_str(), &st) != 0) {
    if (errno != ENOENT) return SystemError("stat", basePath_, errno);
    int fd = OpenRetrying(basePath_, O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) return SystemError("open", basePath_, errno);
    current_ = File{fd};
    startTime_ = clock_();
    size_ = 0;
    return Error();
  }
  int fd = OpenRetrying(basePath_, O_WRONLY | O_APPEND);
  if (fd < 0) return SystemError("open", basePath_, errno);
  current_ = File{fd};
  size_ = st.st_size;
  startTime_ = Instant{ModificationTime(st), std::nullopt};
  return Error();
}

bool FileRotator::shouldRotate() {
  if (size_ > maxSize_) return true;
  return Elapsed(startTime_, clock_()) > maxAge_;
}

Error FileRotator::rotate() {
  if (current_) {
    if (Error error = closeCurrent()) return error;
  }
  // Oldest first, so every rename finds its target already moved away.
  struct stat st;
  for (int i = keepFiles_ - 1; i >= 1; --i) {
    std::string path = getLogPath(i);
    if (::stat(path.c_str(), &st) != 0) continue;
    if (i == keepFiles_ - 1) {
      if (::unlink(path.c_str()) != 0) {
        int unlink_errno = errno;
        // A directory in the way is removed if it is empty.
        if (unlink_errno != EISDIR || ::rmdir(path.c_str()) != 0) {
          return SystemError("remove", path, unlink_errno == EISDIR ? errno : unlink_errno);
        }
      }
    } else {
      std::string next = getLogPath(i + 1);
      if (::rename(path.c_str(), next.c_str()) != 0) {
        return SystemError("rename", path + " " + next, errno);
      }
    }
  }
  std::string first = getLogPath(1);
  if (::rename(basePath_.c_str(), first.c_str()) != 0) {
    return SystemError("rename", basePath_ + " " + first, errno);
  }
  int fd = OpenRetrying(basePath_, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) {
    int open_errno = errno;
    current_.reset();
    return SystemError("open", basePath_, open_errno);
  }
  current_ = File{fd};
  size_ = 0;
  startTime_ = clock_();
  return Error();
}

}  // namespace quillon::logger
