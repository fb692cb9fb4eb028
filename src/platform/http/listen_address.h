// The listen address: "host:port" as the user wrote it, split and resolved
// to the one endpoint the server binds. No socket is opened here.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "platform/errors/error.h"

namespace quillon::platform::http {

struct HostPort {
  std::string host;  // without the brackets of an IPv6 host
  std::string port;  // as written
};

// Splits "host:port" the usual way: an IPv6 host must be bracketed.
// Errors read "listen tcp: address <address>: <why>".
Result<HostPort> SplitHostPort(std::string_view address);

// The endpoint for `address`. An empty host means every interface (IPv6's
// unspecified address, which also takes IPv4); an IP literal is used as is;
// a name is looked up, its first IPv4 address preferred. The port is decimal
// with an optional sign, 0 to 65535 ("listen tcp: address <port>: invalid
// port"); a name that does not resolve gives "listen tcp: lookup <host>: no
// such host".
Result<boost::asio::ip::tcp::endpoint> ResolveListenAddress(std::string_view address);

// "127.0.0.1:8080", "[::1]:8080".
std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace quillon::platform::http
