// The validity dates of the certificates in a PEM text, and what an operator
// must hear about them: expired, not yet valid, or close to expiry.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/errors/error.h"

namespace quillon::platform::tls {

using SystemSeconds = std::chrono::sys_seconds;

struct Validity {
  std::string subject;  // one line, OpenSSL's "CN = x, O = y" form
  SystemSeconds notBefore;
  SystemSeconds notAfter;
};

// Every certificate of `pem`, in order. Fails when the text holds none.
Result<std::vector<Validity>> ReadValidity(const std::string& pem);

// Below this, a certificate that is still valid is reported as expiring.
inline constexpr std::chrono::hours kExpiryWarning{24 * 7};

// What is wrong with `validity` at `now`, or an empty text: "expired on
// 2026-12-01 10:00:00 UTC", "not valid before ...", "expires on ... (in 3
// days)".
std::string ValidityProblem(const Validity& validity, SystemSeconds now);

}  // namespace quillon::platform::tls
