// The web configuration file as plain data: TLS, basic-auth users and extra
// reply headers, already checked against the format's rules. Names of
// ciphers, curves and versions are translated to OpenSSL's here, so the TLS
// module never sees the file's spelling.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillon::platform::webconfig {

enum class ClientAuth : uint8_t {
  kNoClientCert,
  kRequestClientCert,           // asked for, not required, not verified
  kRequireAnyClientCert,        // required, not verified
  kVerifyClientCertIfGiven,     // not required, verified when sent
  kRequireAndVerifyClientCert,  // required and verified
};

// Whether the policy checks a sent certificate against the client CA.
constexpr bool Verifies(ClientAuth policy) {
  return policy == ClientAuth::kVerifyClientCertIfGiven ||
         policy == ClientAuth::kRequireAndVerifyClientCert;
}

// TLS protocol versions, in order; the values are OpenSSL's version numbers.
enum class TlsVersion : uint16_t {
  kTls10 = 0x0301,
  kTls11 = 0x0302,
  kTls12 = 0x0303,
  kTls13 = 0x0304,
};

// PEM text given either by path or inline; at most one of the two is set.
struct PemSource {
  std::string file;
  std::string inlinePem;
  [[nodiscard]] bool Empty() const { return file.empty() && inlinePem.empty(); }
};

struct TlsServerConfig {
  PemSource cert;
  PemSource key;
  PemSource clientCa;  // set only with a verifying policy
  ClientAuth clientAuth = ClientAuth::kNoClientCert;
  // Exact names, any of which a verified client certificate must carry as a
  // DNS, IP, e-mail or URI subject alternative name; empty: no such check.
  std::vector<std::string> clientAllowedSans;
  TlsVersion minVersion = TlsVersion::kTls12;
  TlsVersion maxVersion = TlsVersion::kTls13;
  // OpenSSL cipher names for TLS 1.2 and below, in preference order; empty:
  // the default list. TLS 1.3 suites are not configurable, as in the format.
  std::vector<std::string> cipherSuites;
  // OpenSSL group names in preference order; empty: the default list.
  std::vector<std::string> curvePreferences;
  bool preferServerCipherSuites = true;
};

struct HttpServerConfig {
  // Accepted for the format's sake; this server speaks HTTP/1.1 only.
  std::optional<bool> http2;
  // Extra reply headers from the format's allow-list, name → value (never
  // empty: a blank value leaves the header unset).
  std::map<std::string, std::string> headers;
};

struct WebConfig {
  // None: plain HTTP.
  std::optional<TlsServerConfig> tls;
  // User → bcrypt hash; empty: no authentication.
  std::map<std::string, std::string> basicAuthUsers;
  HttpServerConfig http;
};

}  // namespace quillon::platform::webconfig
