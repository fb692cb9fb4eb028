/*
 * Checks the systemd side of the service: taking over listening sockets, sending state messages
 * and feeding the watchdog. The parsers receive the environment values and the process id as
 * arguments, so their cases run from tables with a made-up id of 42. The socket checks use real
 * kernel sockets, and the messages go to a datagram socket in the test that plays the service
 * manager. That socket's 100 ms receive timeout is what lets the tests observe silence as well as
 * messages.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/fd.h"
#include "platform/systemd/listen_fds.h"
#include "platform/systemd/notify.h"
#include "platform/systemd/watchdog.h"

namespace quillon::platform::systemd {
namespace {

using base::UniqueFd;
using namespace std::chrono_literals;

TEST(ParseListenFds, TakesOnlyWhatIsMeantForThisProcess) {
  struct Case {
    const char* pid;
    const char* fds;
    const char* names;
    std::string want;  // "none", "<count> [names]", or the error
  } cases[] = {
      {nullptr, nullptr, nullptr, "none"},
      {"42", nullptr, nullptr, "none"},
      {nullptr, "1", nullptr, "none"},
      // Another process's sockets, as a child that inherited the variables sees them.
      {"41", "1", nullptr, "none"},
      {"", "1", nullptr, "none"},
      {"42x", "1", nullptr, "none"},
      {"42", "0", nullptr, "none"},
      {"42", "1", nullptr, "1"},
      {"42", "2", "web:metrics", "2 web,metrics"},
      {"42", "1", "quillon.socket", "1 quillon.socket"},
      // Names that do not match the count name nothing.
      {"42", "2", "web", "2"},
      {"42", "1", "", "1 "},
      {"42", "", nullptr, "socket activation: invalid LISTEN_FDS \"\""},
      {"42", "-1", nullptr, "socket activation: invalid LISTEN_FDS \"-1\""},
      {"42", "1x", nullptr, "socket activation: invalid LISTEN_FDS \"1x\""},
      {"42", "99999999999", nullptr, "socket activation: invalid LISTEN_FDS \"99999999999\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pid ? c.pid : "-") + " " + (c.fds ? c.fds : "-"));
    // There are three outcomes: an error, a success holding an empty optional when nothing is
    // meant for this process, and a success with a count and names. The branches below turn each
    // into text so that one column can describe them all.
    auto parsed = ParseListenFds(c.pid, c.fds, c.names, 42);
    std::string got;
    if (!parsed) {
      got = parsed.error().Message();
    } else if (!*parsed) {
      got = "none";
    } else {
      got = std::to_string((*parsed)->count);
      // An empty names variable with a count of 1 gives one empty name, so the text is 1 followed
      // by a space. Names that do not match the count leave the list empty, and only the number is
      // printed.
      if (!(*parsed)->names.empty()) {
        got += " ";
        for (size_t i = 0; i < (*parsed)->names.size(); ++i) {
          got += (i ? "," : "") + (*parsed)->names[i];
        }
      }
    }
    EXPECT_EQ(got, c.want);
  }
}

// Returns a loopback socket, or an invalid one when IPv6 cannot be bound. The port stays zero in
// the address, so the kernel picks a free one and tests cannot collide on it.
UniqueFd TcpSocket(int family, bool listening) {
  UniqueFd fd(::socket(family, SOCK_STREAM, 0));
  if (family == AF_INET) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  } else {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      return UniqueFd();  // no IPv6 here
    }
  }
  if (listening) {
    EXPECT_EQ(::listen(fd.Get(), 4), 0);
  }
  return fd;
}

int PortOf(int fd) {
  // sockaddr_storage is large enough for both families, and the family filled in by getsockname
  // decides which layout to read the port from.
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return address.ss_family == AF_INET
             ? ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port)
             : ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port);
}

TEST(ListeningTcpAddress, NamesTheBoundAddressOfAListeningTcpSocket) {
  UniqueFd v4 = TcpSocket(AF_INET, true);
  auto address = ListeningTcpAddress(v4.Get());
  ASSERT_TRUE(address) << address.error().Message();
  EXPECT_EQ(*address, "127.0.0.1:" + std::to_string(PortOf(v4.Get())));

  UniqueFd v6 = TcpSocket(AF_INET6, true);
  // The skip comes after the IPv4 half, so that half is still checked on a machine without IPv6.
  if (!v6.Valid()) GTEST_SKIP() << "no IPv6 loopback";
  address = ListeningTcpAddress(v6.Get());
  ASSERT_TRUE(address) << address.error().Message();
  EXPECT_EQ(*address, "[::1]:" + std::to_string(PortOf(v6.Get())));
}

TEST(ListeningTcpAddress, RefusesWhatCannotBeServedOn) {
  UniqueFd bound = TcpSocket(AF_INET, false);
  UniqueFd udp(::socket(AF_INET, SOCK_DGRAM, 0));
  UniqueFd local(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un name{};
  name.sun_family = AF_UNIX;
  // A leading zero byte puts the name in the abstract namespace, so no file is left behind. The
  // process id keeps parallel runs apart.
  std::string abstract = std::string(1, '\0') + "quillon-listen-" + std::to_string(::getpid());
  std::memcpy(name.sun_path, abstract.data(), abstract.size());
  // The length covers just the bytes of the name. Passing the size of the whole structure would
  // make the trailing zeros part of the name.
  ASSERT_EQ(::bind(local.Get(), reinterpret_cast<sockaddr*>(&name),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + abstract.size())),
            0);
  ASSERT_EQ(::listen(local.Get(), 1), 0);
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  // The guards take over both ends, so they are closed however the test ends.
  UniqueFd read_end(pipe_ends[0]), write_end(pipe_ends[1]);
  struct Case {
    int fd;
    std::string want;
  } cases[] = {
      {bound.Get(), "is not listening"},
      {udp.Get(), "is not a TCP stream socket"},
      {local.Get(), "is not a TCP stream socket"},
      {read_end.Get(), "is not a socket: socket operation on non-socket"},
      {9999, "is not a socket: bad file descriptor"},
  };
  for (const Case& c : cases) {
    auto address = ListeningTcpAddress(c.fd);
    ASSERT_FALSE(address) << *address;
    EXPECT_EQ(address.error().Message(),
              "socket activation: descriptor " + std::to_string(c.fd) + " " + c.want);
  }
}

TEST(ParseNotifyAddress, TakesAbsolutePathsAndAbstractNames) {
  auto path = ParseNotifyAddress("/run/systemd/notify");
  ASSERT_TRUE(path);
  EXPECT_STREQ(path->address.sun_path, "/run/systemd/notify");
  // The path has 19 characters and the length also counts its terminating zero, which makes 20.
  EXPECT_EQ(path->length, offsetof(sockaddr_un, sun_path) + 20);

  // The '@' stands for the leading zero byte, and the length is exact: an
  // abstract name may not be padded.
  auto abstract = ParseNotifyAddress("@quillon/notify");
  ASSERT_TRUE(abstract);
  // Both strings are built with an explicit length, because one made from a plain pointer would
  // end at the leading zero byte.
  EXPECT_EQ(std::string(abstract->address.sun_path, 15), std::string("\0quillon/notify", 15));
  EXPECT_EQ(abstract->length, offsetof(sockaddr_un, sun_path) + 15);

  // sun_path holds 108 bytes on Linux. A path needs one for the terminating zero, so 107
  // characters are the most. An abstract name needs none, so its zero byte and 107 characters fill
  // the array. The refused cases below add one character to each.
  std::string longest_path = "/" + std::string(106, 'p');
  EXPECT_TRUE(ParseNotifyAddress(longest_path));
  std::string longest_name = "@" + std::string(107, 'n');
  EXPECT_TRUE(ParseNotifyAddress(longest_name));

  struct Case {
    std::string text;
    std::string want;
  } refused[] = {
      {"", "NOTIFY_SOCKET \"\": neither an absolute path nor an abstract name"},
      {"run/notify", "NOTIFY_SOCKET \"run/notify\": neither an absolute path nor an abstract name"},
      {"vsock:2:1", "NOTIFY_SOCKET \"vsock:2:1\": neither an absolute path nor an abstract name"},
      {longest_path + "p", "NOTIFY_SOCKET \"" + longest_path + "p\": too long"},
      {longest_name + "n", "NOTIFY_SOCKET \"" + longest_name + "n\": too long"},
  };
  for (const Case& c : refused) {
    auto address = ParseNotifyAddress(c.text);
    ASSERT_FALSE(address) << c.text;
    EXPECT_EQ(address.error().Message(), c.want);
  }
}

TEST(ParseWatchdog, TakesTheIntervalMeantForThisProcess) {
  struct Case {
    const char* usec;
    const char* pid;
    long long want;  // microseconds; 0 for none
  } cases[] = {
      {nullptr, nullptr, 0},  {nullptr, "42", 0},     {"30000000", nullptr, 30000000},
      {"400000", "42", 400000}, {"400000", "41", 0},  {"400000", "", 0},
      {"0", nullptr, 0},       {"-5", nullptr, 0},    {"5s", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.usec ? c.usec : "-") + " " + (c.pid ? c.pid : "-"));
    // The interval comes back as given, so 400000 microseconds stay 400000 when the id is absent
    // or matches. Another id, zero, a negative number or trailing letters give no interval.
    auto interval = ParseWatchdog(c.usec, c.pid, 42);
    EXPECT_EQ(interval ? interval->count() : 0, c.want);
  }
}

// The receiving end of a notification socket, bound to an abstract name.
class ManagerSocket {
 public:
  // The process id and the counter make each name unique, so a test never receives messages meant
  // for an earlier socket.
  ManagerSocket()
      : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)),
        name_("@quillon-test-" + std::to_string(::getpid()) + "-" + std::to_string(next_++)) {
    // The name goes through the parser under test, so the receiver binds exactly the address and
    // length that a Notifier would send to.
    auto address = ParseNotifyAddress(name_);
    EXPECT_TRUE(address);
    EXPECT_EQ(::bind(fd_.Get(), reinterpret_cast<const sockaddr*>(&address->address),
                     address->length),
              0);
    // Without this timeout, Receive would block forever when no message comes, and the tests for
    // silence could not end.
    timeval wait{0, 100000};
    ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  const std::string& Name() const { return name_; }
  // Takes every datagram until 100 ms pass without one; false when they do
  // not stop coming.
  bool Drain() {
    // The limit of 100 datagrams keeps a sender that never pauses from holding the test here.
    for (int i = 0; i < 100; ++i) {
      if (Receive().empty()) return true;
    }
    return false;
  }
  // The next datagram, or empty after 100 ms without one.
  std::string Receive() {
    // A longer datagram would be cut to 512 bytes, so messages in these tests have to stay below
    // that.
    char buffer[512];
    ssize_t got = ::recv(fd_.Get(), buffer, sizeof buffer, 0);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
  }

 private:
  static inline int next_ = 0;
  UniqueFd fd_;
  std::string name_;
};

TEST(Notifier, SendsEachStateAsOneDatagram) {
  ManagerSocket manager;
  Notifier notifier(*ParseNotifyAddress(manager.Name()));
  ASSERT_TRUE(notifier.Enabled());
  // Send returns an error that tests false on success. Both messages are sent before either is
  // read: the socket queues them, and they must come out separately and in order.
  EXPECT_FALSE(notifier.Send("READY=1\nSTATUS=Serving on 127.0.0.1:8080"));
  EXPECT_FALSE(notifier.Send("STOPPING=1"));
  EXPECT_EQ(manager.Receive(), "READY=1\nSTATUS=Serving on 127.0.0.1:8080");
  EXPECT_EQ(manager.Receive(), "STOPPING=1");
}

TEST(Notifier, ReportsAManagerThatIsGoneAndDoesNothingWhenDisabled) {
  std::string name;
  {
    // Leaving this block closes the socket, and its abstract name disappears with it. Sending to
    // the name is then refused.
    ManagerSocket manager;
    name = manager.Name();
  }
  Notifier gone(*ParseNotifyAddress(name));
  quillon::Error error = gone.Send("READY=1");
  ASSERT_TRUE(error);
  EXPECT_EQ(error.Message(), "sendmsg NOTIFY_SOCKET: connection refused");
  // A Notifier made without an address is disabled, and its Send reports no error, so callers need
  // not check Enabled first.
  EXPECT_FALSE(Notifier().Enabled());
  EXPECT_FALSE(Notifier().Send("READY=1"));
}

TEST(Watchdog, PingsOnlyAfterProbesThatPass) {
  ManagerSocket manager;
  Notifier notifier(*ParseNotifyAddress(manager.Name()));
  // Both are atomic because the probe runs outside the test's thread: it goes on counting while
  // the test waits in Receive.
  std::atomic<bool> healthy{true};
  std::atomic<int> probes{0};
  {
    // The callback reports a healthy state by calling passed. When unhealthy it lets passed go
    // without calling it, and no ping may follow.
    Watchdog watchdog(notifier, 40ms, [&](std::function<void()> passed) {
      ++probes;
      // From another thread, as the server's workers answer.
      if (healthy) std::thread(std::move(passed)).detach();
    });
    EXPECT_EQ(manager.Receive(), "WATCHDOG=1");
    EXPECT_EQ(manager.Receive(), "WATCHDOG=1");
    healthy = false;
    // Pings of probes that passed before may still be queued; then silence,
    // however many probes are made.
    ASSERT_TRUE(manager.Drain());
    int before = probes;
    EXPECT_EQ(manager.Receive(), "");
    // Shows that the silence came from failing probes and not from a watchdog that had stopped
    // probing.
    EXPECT_GT(probes, before);
    healthy = true;
    EXPECT_EQ(manager.Receive(), "WATCHDOG=1");
    // A ping sent just before Stop may still be queued, so the queue is emptied before the final
    // check for silence. healthy is still true here, so only Stop can account for it.
    watchdog.Stop();
    ASSERT_TRUE(manager.Drain());
    EXPECT_EQ(manager.Receive(), "");
  }
}

}  // namespace
}  // namespace quillon::platform::systemd
