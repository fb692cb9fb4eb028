// The format's names for policies, versions, cipher suites and curves, and
// their OpenSSL counterparts; the shape of a bcrypt hash.
#pragma once

#include <optional>
#include <string_view>

#include "platform/webconfig/config.h"

namespace quillon::platform::webconfig {

// "NoClientCert" ... "RequireAndVerifyClientCert"; the empty text is
// NoClientCert. Anything else: none.
std::optional<ClientAuth> ParseClientAuth(std::string_view name);
std::string_view ClientAuthName(ClientAuth policy);

// "TLS10", "TLS11", "TLS12", "TLS13".
std::optional<TlsVersion> ParseTlsVersion(std::string_view name);
std::string_view TlsVersionName(TlsVersion version);

// The OpenSSL name of one of the format's cipher suites (the IANA names of
// the suites Go calls secure). A TLS 1.3 suite maps to the empty text: it is
// accepted but, as in the format, not configurable; so does a suite without
// forward secrecy (RSA key exchange), which is never enabled. Unknown: none.
std::optional<std::string_view> OpenSslCipher(std::string_view name);

// The OpenSSL group of "CurveP256", "CurveP384", "CurveP521" or "X25519".
std::optional<std::string_view> OpenSslGroup(std::string_view name);

// "$2a$", "$2b$" or "$2y$", a cost of 04 to 31, "$" and 53 characters of
// bcrypt's base-64 alphabet.
bool IsBcryptHash(std::string_view hash);
// The cost of a hash for which IsBcryptHash holds.
int BcryptCost(std::string_view hash);

}  // namespace quillon::platform::webconfig
