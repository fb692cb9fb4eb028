// Moving a connection's bytes without waiting, the same way over plain TCP
// and over TLS, and the waits in between. TLS runs OpenSSL directly on the
// connection's descriptor, so a TLS connection rests cold or warm exactly as
// a plain one does (see docs/architecture.md, "Secure serving").
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

namespace quillon::platform::http {

class Connection;

enum class Wait : uint8_t { kRead, kWrite };

// What one read or write that does not wait did.
struct Step {
  size_t bytes = 0;          // moved by this call
  std::optional<Wait> wait;  // nothing more now: wait for this, then retry
  bool eof = false;          // a read found the peer's end of the stream
  boost::system::error_code error;

  static Step Moved(size_t bytes) {
    Step step;
    step.bytes = bytes;
    return step;
  }
  static Step Waiting(Wait wait) {
    Step step;
    step.wait = wait;
    return step;
  }
  static Step Ended() {
    Step step;
    step.eof = true;
    return step;
  }
  static Step Failed(boost::system::error_code error) {
    Step step;
    step.error = error;
    return step;
  }
};

// Reads at most `size` bytes.
Step ReceiveSome(Connection& conn, void* data, size_t size);
// Writes as much of `parts` as the socket takes now.
Step SendSome(Connection& conn, std::span<const boost::asio::const_buffer> parts);

// Registers the connection with its reactor if it is not, and waits until it
// is ready for `wait`.
boost::asio::awaitable<boost::system::error_code> AwaitReady(Connection& conn, Wait wait);

// Completes the TLS handshake of a connection whose session was started.
// A failure other than the peer leaving before its first byte is reported on
// standard error; a plain HTTP request gets a plain 400 first.
boost::asio::awaitable<boost::system::error_code> Handshake(Connection& conn);

}  // namespace quillon::platform::http
