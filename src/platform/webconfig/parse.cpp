#include "platform/webconfig/parse.h"

#include <fmt/format.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/ascii.h"
#include "platform/strconv/quote.h"
#include "platform/webconfig/names.h"
#include "platform/yaml/document.h"
#include "platform/yaml/resolve.h"

namespace quillon::platform::webconfig {
namespace {

using strconv::Quote;
using yaml::Node;

// A text value with the line it came from, for messages about it.
struct Located {
  std::string text;
  int line = 0;
};

Error ErrorAt(const Node& node, std::string_view problem) {
  return Error(fmt::format("line {}: {}", node.line, problem));
}

Error ErrorAt(int line, std::string_view problem) {
  return Error(fmt::format("line {}: {}", line, problem));
}

// Walks the parsed document against the format's fixed shape. The shape is
// at most three levels deep and every key may appear once, so following
// aliases visits each node a bounded number of times.
class Walker {
 public:
  explicit Walker(const yaml::Document& document) : document_(document) {}

  [[nodiscard]] const Node& At(uint32_t id) const {
    const Node* node = &document_.nodes[id];
    if (node->kind == Node::Kind::kAlias && node->target != yaml::kNoNode) {
      node = &document_.nodes[node->target];
    }
    return *node;
  }

  static bool IsNull(const Node& node) {
    if (node.kind != Node::Kind::kScalar) return false;
    Result<yaml::Scalar> scalar = yaml::Resolve(node);
    return scalar && scalar->type == yaml::Scalar::Type::kNull;
  }

  using FieldReader = std::function<Error(const Node&)>;

  // Calls the reader of each key of `mapping`; `where` names the mapping in
  // messages ("" for the top level). Null is an empty mapping.
  Error Fields(const Node& mapping, std::string_view where,
               std::initializer_list<std::pair<std::string_view, FieldReader>> readers) const {
    if (IsNull(mapping)) return {};
    if (mapping.kind != Node::Kind::kMapping) {
      return ErrorAt(mapping, where.empty() ? std::string("the file must be a mapping of keys")
                                            : fmt::format("{} must be a mapping", where));
    }
    std::set<std::string> seen;
    for (size_t i = 0; i + 1 < mapping.children.size(); i += 2) {
      const Node& key = At(mapping.children[i]);
      Result<std::string> name = KeyText(key, where);
      if (!name) return name.error();
      std::string in = where.empty() ? std::string() : fmt::format(" in {}", where);
      if (!seen.insert(*name).second) {
        return ErrorAt(key, fmt::format("key {} appears twice{}", Quote(*name), in));
      }
      const FieldReader* reader = nullptr;
      for (const auto& [field, candidate] : readers) {
        if (field == *name) reader = &candidate;
      }
      if (reader == nullptr) return ErrorAt(key, fmt::format("unknown key {}{}", Quote(*name), in));
      if (Error error = (*reader)(At(mapping.children[i + 1]))) return error;
    }
    return {};
  }

  // The pairs of a mapping of texts (users, headers), duplicates refused.
  Error Pairs(const Node& mapping, std::string_view where,
              std::vector<std::pair<Located, std::string>>& out) const {
    if (IsNull(mapping)) return {};
    if (mapping.kind != Node::Kind::kMapping) {
      return ErrorAt(mapping, fmt::format("{} must be a mapping", where));
    }
    std::set<std::string> seen;
    for (size_t i = 0; i + 1 < mapping.children.size(); i += 2) {
      const Node& key = At(mapping.children[i]);
      Result<std::string> name = KeyText(key, where);
      if (!name) return name.error();
      if (!seen.insert(*name).second) {
        return ErrorAt(key, fmt::format("key {} appears twice in {}", Quote(*name), where));
      }
      const Node& value = At(mapping.children[i + 1]);
      if (value.kind != Node::Kind::kScalar) {
        return ErrorAt(value,
                       fmt::format("the value of {} in {} must be text", Quote(*name), where));
      }
      out.emplace_back(Located{*name, key.line}, IsNull(value) ? std::string() : value.value);
    }
    return {};
  }

  static Error Text(const Node& node, std::string_view name, std::string& out) {
    if (IsNull(node)) return {};
    if (node.kind != Node::Kind::kScalar)
      return ErrorAt(node, fmt::format("{} must be text", name));
    out = node.value;
    return {};
  }

  static Error Bool(const Node& node, std::string_view name, std::optional<bool>& out) {
    if (IsNull(node)) return {};
    Result<yaml::Scalar> scalar = node.kind == Node::Kind::kScalar
                                      ? yaml::Resolve(node)
                                      : Result<yaml::Scalar>(std::unexpected(Error("")));
    if (!scalar || scalar->type != yaml::Scalar::Type::kBool) {
      return ErrorAt(node, fmt::format("{} must be true or false", name));
    }
    out = scalar->boolean;
    return {};
  }

