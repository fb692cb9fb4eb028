// The first bytes of a request on a warm connection.
#pragma once

#include <array>
#include <cstddef>

namespace quillon::platform::http {

// Read by the reactor for a warm connection: a wait that reads costs no
// system call to arm, where a readiness wait re-arms the descriptor each
// time. Large enough for a scraper's whole head.
struct FirstBytes {
  std::array<char, 512> data;
  size_t size = 0;
};

}  // namespace quillon::platform::http
