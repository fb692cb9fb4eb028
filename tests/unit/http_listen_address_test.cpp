/*
 * Checks how the text of a listen address becomes an endpoint, and the exact message when it is
 * refused. Success and failure are both reduced to one string, so a single table covers them.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/http/listen_address.h"

namespace quillon::platform::http {
namespace {

TEST(ResolveListenAddress, ParsesHostAndPortOrRefusesWithTheListenText) {
  // An IPv6 host needs brackets, since a second colon outside them is refused. The port may carry
  // a sign: "+80" gives 80 and "-0" gives 0, but "-1" is refused, as is anything above 65535,
  // including a number too long for 64 bits. Port errors quote the port alone, the others the
  // whole address.
  struct Case {
    const char* address;
    std::string want;  // the endpoint's text, or the error's
  } cases[] = {
      {"127.0.0.1:8080", "127.0.0.1:8080"},
      {"0.0.0.0:9100", "0.0.0.0:9100"},
      // An empty host is every interface, IPv6's taking IPv4 too.
      {":9100", "[::]:9100"},
      {"[::1]:8080", "[::1]:8080"},
      {"[fe80::1]:80", "[fe80::1]:80"},
      {"[::]:0", "[::]:0"},
      {"localhost:8080", "127.0.0.1:8080"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"127.0.0.1:65535", "127.0.0.1:65535"},
      {"127.0.0.1:+80", "127.0.0.1:80"},
      {"127.0.0.1:-0", "127.0.0.1:0"},
      {"::1:8080", "listen tcp: address ::1:8080: too many colons in address"},
      {"::1", "listen tcp: address ::1: too many colons in address"},
      {"8080", "listen tcp: address 8080: missing port in address"},
      {"", "listen tcp: address : missing port in address"},
      {"[::1:8080", "listen tcp: address [::1:8080: missing ']' in address"},
      {"[::1]]:80", "listen tcp: address [::1]]:80: unexpected '[' in address"},
      {"a[b:80", "listen tcp: address a[b:80: unexpected '[' in address"},
      {"127.0.0.1:65536", "listen tcp: address 65536: invalid port"},
      {":70000", "listen tcp: address 70000: invalid port"},
      {":99999999999999999999", "listen tcp: address 99999999999999999999: invalid port"},
      {":-1", "listen tcp: address -1: invalid port"},
      {":", "listen tcp: address : invalid port"},
      {":+", "listen tcp: address +: invalid port"},
      {":http", "listen tcp: address http: invalid port"},
      {":80a", "listen tcp: address 80a: invalid port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto endpoint = ResolveListenAddress(c.address);
    EXPECT_EQ(endpoint ? EndpointText(*endpoint) : endpoint.error().Message(), c.want);
  }
}

TEST(SplitHostPort, KeepsThePortAsWrittenAndDropsTheBrackets) {
  auto parts = SplitHostPort("[::1]:0080");
  // ASSERT stops the test here on failure, because the next lines dereference `parts`.
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->host, "::1");
  // Splitting does not parse the port, so its leading zeros survive.
  EXPECT_EQ(parts->port, "0080");
}

}  // namespace
}  // namespace quillon::platform::http
