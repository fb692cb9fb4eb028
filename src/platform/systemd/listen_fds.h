// Socket activation: the listening sockets a service manager opened for us
// and handed over from descriptor 3 on (LISTEN_PID, LISTEN_FDS,
// LISTEN_FDNAMES).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"

namespace quillon::platform::systemd {

// The first handed-over descriptor.
inline constexpr int kListenFdsStart = 3;

struct ListenFds {
  int count = 0;
  // One per descriptor when LISTEN_FDNAMES was given; empty otherwise.
  std::vector<std::string> names;
};

// Reads the variables' values (null when unset). None when they are absent or
// meant for another process (LISTEN_PID is not `self`); an error when they
// are meant for us but malformed.
Result<std::optional<ListenFds>> ParseListenFds(const char* pid, const char* fds,
                                               const char* names, pid_t self);

// A handed-over socket checked for serving on.
struct InheritedSocket {
  int fd = -1;
  std::string name;     // its LISTEN_FDNAMES entry, or empty
  std::string address;  // "127.0.0.1:8080", "[::1]:8080"
};

// Takes what the environment hands over: removes the variables so that no
// child inherits them, marks the descriptors close-on-exec and checks each.
// Empty without socket activation; an error when any of them is not a
// listening TCP socket (the first such names its descriptor).
Result<std::vector<InheritedSocket>> TakeListeningSockets();

// "127.0.0.1:8080" or "[::1]:8080" when `fd` is a listening TCP stream
// socket; otherwise an error saying what it is instead.
Result<std::string> ListeningTcpAddress(int fd);

}  // namespace quillon::platform::systemd
