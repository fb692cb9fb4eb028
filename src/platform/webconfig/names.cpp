#include "platform/webconfig/names.h"

#include <array>
#include <utility>

#include "platform/base/ascii.h"

namespace quillon::platform::webconfig {
namespace {

constexpr std::array<std::pair<std::string_view, ClientAuth>, 5> kClientAuth = {{
    {"NoClientCert", ClientAuth::kNoClientCert},
    {"RequestClientCert", ClientAuth::kRequestClientCert},
    {"RequireAnyClientCert", ClientAuth::kRequireAnyClientCert},
    {"VerifyClientCertIfGiven", ClientAuth::kVerifyClientCertIfGiven},
    {"RequireAndVerifyClientCert", ClientAuth::kRequireAndVerifyClientCert},
}};

constexpr std::array<std::pair<std::string_view, TlsVersion>, 4> kVersions = {{
    {"TLS10", TlsVersion::kTls10},
    {"TLS11", TlsVersion::kTls11},
    {"TLS12", TlsVersion::kTls12},
    {"TLS13", TlsVersion::kTls13},
}};

// The suites Go lists as secure, which are the ones the format accepts. Those
// with RSA key exchange have no forward secrecy and are never enabled, as Go
// has not enabled them since 1.22 even when a configuration names them: they
// are accepted and change nothing.
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kCiphers = {{
    {"TLS_RSA_WITH_AES_128_CBC_SHA", ""},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", ""},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", ""},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", ""},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA-AES128-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA-AES256-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA-AES128-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA-AES256-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305"},
    {"TLS_AES_128_GCM_SHA256", ""},
    {"TLS_AES_256_GCM_SHA384", ""},
    {"TLS_CHACHA20_POLY1305_SHA256", ""},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kGroups = {{
    {"CurveP256", "P-256"},
    {"CurveP384", "P-384"},
    {"CurveP521", "P-521"},
    {"X25519", "X25519"},
}};

template <class Table, class Key>
auto Find(const Table& table, const Key& key) -> std::optional<decltype(table[0].second)> {
  for (const auto& [name, value] : table) {
    if (name == key) return value;
  }
  return std::nullopt;
}

template <class Table, class Value>
std::string_view NameOf(const Table& table, Value value) {
  for (const auto& [name, candidate] : table) {
    if (candidate == value) return name;
  }
  return "";
}

bool IsBcryptDigit(char c) { return base::IsAlnum(c) || c == '.' || c == '/'; }

}  // namespace

std::optional<ClientAuth> ParseClientAuth(std::string_view name) {
  if (name.empty()) return ClientAuth::kNoClientCert;
  return Find(kClientAuth, name);
}

std::string_view ClientAuthName(ClientAuth policy) { return NameOf(kClientAuth, policy); }

std::optional<TlsVersion> ParseTlsVersion(std::string_view name) { return Find(kVersions, name); }

std::string_view TlsVersionName(TlsVersion version) { return NameOf(kVersions, version); }

std::optional<std::string_view> OpenSslCipher(std::string_view name) {
  return Find(kCiphers, name);
}

std::optional<std::string_view> OpenSslGroup(std::string_view name) { return Find(kGroups, name); }

bool IsBcryptHash(std::string_view hash) {
  // "$2b$" (0-3), the cost (4-5), "$" (6), salt and digest (7-59).
  if (hash.size() != 60 || !hash.starts_with("$2") || hash[3] != '$' || hash[6] != '$') {
    return false;
  }
  if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') return false;
  if (!base::IsDigit(hash[4]) || !base::IsDigit(hash[5])) return false;
  int cost = BcryptCost(hash);
  if (cost < 4 || cost > 31) return false;
  for (char c : hash.substr(7)) {
    if (!IsBcryptDigit(c)) return false;
  }
  return true;
}

int BcryptCost(std::string_view hash) { return (hash[4] - '0') * 10 + (hash[5] - '0'); }

}  // namespace quillon::platform::webconfig
