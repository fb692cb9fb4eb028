#include "platform/systemd/service.h"

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

namespace quillon::platform::systemd {

ServiceNotifier::ServiceNotifier(Notifier notifier,
                                 std::optional<std::chrono::microseconds> watchdog)
    : notifier_(std::move(notifier)), watchdogInterval_(watchdog) {}

std::unique_ptr<ServiceNotifier> ServiceNotifier::FromEnvironment() {
  return std::make_unique<ServiceNotifier>(
      Notifier::FromEnvironment(),
      ParseWatchdog(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"), ::getpid()));
}

Error ServiceNotifier::Ready(std::string_view address, Watchdog::Probe probe) {
  if (!notifier_.Enabled()) return Error();
  std::lock_guard lock(mu_);
  if (stopping_) return Error();
  static_cast<void>(notifier_.Send(fmt::format("READY=1\nSTATUS=Serving on {}", address)));
  if (watchdogInterval_ && !watchdog_) {
    watchdog_ = std::make_unique<Watchdog>(notifier_, *watchdogInterval_, std::move(probe));
    if (!watchdog_->StartFailure().empty()) {
      std::string failure = watchdog_->StartFailure();
      watchdog_.reset();
      return Error("systemd watchdog: cannot start its thread: " + failure);
    }
  }
  return Error();
}

void ServiceNotifier::Stopping() {
  if (!notifier_.Enabled()) return;
  std::unique_ptr<Watchdog> watchdog;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    watchdog = std::move(watchdog_);
  }
  if (watchdog) watchdog->Stop();
  static_cast<void>(notifier_.Send("STOPPING=1"));
}

}  // namespace quillon::platform::systemd
