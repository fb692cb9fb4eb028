// The service manager's notification protocol: state lines ("READY=1",
// "STATUS=...", "STOPPING=1", "WATCHDOG=1") sent as datagrams to the
// AF_UNIX socket named by NOTIFY_SOCKET.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <optional>
#include <string_view>

#include "platform/base/fd.h"
#include "platform/errors/error.h"

namespace quillon::platform::systemd {

struct NotifyAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};

// NOTIFY_SOCKET's value: an absolute path, or "@name" for a name in the
// abstract namespace.
Result<NotifyAddress> ParseNotifyAddress(std::string_view text);

// The watchdog interval asked for by WATCHDOG_USEC and WATCHDOG_PID (null
// when unset): none when there is none, it is malformed or zero, or it is
// meant for another process.
std::optional<std::chrono::microseconds> ParseWatchdog(const char* usec, const char* pid,
                                                        pid_t self);

// Sends state lines to one notification socket; safe from any thread.
class Notifier {
 public:
  // Not enabled: Send does nothing.
  Notifier() = default;
  explicit Notifier(NotifyAddress address);
  // From NOTIFY_SOCKET; not enabled when it is unset or unusable.
  static Notifier FromEnvironment();

  [[nodiscard]] bool Enabled() const { return socket_.Valid(); }
  // One datagram of newline-separated assignments.
  Error Send(std::string_view state) const;

 private:
  NotifyAddress address_;
  base::UniqueFd socket_;
};

}  // namespace quillon::platform::systemd
