#include "platform/systemd/notify.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace quillon::platform::systemd {

Result<NotifyAddress> ParseNotifyAddress(std::string_view text) {
  NotifyAddress result;
  result.address.sun_family = AF_UNIX;
  bool abstract = !text.empty() && text.front() == '@';
  if (!abstract && (text.empty() || text.front() != '/')) {
    return std::unexpected(Error(
        fmt::format("NOTIFY_SOCKET \"{}\": neither an absolute path nor an abstract name", text)));
  }
  // A path needs room for its terminating zero; an abstract name has none.
  size_t room = sizeof result.address.sun_path - (abstract ? 0 : 1);
  if (text.size() > room) {
    return std::unexpected(Error(fmt::format("NOTIFY_SOCKET \"{}\": too long", text)));
  }
  std::memcpy(result.address.sun_path, text.data(), text.size());
  if (abstract) result.address.sun_path[0] = '\0';
  result.length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + (abstract ? 0 : 1));
  return result;
}

std::optional<std::chrono::microseconds> ParseWatchdog(const char* usec, const char* pid,
                                                        pid_t self) {
  if (usec == nullptr) return std::nullopt;
  auto number = [](std::string_view text) -> std::optional<long long> {
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
  };
  if (pid != nullptr) {
    std::optional<long long> owner = number(pid);
    if (!owner || *owner != self) return std::nullopt;
  }
  std::optional<long long> interval = number(usec);
  if (!interval || *interval <= 0) return std::nullopt;
  return std::chrono::microseconds(*interval);
}

Notifier::Notifier(NotifyAddress address)
    : address_(address), socket_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}

Notifier Notifier::FromEnvironment() {
  const char* text = std::getenv("NOTIFY_SOCKET");
  if (text == nullptr) return Notifier();
  Result<NotifyAddress> address = ParseNotifyAddress(text);
  if (!address) return Notifier();
  return Notifier(*address);
}

Error Notifier::Send(std::string_view state) const {
  if (!Enabled()) return Error();
  iovec part{const_cast<char*>(state.data()), state.size()};
  msghdr message{};
  message.msg_name = const_cast<sockaddr_un*>(&address_.address);
  message.msg_namelen = address_.length;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  ssize_t sent;
  do {
    sent = ::sendmsg(socket_.Get(), &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return SystemError("sendmsg", "NOTIFY_SOCKET", errno);
  return Error();
}

}  // namespace quillon::platform::systemd
