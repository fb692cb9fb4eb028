#include "platform/base/fd_reserve.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

namespace quillon::platform::base {
namespace {

// A descriptor on /dev/null plus one, or 0 for none; exchanged whole, so no
// lock is needed.
std::array<std::atomic<int>, kReserveSize> held{};
// How many slots are filled, and whether anyone ever filled them.
std::atomic<size_t> count{0};
std::atomic<bool> armed{false};

}  // namespace

size_t FillReserve() {
  armed.store(true, std::memory_order_relaxed);
  for (size_t i = 0; i < kReserveSize; ++i) {
    if (held[i].load() != 0) continue;
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    int none = 0;
    if (held[i].compare_exchange_strong(none, fd + 1)) {
      count.fetch_add(1, std::memory_order_relaxed);
    } else {
      ::close(fd);
    }
  }
  return ReserveHeld();
}

bool ReleaseReserve() {
  for (auto& slot : held) {
    int fd = slot.exchange(0);
    if (fd != 0) {
      count.fetch_sub(1, std::memory_order_relaxed);
      ::close(fd - 1);
      return true;
    }
  }
  return false;
}

size_t ReserveHeld() { return count.load(std::memory_order_relaxed); }

bool ReserveShort() {
  return armed.load(std::memory_order_relaxed) && count.load(std::memory_order_relaxed) < kReserveSize;
}

int OpenKeepingReserve(const char* path, int flags) {
  bool released = false;
  for (;;) {
    int fd = ::open(path, flags);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    if ((errno == EMFILE || errno == ENFILE) && !released && ReleaseReserve()) {
      released = true;
      continue;
    }
    return fd;
  }
}

}  // namespace quillon::platform::base
