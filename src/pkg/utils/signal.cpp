#include "pkg/utils/signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>

#include "pkg/logger/logger.h"

namespace quillon::utils {
namespace {

int signal_pipe[2] = {-1, -1};

extern "C" void OnSignal(int number) {
  int saved = errno;
  auto byte = static_cast<unsigned char>(number);
  // Non-blocking: a full pipe only drops signals nobody waits for any more.
  [[maybe_unused]] auto ignored = ::write(signal_pipe[1], &byte, 1);
  errno = saved;
}

const char* SignalText(int number) {
  switch (number) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "signal";
  }
}

}  // namespace

void HandleSignals(std::function<void()> stop) {
  std::once_flag once;
  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    logger::Logf(logger::Level::kError, "signal handling unavailable: {}", ErrnoText(errno));
    return;
  }
  // The reading end blocks; only the handler's end must never block.
  ::fcntl(signal_pipe[0], F_SETFL, 0);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  unsigned char number = 0;
  for (;;) {
    ssize_t n = ::read(signal_pipe[0], &number, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
  logger::Logf(logger::Level::kInfo, "service received signal: {}", SignalText(number));
  std::call_once(once, stop);
}

}  // namespace quillon::utils
