#include "platform/http/listen_address.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

namespace quillon::platform::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Decimal with an optional sign; -1 for anything else or out of range.
int ParsePort(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return -1;
  long long port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    port = std::min<long long>(port * 10 + (c - '0'), 1000000);
  }
  if (negative && port != 0) return -1;
  return port > 65535 ? -1 : static_cast<int>(port);
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(Error(fmt::format("listen tcp: address {}: {}", address, why)));
  };
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return fail("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return fail("too many colons in address");
  }
  if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos) {
    return fail("unexpected '[' in address");
  }
  return HostPort{std::string(host), std::string(port)};
}

Result<tcp::endpoint> ResolveListenAddress(std::string_view address) {
  auto parts = SplitHostPort(address);
  if (!parts) return std::unexpected(parts.error());
  int port = ParsePort(parts->port);
  if (port < 0) {
    return std::unexpected(Error(fmt::format("listen tcp: address {}: invalid port", parts->port)));
  }
  auto port_number = static_cast<unsigned short>(port);
  const std::string& host = parts->host;
  if (host.empty()) return tcp::endpoint(tcp::v6(), port_number);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(ip, port_number);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    return std::unexpected(Error(fmt::format("listen tcp: lookup {}: no such host", host)));
  }
  // Prefer IPv4, as a name like localhost usually means 127.0.0.1 here.
  const addrinfo* pick = found;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  tcp::endpoint endpoint;
  std::memcpy(endpoint.data(), pick->ai_addr, pick->ai_addrlen);
  ::freeaddrinfo(found);
  endpoint.port(port_number);
  return endpoint;
}

std::string EndpointText(const tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) {
    return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  }
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

}  // namespace quillon::platform::http
