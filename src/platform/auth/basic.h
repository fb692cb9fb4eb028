// The credentials of an "Authorization: Basic" header.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillon::platform::auth {

// Holds a password in the clear: keep it only as long as the check.
struct Credentials {
  std::string user;
  std::string password;
};

// Parses a header value: the scheme "Basic" in any case, spaces, then
// base64 (standard alphabet, padding required) of "user:password", split at
// the first colon. None for any other form, and for credentials holding a
// NUL byte, which the hash check could not see past.
std::optional<Credentials> ParseBasic(std::string_view authorization);

}  // namespace quillon::platform::auth