  Error List(const Node& node, std::string_view name, std::vector<Located>& out) const {
    if (IsNull(node)) return {};
    if (node.kind != Node::Kind::kSequence) {
      return ErrorAt(node, fmt::format("{} must be a list", name));
    }
    for (uint32_t id : node.children) {
      const Node& item = At(id);
      if (item.kind != Node::Kind::kScalar || IsNull(item)) {
        return ErrorAt(item, fmt::format("the items of {} must be text", name));
      }
      out.push_back({item.value, item.line});
    }
    return {};
  }

 private:
  static Result<std::string> KeyText(const Node& key, std::string_view where) {
    if (key.kind != Node::Kind::kScalar) {
      return std::unexpected(ErrorAt(key, where.empty()
                                              ? std::string("keys must be text")
                                              : fmt::format("the keys of {} must be text", where)));
    }
    if (key.plain && key.value == "<<") {
      return std::unexpected(ErrorAt(key, "merge keys (<<) are not supported"));
    }
    return key.value;
  }

  const yaml::Document& document_;
};

// What the file says, before the format's rules are checked.
struct RawTls {
  bool present = false;
  int line = 0;
  std::string cert, certFile, key, keyFile, clientCa, clientCaFile;
  std::optional<Located> clientAuth, minVersion, maxVersion;
  std::vector<Located> clientAllowedSans, cipherSuites, curvePreferences;
  std::optional<bool> preferServerCipherSuites;
};

struct Raw {
  RawTls tls;
  std::vector<std::pair<Located, std::string>> users;
  std::vector<std::pair<Located, std::string>> headers;
  std::optional<bool> http2;
};

Error ReadTls(const Walker& walker, const Node& node, RawTls& tls) {
  constexpr std::string_view kWhere = "tls_server_config";
  auto text = [](std::string_view name, std::string& out) {
    return std::pair<std::string_view, Walker::FieldReader>(
        name, [name, &out](const Node& value) { return Walker::Text(value, name, out); });
  };
  auto located = [](std::string_view name, std::optional<Located>& out) {
    return std::pair<std::string_view, Walker::FieldReader>(name, [name, &out](const Node& value) {
      std::string text;
      if (Error error = Walker::Text(value, name, text)) return error;
      if (!Walker::IsNull(value)) out = Located{std::move(text), value.line};
      return Error();
    });
  };
  auto list = [&walker](std::string_view name, std::vector<Located>& out) {
    return std::pair<std::string_view, Walker::FieldReader>(
        name, [&walker, name, &out](const Node& value) { return walker.List(value, name, out); });
  };
  Error error = walker.Fields(node, kWhere,
                              {text("cert", tls.cert),
                               text("cert_file", tls.certFile),
                               text("key", tls.key),
                               text("key_file", tls.keyFile),
                               text("client_ca", tls.clientCa),
                               text("client_ca_file", tls.clientCaFile),
                               located("client_auth_type", tls.clientAuth),
                               located("min_version", tls.minVersion),
                               located("max_version", tls.maxVersion),
                               list("client_allowed_sans", tls.clientAllowedSans),
                               list("cipher_suites", tls.cipherSuites),
                               list("curve_preferences", tls.curvePreferences),
                               {"prefer_server_cipher_suites", [&tls](const Node& value) {
                                  return Walker::Bool(value, "prefer_server_cipher_suites",
                                                      tls.preferServerCipherSuites);
                                }}});
  if (error) return error;
  // Any key at all turns TLS on, so that no TLS setting is silently unused.
  tls.present = node.kind == Node::Kind::kMapping && !node.children.empty();
  tls.line = node.line;
  return {};
}

Error ReadFile(const Walker& walker, const Node& root, Raw& raw) {
  return walker.Fields(
      root, "",
      {{"tls_server_config", [&](const Node& value) { return ReadTls(walker, value, raw.tls); }},
       {"basic_auth_users",
        [&](const Node& value) { return walker.Pairs(value, "basic_auth_users", raw.users); }},
       {"http_server_config",
        [&](const Node& value) {
          return walker.Fields(
              value, "http_server_config",
              {{"http2", [&](const Node& v) { return Walker::Bool(v, "http2", raw.http2); }},
               {"headers", [&](const Node& v) {
                  return walker.Pairs(v, "http_server_config.headers", raw.headers);
                }}});
        }},
       {"rate_limit", [](const Node& value) {
          return ErrorAt(value,
                         "rate_limit is not supported: quillon limits the metrics path with "
                         "--use_ratelimit, --rate_limit_interval and --rate_limit_size");
        }}});
}

// One of the inline and file forms, or neither.
Result<PemSource> OneOf(const RawTls& tls, std::string_view inline_name, const std::string& pem,
                        std::string_view file_name, const std::string& file) {
  if (!pem.empty() && !file.empty()) {
    return std::unexpected(
        ErrorAt(tls.line, fmt::format("tls_server_config: {} and {} are both set; give one",
                                      inline_name, file_name)));
  }
  return PemSource{.file = file, .inlinePem = pem};
}

Result<TlsServerConfig> CheckTls(const RawTls& raw) {
  TlsServerConfig tls;
  auto cert = OneOf(raw, "cert", raw.cert, "cert_file", raw.certFile);
  if (!cert) return std::unexpected(cert.error());
  auto key = OneOf(raw, "key", raw.key, "key_file", raw.keyFile);
  if (!key) return std::unexpected(key.error());
  auto ca = OneOf(raw, "client_ca", raw.clientCa, "client_ca_file", raw.clientCaFile);
  if (!ca) return std::unexpected(ca.error());
  if (cert->Empty())
    return std::unexpected(ErrorAt(raw.line, "tls_server_config: missing cert_file"));
  if (key->Empty())
    return std::unexpected(ErrorAt(raw.line, "tls_server_config: missing key_file"));
  tls.cert = std::move(*cert);
  tls.key = std::move(*key);

  int policy_line = raw.line;
  if (raw.clientAuth) {
    std::optional<ClientAuth> policy = ParseClientAuth(raw.clientAuth->text);
    if (!policy) {
      return std::unexpected(
          ErrorAt(raw.clientAuth->line,
                  fmt::format("unknown client_auth_type {}", Quote(raw.clientAuth->text))));
    }
    tls.clientAuth = *policy;
    policy_line = raw.clientAuth->line;
  }
  if (!ca->Empty() && !Verifies(tls.clientAuth)) {
    return std::unexpected(ErrorAt(
        policy_line, fmt::format("tls_server_config: a client CA is set but client_auth_type {} "
                                 "does not verify client certificates",
                                 ClientAuthName(tls.clientAuth))));
  }
  if (ca->Empty() && Verifies(tls.clientAuth)) {
    return std::unexpected(ErrorAt(
        policy_line, fmt::format("tls_server_config: client_auth_type {} needs client_ca_file",
                                 ClientAuthName(tls.clientAuth))));
  }
  tls.clientCa = std::move(*ca);
  // Names in a certificate nobody verified prove nothing, so the SAN check
  // is tied to the policy that verifies and requires a certificate.
  if (!raw.clientAllowedSans.empty() && tls.clientAuth != ClientAuth::kRequireAndVerifyClientCert) {
    return std::unexpected(
        ErrorAt(raw.clientAllowedSans.front().line,
                fmt::format("tls_server_config: client_allowed_sans needs client_auth_type "
                            "RequireAndVerifyClientCert, not {}",
                            ClientAuthName(tls.clientAuth))));
  }
  for (const Located& san : raw.clientAllowedSans) tls.clientAllowedSans.push_back(san.text);

  for (auto [from, to, name] : {std::tuple{&raw.minVersion, &tls.minVersion, "min_version"},
                                std::tuple{&raw.maxVersion, &tls.maxVersion, "max_version"}}) {
    if (!*from) continue;
    std::optional<TlsVersion> version = ParseTlsVersion((*from)->text);
    if (!version) {
      return std::unexpected(ErrorAt(
          (*from)->line,
          fmt::format("unknown {} {} (TLS10, TLS11, TLS12 or TLS13)", name, Quote((*from)->text))));
    }
    *to = *version;
  }
  if (tls.minVersion > tls.maxVersion) {
    // The defaults are in order, so one of the two was written.
    int line = raw.minVersion ? raw.minVersion->line : raw.maxVersion ? raw.maxVersion->line : 0;
    return std::unexpected(
        ErrorAt(line,
                fmt::format("tls_server_config: min_version {} is above max_version {}",
                            TlsVersionName(tls.minVersion), TlsVersionName(tls.maxVersion))));
  }

  for (const Located& suite : raw.cipherSuites) {
    std::optional<std::string_view> cipher = OpenSslCipher(suite.text);
    if (!cipher) {
      return std::unexpected(
          ErrorAt(suite.line, fmt::format("unknown cipher suite {}", Quote(suite.text))));
    }
    if (!cipher->empty()) tls.cipherSuites.emplace_back(*cipher);
  }
  if (!raw.cipherSuites.empty() && tls.cipherSuites.empty() &&
      tls.minVersion < TlsVersion::kTls13) {
    return std::unexpected(
        ErrorAt(raw.cipherSuites.front().line,
                "tls_server_config: cipher_suites names no suite for TLS 1.2 or below, which "
                "min_version allows (TLS 1.3 suites and those without forward secrecy, "
                "TLS_RSA_*, are never configured)"));
  }
  for (const Located& curve : raw.curvePreferences) {
    std::optional<std::string_view> group = OpenSslGroup(curve.text);
    if (!group) {
      return std::unexpected(
          ErrorAt(curve.line, fmt::format("unknown curve {}", Quote(curve.text))));
    }
    tls.curvePreferences.emplace_back(*group);
  }
  if (raw.preferServerCipherSuites) tls.preferServerCipherSuites = *raw.preferServerCipherSuites;
  return tls;
}

Error CheckUsers(const std::vector<std::pair<Located, std::string>>& users,
                 std::map<std::string, std::string>& out) {
  for (const auto& [user, hash] : users) {
    if (user.text.empty() || user.text.find(':') != std::string::npos) {
      return ErrorAt(user.line, fmt::format("basic_auth_users: user name {} is empty or "
                                            "holds a colon, which basic auth cannot send",
                                            Quote(user.text)));
    }
    // The hash itself stays out of the message.
    if (!IsBcryptHash(hash)) {
      return ErrorAt(user.line, fmt::format("basic_auth_users: the password hash of {} is "
                                            "not a bcrypt hash ($2a$, $2b$ or $2y$)",
                                            Quote(user.text)));
    }
    out.emplace(user.text, hash);
  }
  return {};
}

struct AllowedHeader {
  std::string_view name;
  std::vector<std::string_view> values;  // empty: any value
};

const std::vector<AllowedHeader>& AllowedHeaders() {
  static const auto* headers = new std::vector<AllowedHeader>{
      {"Content-Security-Policy", {}},         {"X-Frame-Options", {"deny", "sameorigin"}},
      {"X-Content-Type-Options", {"nosniff"}}, {"X-XSS-Protection", {}},
      {"Strict-Transport-Security", {}},
  };
  return *headers;
}

bool IsFieldValue(std::string_view value) {
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7f) return false;
  }
  return true;
}

