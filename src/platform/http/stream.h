// The one seam between an exchange and the bytes it moves: a plain socket,
// a TLS session on one, or a script (tests and the fuzzer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

namespace quillon::platform::http {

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

// Reads and writes that never wait; whoever drives the exchange does the
// waiting the steps ask for.
class Stream {
 public:
  // Reads at most `size` bytes.
  virtual Step Receive(void* data, size_t size) = 0;
  // Writes as much of `parts` as the peer takes now.
  virtual Step Send(std::span<const boost::asio::const_buffer> parts) = 0;
  // Request bytes taken from the peer but not handed out yet: no readiness
  // event will announce them.
  virtual bool Pending() const = 0;
  // Whether a reply goes out as one piece (one TLS record run, instead of a
  // record for its head and more for its body) rather than gathered.
  virtual bool WholeReplies() const = 0;

 protected:
  ~Stream() = default;
};

}  // namespace quillon::platform::http
