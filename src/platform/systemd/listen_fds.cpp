#include "platform/systemd/listen_fds.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

namespace quillon::platform::systemd {

namespace {

// A decimal number with nothing around it.
std::optional<long> ParseDecimal(std::string_view text) {
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string> SplitNames(std::string_view text) {
  std::vector<std::string> names;
  for (;;) {
    size_t colon = text.find(':');
    names.emplace_back(text.substr(0, colon));
    if (colon == std::string_view::npos) return names;
    text.remove_prefix(colon + 1);
  }
}

Error Refused(int fd, std::string_view why) {
  return Error(fmt::format("socket activation: descriptor {} {}", fd, why));
}

int SocketOption(int fd, int name, int& value) {
  socklen_t length = sizeof value;
  return ::getsockopt(fd, SOL_SOCKET, name, &value, &length);
}

}  // namespace

Result<std::optional<ListenFds>> ParseListenFds(const char* pid, const char* fds,
                                               const char* names, pid_t self) {
  if (pid == nullptr || fds == nullptr) return std::nullopt;
  std::optional<long> owner = ParseDecimal(pid);
  if (!owner || *owner != self) return std::nullopt;
  std::optional<long> count = ParseDecimal(fds);
  // Far above any real count: descriptors are ints from 3 on.
  if (!count || *count < 0 || *count > 65536) {
    return std::unexpected(Error(fmt::format("socket activation: invalid LISTEN_FDS \"{}\"", fds)));
  }
  if (*count == 0) return std::nullopt;
  ListenFds result;
  result.count = static_cast<int>(*count);
  if (names != nullptr) {
    // A list that does not match the descriptors names none of them.
    std::vector<std::string> split = SplitNames(names);
    if (split.size() == static_cast<size_t>(result.count)) result.names = std::move(split);
  }
  return result;
}

Result<std::string> ListeningTcpAddress(int fd) {
  int type = 0;
  if (SocketOption(fd, SO_TYPE, type) != 0) {
    return std::unexpected(Refused(fd, fmt::format("is not a socket: {}", ErrnoText(errno))));
  }
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return std::unexpected(Refused(fd, fmt::format("has no address: {}", ErrnoText(errno))));
  }
  int protocol = 0;
  SocketOption(fd, SO_PROTOCOL, protocol);
  bool inet = storage.ss_family == AF_INET || storage.ss_family == AF_INET6;
  if (!inet || type != SOCK_STREAM || protocol != IPPROTO_TCP) {
    return std::unexpected(Refused(fd, "is not a TCP stream socket"));
  }
  int listening = 0;
  if (SocketOption(fd, SO_ACCEPTCONN, listening) != 0 || listening == 0) {
    return std::unexpected(Refused(fd, "is not listening"));
  }
  char host[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
    ::inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(v4.sin_port));
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
  ::inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
  return fmt::format("[{}]:{}", host, ntohs(v6.sin6_port));
}

Result<std::vector<InheritedSocket>> TakeListeningSockets() {
  auto fds = ParseListenFds(std::getenv("LISTEN_PID"), std::getenv("LISTEN_FDS"),
                            std::getenv("LISTEN_FDNAMES"), ::getpid());
  // Whatever they held, they were for this process alone.
  // unsetenv fails only for an empty name or one holding '='.
  (void)::unsetenv("LISTEN_PID");
  (void)::unsetenv("LISTEN_FDS");
  (void)::unsetenv("LISTEN_FDNAMES");
  if (!fds) return std::unexpected(fds.error());
  std::vector<InheritedSocket> sockets;
  const std::optional<ListenFds>& parsed = *fds;
  if (!parsed) return sockets;
  const ListenFds& handed = *parsed;
  for (int i = 0; i < handed.count; ++i) {
    // F_SETFD fails only for a descriptor that is not open, which the
    // address lookup below reports.
    (void)::fcntl(kListenFdsStart + i, F_SETFD, FD_CLOEXEC);
  }
  for (int i = 0; i < handed.count; ++i) {
    int fd = kListenFdsStart + i;
    Result<std::string> address = ListeningTcpAddress(fd);
    if (!address) return std::unexpected(address.error());
    InheritedSocket& socket = sockets.emplace_back();
    socket.fd = fd;
    if (!handed.names.empty()) socket.name = handed.names[static_cast<size_t>(i)];
    socket.address = std::move(*address);
  }
  return sockets;
}

}  // namespace quillon::platform::systemd
