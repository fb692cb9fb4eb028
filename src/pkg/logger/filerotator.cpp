#include "pkg/logger/filerotator.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

#include "platform/base/file.h"
#include "platform/base/path.h"

namespace quillon::logger {
namespace {

Error ClosedError(std::string_view op, std::string_view path) {
  return Error(fmt::format("{} {}: file already closed", op, path));
}

[[nodiscard]] int OpenRetrying(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Creates `path` and its missing parents; an existing directory is fine.
[[nodiscard]] bool MakeDirectories(const std::string& path, mode_t mode) {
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
  constexpr int64_t kMaxSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count() -
      1;
  int64_t seconds = std::clamp<int64_t>(st.st_mtim.tv_sec, -kMaxSeconds, kMaxSeconds);
  auto since_epoch = std::chrono::seconds(seconds) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

template <class TimePoint>
int64_t Nanos(TimePoint time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

// later - earlier, saturated at the limits of the nanosecond count.
std::chrono::nanoseconds Elapsed(const Instant& earlier, const Instant& later) {
  bool monotonic = earlier.monotonic && later.monotonic;
  int64_t from = monotonic ? Nanos(*earlier.monotonic) : Nanos(earlier.wall);
  int64_t to = monotonic ? Nanos(*later.monotonic) : Nanos(later.wall);
  int64_t result;
  if (__builtin_sub_overflow(to, from, &result)) {
    return to > from ? std::chrono::nanoseconds::max() : std::chrono::nanoseconds::min();
  }
  return std::chrono::nanoseconds(result);
}

// Append even to a file this process created: another writer (a second
// instance, an operator's `: > file`) then never has its bytes overwritten
// at a stale offset.
constexpr int kCreateFlags = O_RDWR | O_CREAT | O_TRUNC | O_APPEND;

bool UnderSystemTree(std::string_view path) {
  return path.starts_with("/dev/") || path.starts_with("/proc/");
}

// The descriptor N of this process that `path` names as /proc/self/fd/N,
// /proc/thread-self/fd/N, /proc/<own pid>/fd/N or /dev/fd/N.
std::optional<int> OwnDescriptor(std::string_view path) {
  std::string own = fmt::format("/proc/{}/fd/", ::getpid());
  for (std::string_view prefix :
       {std::string_view("/proc/self/fd/"), std::string_view("/proc/thread-self/fd/"),
        std::string_view("/dev/fd/"), std::string_view(own)}) {
    if (!path.starts_with(prefix)) continue;
    std::string_view digits = path.substr(prefix.size());
    int fd = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
    if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) return fd;
  }
  return std::nullopt;
}

// Where a log path leads, found by following its links by hand.
struct Destination {
  // False when a link on the way lies in /dev or /proc (/dev/stdout,
  // /proc/self/fd/1): the path belongs to somebody else, whatever it points
  // at now, and renaming it would replace it for every process on the host.
  bool ownPath = true;
  // Set when the way passes through one of this process's descriptors, as
  // /dev/stdout does. Writing to a copy of it works where opening the link
  // does not (a user other than the pipe's creator may not reopen it, as in
  // a container run as non-root) and shares the descriptor's offset.
  std::optional<int> descriptor;
};

Destination FollowLinks(const std::string& path) {
  Destination destination;
  std::string current = platform::base::CleanPath(path);
  // The kernel gives up after 40 links; so do we.
  for (int hop = 0; hop < 40; ++hop) {
    if (auto fd = OwnDescriptor(current)) {
      destination.ownPath = false;
      destination.descriptor = fd;
      return destination;
    }
    struct stat link;
    if (::lstat(current.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return destination;
    if (UnderSystemTree(current)) destination.ownPath = false;
    char target[4096];
    ssize_t n = ::readlink(current.c_str(), target, sizeof target);
    if (n < 0 || static_cast<size_t>(n) == sizeof target) return destination;
    std::string_view next(target, static_cast<size_t>(n));
    current = platform::base::CleanPath(
        next.starts_with('/') ? std::string(next) : DirName(current) + "/" + std::string(next));
  }
  destination.ownPath = false;
  return destination;
}

}  // namespace

Instant SystemNow() {
  return Instant{std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  return platform::base::CleanPath(
      slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

FileRotator::FileRotator(std::string path, int64_t maxSize, std::chrono::nanoseconds maxAge,
                         Clock clock)
    : basePath_(std::move(path)), maxSize_(maxSize), maxAge_(maxAge), clock_(std::move(clock)) {}

FileRotator::~FileRotator() {
  if (current_ && !current_->closed) ::close(current_->fd);
}

std::shared_ptr<FileRotator> NewFileRotator(std::string path, int64_t maxSize,
                                            std::chrono::nanoseconds maxAge,
                                            Clock clock) {
  std::string dir = DirName(path);
  struct stat st;
  // A failure here is not reported: the writes that follow will report it.
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) (void)MakeDirectories(dir, 0755);
  return std::make_shared<FileRotator>(std::move(path), maxSize, maxAge, std::move(clock));
}

std::string FileRotator::getLogPath(int i) const { return fmt::format("{}.{}", basePath_, i); }

Result<size_t> FileRotator::Write(std::string_view bytes) {
  if (Error error = setupCurrent()) return std::unexpected(error);
  if (shouldRotate()) {
    if (Error error = rotate()) return std::unexpected(error);
  }
  // setupCurrent and a rotation that succeeded both leave a file in place.
  if (!current_ || current_->closed) return std::unexpected(ClosedError("write", basePath_));
  if (int error = platform::base::WriteAll(current_->fd, bytes)) {
    return std::unexpected(SystemError("write", basePath_, error));
  }
  size_ += static_cast<int64_t>(bytes.size());
  return bytes.size();
}

Error FileRotator::Close() { return current_ ? closeCurrent(*current_) : Error(); }

Error FileRotator::closeCurrent(File& file) {
  if (file.closed) return ClosedError("close", basePath_);
  file.closed = true;
  // The descriptor is released even when close reports an error (EINTR
  // included), so it is never closed twice.
  if (::close(file.fd) != 0) return SystemError("close", basePath_, errno);
  return Error();
}

Error FileRotator::setupCurrent() {
  if (current_) return Error();
  Destination destination = FollowLinks(basePath_);
  if (destination.descriptor) {
    int fd = ::fcntl(*destination.descriptor, F_DUPFD_CLOEXEC, 0);
    // A closed descriptor: the open below reports the problem.
    if (fd >= 0) {
      current_ = File{fd, false, false};
      startTime_ = clock_();
      size_ = 0;
      return Error();
    }
  }
  struct stat st;
  if (::stat(basePath_.c_str(), &st) != 0) {
    if (errno != ENOENT) return SystemError("stat", basePath_, errno);
    int fd = OpenRetrying(basePath_, kCreateFlags, 0666);
    if (fd < 0) return SystemError("open", basePath_, errno);
    current_ = File{fd, false, destination.ownPath};
    startTime_ = clock_();
    size_ = 0;
    return Error();
  }
  int fd = OpenRetrying(basePath_, O_WRONLY | O_APPEND);
  if (fd < 0) return SystemError("open", basePath_, errno);
  current_ = File{fd, false, S_ISREG(st.st_mode) && destination.ownPath};
  size_ = st.st_size;
  startTime_ = Instant{ModificationTime(st), std::nullopt};
  return Error();
}

bool FileRotator::shouldRotate() {
  if (!current_ || !current_->rotatable) return false;
  if (size_ > maxSize_) return true;
  return Elapsed(startTime_, clock_()) > maxAge_;
}

Error FileRotator::rotate() {
  if (current_) {
    if (Error error = closeCurrent(*current_)) return error;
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
        return SystemError("rename", fmt::format("{} {}", path, next), errno);
      }
    }
  }
  std::string first = getLogPath(1);
  if (::rename(basePath_.c_str(), first.c_str()) != 0) {
    return SystemError("rename", fmt::format("{} {}", basePath_, first), errno);
  }
  int fd = OpenRetrying(basePath_, kCreateFlags, 0666);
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
