#include "pkg/utils/signal.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <system_error>

#include "pkg/logger/logger.h"

namespace quillon::utils {
namespace {

// The handler's self-pipe, made once for the life of the process: a handler
// may run at any moment, so its end is never closed.
int signal_pipe[2] = {-1, -1};

extern "C" void OnSignal(int number) {
  int saved = errno;
  auto byte = static_cast<unsigned char>(number);
  // Non-blocking: a full pipe only drops signals nobody waits for any more.
  [[maybe_unused]] auto ignored = ::write(signal_pipe[1], &byte, 1);
  errno = saved;
}

// Errno of the failure, or 0 once the pipe and the handlers are in place.
int InstallHandlers() {
  static int error = [] {
    if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return errno;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &action, nullptr) != 0) return errno;
    if (::sigaction(SIGTERM, &action, nullptr) != 0) return errno;
    return 0;
  }();
  return error;
}

// Written into the self-pipe by a watcher that could not get a pipe of its
// own to be ended through; no signal has number 0.
constexpr unsigned char kQuitByte = 0;

const char* SignalText(int number) {
  switch (number) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "signal";
  }
}

}  // namespace

void HandleSignals(const std::function<void()>& stop, int quit) {
  if (int error = InstallHandlers()) {
    logger::Logf(logger::Level::kError, "signal handling unavailable: {}", ErrnoText(error));
    return;
  }
  pollfd fds[2] = {{signal_pipe[0], POLLIN, 0}, {quit, POLLIN, 0}};
  unsigned char number = 0;
  for (;;) {
    int ready = ::poll(fds, quit >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (quit >= 0 && fds[1].revents != 0) return;
    ssize_t n = ::read(signal_pipe[0], &number, 1);
    if (n == 1 && number == kQuitByte) return;
    if (n == 1) break;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return;
  }
  logger::Logf(logger::Level::kInfo, "service received signal: {}", SignalText(number));
  stop();
}

SignalWatcher::SignalWatcher(std::function<void()> stop) {
  InstallHandlers();  // here, so the destructor reads the pipe after it was made
  if (::pipe2(quit_, O_CLOEXEC) != 0) quit_[0] = quit_[1] = -1;
  try {
    thread_ = std::thread(HandleSignals, std::move(stop), quit_[0]);
  } catch (const std::system_error& e) {
    startFailure_ = e.what();
  }
}

SignalWatcher::~SignalWatcher() {
  if (quit_[1] >= 0) {
    ::close(quit_[1]);
  } else if (signal_pipe[1] >= 0) {
    [[maybe_unused]] auto ignored = ::write(signal_pipe[1], &kQuitByte, 1);
  }
  if (thread_.joinable()) thread_.join();
  if (quit_[0] >= 0) ::close(quit_[0]);
}

}  // namespace quillon::utils
