// The credentials of an "Authorization: Basic" header.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillon::platform::auth {

// Holds a password in the clear: keep it only as long as the check.
struct Credentials {
  std::string user;
  std::string password;
};

// The longest header value taken: bcrypt reads 72 bytes of a password, and
// 4 KiB of base64 holds a 3 KiB name and password, far beyond any real pair;
// decoding, digesting and copying a longer one is work a stranger chooses.
inline constexpr size_t kMaxAuthorizationBytes = 4096;

// Parses a header value: the scheme "Basic" in any case, spaces, then
// base64 (standard alphabet, padding required) of "user:password", split at
// the first colon. None for any other form, and for credentials holding a
// NUL byte, which the hash check could not see past, and for a value longer
// than kMaxAuthorizationBytes.
std::optional<Credentials> ParseBasic(std::string_view authorization);

}  // namespace quillon::platform::auth