Error CheckHeaders(const std::vector<std::pair<Located, std::string>>& headers,
                   std::map<std::string, std::string>& out) {
  for (const auto& [name, value] : headers) {
    const AllowedHeader* allowed = nullptr;
    for (const AllowedHeader& candidate : AllowedHeaders()) {
      if (candidate.name == name.text) allowed = &candidate;
    }
    if (allowed == nullptr) {
      return ErrorAt(name.line, fmt::format("http_server_config.headers: header {} cannot be set; "
                                            "allowed: Content-Security-Policy, X-Frame-Options, "
                                            "X-Content-Type-Options, X-XSS-Protection, "
                                            "Strict-Transport-Security",
                                            Quote(name.text)));
    }
    if (value.empty()) continue;
    if (!IsFieldValue(value)) {
      return ErrorAt(name.line, fmt::format("http_server_config.headers: the value of {} holds "
                                            "control characters",
                                            name.text));
    }
    if (!allowed->values.empty()) {
      std::string folded = base::ToLower(value);
      bool known = false;
      for (std::string_view candidate : allowed->values) known = known || folded == candidate;
      if (!known) {
        return ErrorAt(name.line,
                       fmt::format("http_server_config.headers: {} must be {}, not {}", name.text,
                                   fmt::join(allowed->values, " or "), Quote(value)));
      }
    }
    out.emplace(name.text, value);
  }
  return {};
}

}  // namespace

Result<WebConfig> Parse(std::string_view content) {
  Result<std::optional<yaml::Document>> document = yaml::ParseFirstDocument(content);
  if (!document) return std::unexpected(document.error());
  WebConfig config;
  const std::optional<yaml::Document>& parsed = *document;
  if (!parsed || parsed->root == yaml::kNoNode) return config;
  Walker walker(*parsed);
  Raw raw;
  if (Error error = ReadFile(walker, walker.At(parsed->root), raw)) {
    return std::unexpected(error);
  }
  if (raw.tls.present) {
    Result<TlsServerConfig> tls = CheckTls(raw.tls);
    if (!tls) return std::unexpected(tls.error());
    config.tls = std::move(*tls);
  }
  if (Error error = CheckUsers(raw.users, config.basicAuthUsers)) return std::unexpected(error);
  if (Error error = CheckHeaders(raw.headers, config.http.headers)) return std::unexpected(error);
  config.http.http2 = raw.http2;
  return config;
}

}  // namespace quillon::platform::webconfig
