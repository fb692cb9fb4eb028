// What the service manager hears over the process's life: ready with a
// status line once the listener is open, the watchdog's pings while serving,
// stopping when the stop begins. Nothing at all without NOTIFY_SOCKET.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/systemd/notify.h"
#include "platform/systemd/watchdog.h"

namespace quillon::platform::systemd {

class ServiceNotifier {
 public:
  ServiceNotifier(Notifier notifier, std::optional<std::chrono::microseconds> watchdog);
  // From NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID.
  static std::unique_ptr<ServiceNotifier> FromEnvironment();

  // "READY=1" and "STATUS=Serving on <address>", then the watchdog when one
  // is asked for, pinging after each probe that passes. Nothing once
  // Stopping has run. From any thread. Fails when the watchdog's thread
  // cannot be created.
  [[nodiscard]] Error Ready(std::string_view address, Watchdog::Probe probe);
  // Ends the watchdog's pings and sends "STOPPING=1". From any thread.
  void Stopping();

 private:
  Notifier notifier_;
  std::optional<std::chrono::microseconds> watchdogInterval_;
  std::mutex mu_;  // guards stopping_ and watchdog_
  bool stopping_ = false;
  std::unique_ptr<Watchdog> watchdog_;
};

}  // namespace quillon::platform::systemd
