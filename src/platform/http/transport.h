// Moving a connection's bytes without waiting, the same way over plain TCP
// and over TLS, and the waits in between. TLS runs OpenSSL directly on the
// connection's descriptor, so a TLS connection rests cold or warm exactly as
// a plain one does (see docs/architecture.md, "Secure serving").
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "platform/http/stream.h"

struct bio_st;

namespace quillon::platform::http {

class Connection;

// A BIO over the descriptor whose writes never raise SIGPIPE (OpenSSL's
// socket BIO writes with write(2), which does when the peer has reset).
// Null when out of memory.
bio_st* NewSocketBio(int fd);

// The peer's address as logged ("unknown peer" when it has gone).
std::string PeerText(int fd);

// Reads at most `size` bytes.
Step ReceiveSome(Connection& conn, void* data, size_t size);
// Writes as much of `parts` as the socket takes now.
Step SendSome(Connection& conn, std::span<const boost::asio::const_buffer> parts);

// Registers the connection with its reactor if it is not, and waits until it
// is ready for `wait`.
boost::asio::awaitable<boost::system::error_code> AwaitReady(Connection& conn, Wait wait);

// Completes the TLS handshake of a connection whose session was started.
// A failure other than the peer leaving before its first byte goes to the
// handshake report; a plain HTTP request gets a plain 400 first. Ends with
// timed_out once the connection's handshake deadline has passed.
boost::asio::awaitable<boost::system::error_code> Handshake(Connection& conn);

}  // namespace quillon::platform::http
