// Reading the web configuration file: what each key becomes, and the one-line
// refusal of everything the format does not allow.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/webconfig/names.h"
#include "platform/webconfig/parse.h"

namespace quillon::platform::webconfig {
namespace {

constexpr const char* kHash = "$2y$10$mDwo.lAisC94iLAyP81MCesa29IzH37oigHC/42V2pdJlUprsJPze";

TEST(WebConfig, EmptyFilesTurnNothingOn) {
  for (const char* text : {"", "# only a comment\n", "~\n", "---\n", "tls_server_config:\n",
                           "tls_server_config: {}\nbasic_auth_users: {}\n"}) {
    SCOPED_TRACE(text);
    Result<WebConfig> config = Parse(text);
    ASSERT_TRUE(config) << config.error().Message();
    EXPECT_FALSE(config->tls);
    EXPECT_TRUE(config->basicAuthUsers.empty());
    EXPECT_TRUE(config->http.headers.empty());
  }
}

TEST(WebConfig, EveryKeyIsRead) {
  Result<WebConfig> config = Parse(fmt::format(R"(
tls_server_config:
  cert_file: /etc/q/server.crt
  "key_file": /etc/q/server.key
  client_auth_type: RequireAndVerifyClientCert
  client_ca_file: /etc/q/ca.crt
  client_allowed_sans: [scraper.example, 10.0.0.7]
  min_version: TLS13
  max_version: TLS13
  cipher_suites:
    - TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256
    - TLS_AES_128_GCM_SHA256
  curve_preferences: [X25519, CurveP256]
  prefer_server_cipher_suites: false
http_server_config:
  http2: false
  headers:
    X-Frame-Options: DENY
    Strict-Transport-Security: max-age=31536000
    X-XSS-Protection: ""
basic_auth_users:
  alice: {}
  'bob': &h {}
  carol: *h
)",
                                               kHash, kHash));
  ASSERT_TRUE(config) << config.error().Message();
  ASSERT_TRUE(config->tls);
  const TlsServerConfig& tls = *config->tls;
  EXPECT_EQ(tls.cert.file, "/etc/q/server.crt");
  EXPECT_EQ(tls.key.file, "/etc/q/server.key");
  EXPECT_EQ(tls.clientCa.file, "/etc/q/ca.crt");
  EXPECT_EQ(tls.clientAuth, ClientAuth::kRequireAndVerifyClientCert);
  EXPECT_EQ(tls.clientAllowedSans, (std::vector<std::string>{"scraper.example", "10.0.0.7"}));
  EXPECT_EQ(tls.minVersion, TlsVersion::kTls13);
  EXPECT_EQ(tls.maxVersion, TlsVersion::kTls13);
  // The TLS 1.3 suite is accepted but not configurable.
  EXPECT_EQ(tls.cipherSuites, std::vector<std::string>{"ECDHE-RSA-AES128-GCM-SHA256"});
  EXPECT_EQ(tls.curvePreferences, (std::vector<std::string>{"X25519", "P-256"}));
  EXPECT_FALSE(tls.preferServerCipherSuites);
  EXPECT_EQ(config->http.http2, false);
  // A blank header stays unset; the value is kept as written.
  EXPECT_EQ(config->http.headers,
            (std::map<std::string, std::string>{{"Strict-Transport-Security", "max-age=31536000"},
                                                {"X-Frame-Options", "DENY"}}));
  EXPECT_EQ(config->basicAuthUsers, (std::map<std::string, std::string>{
                                        {"alice", kHash}, {"bob", kHash}, {"carol", kHash}}));
}

TEST(WebConfig, DefaultsAndInlinePem) {
  Result<WebConfig> config = Parse(
      "tls_server_config:\n  cert: |\n    -----BEGIN CERTIFICATE-----\n    x\n"
      "    -----END CERTIFICATE-----\n  key: inline-key\n");
  ASSERT_TRUE(config) << config.error().Message();
  ASSERT_TRUE(config->tls);
  EXPECT_EQ(config->tls->cert.inlinePem,
            "-----BEGIN CERTIFICATE-----\nx\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(config->tls->key.inlinePem, "inline-key");
  EXPECT_EQ(config->tls->clientAuth, ClientAuth::kNoClientCert);
  EXPECT_EQ(config->tls->minVersion, TlsVersion::kTls12);
  EXPECT_EQ(config->tls->maxVersion, TlsVersion::kTls13);
  EXPECT_TRUE(config->tls->cipherSuites.empty());
  EXPECT_TRUE(config->tls->preferServerCipherSuites);
  EXPECT_FALSE(config->http.http2);
}

TEST(WebConfig, EachPolicyNeedsItsCa) {
  struct Case {
    const char* policy;
    bool ca;
    bool ok;
  };
  const Case cases[] = {
      {"NoClientCert", false, true},
      {"\"\"", false, true},
      {"RequestClientCert", false, true},
      {"RequireAnyClientCert", false, true},
      {"VerifyClientCertIfGiven", true, true},
      {"RequireAndVerifyClientCert", true, true},
      {"NoClientCert", true, false},
      {"RequestClientCert", true, false},
      {"RequireAnyClientCert", true, false},
      {"VerifyClientCertIfGiven", false, false},
      {"RequireAndVerifyClientCert", false, false},
  };
  for (const Case& c : cases) {
    std::string text =
        fmt::format("tls_server_config:\n  cert_file: c\n  key_file: k\n  client_auth_type: {}\n{}",
                    c.policy, c.ca ? "  client_ca_file: ca\n" : "");
    SCOPED_TRACE(text);
    EXPECT_EQ(Parse(text).has_value(), c.ok);
  }
}

TEST(WebConfig, RefusedFiles) {
  const std::string tls = "tls_server_config:\n  cert_file: c\n  key_file: k\n";
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unknown top key", "tls_server_cfg: {}\n", "line 1: unknown key \"tls_server_cfg\""},
      {"unknown tls key", tls + "  certfile: x\n",
       "line 4: unknown key \"certfile\" in tls_server_config"},
      {"unknown quoted key", "http_server_config:\n  \"http3\": true\n",
       "line 2: unknown key \"http3\" in http_server_config"},
      {"duplicate key", tls + "  cert_file: d\n",
       "line 4: key \"cert_file\" appears twice in tls_server_config"},
      {"not a mapping", "- a\n", "line 1: the file must be a mapping of keys"},
      {"syntax", "tls_server_config: [\n", "yaml: line 2:"},
      {"anchored unknown key", "base: &b {cert_file: c}\n", "line 1: unknown key \"base\""},
      {"merge key in tls", "tls_server_config:\n  <<: {cert_file: c}\n",
       "line 2: merge keys (<<) are not supported"},
      {"missing cert", "tls_server_config:\n  key_file: k\n",
       "line 2: tls_server_config: missing cert_file"},
      {"missing key", "tls_server_config:\n  cert_file: c\n",
       "line 2: tls_server_config: missing key_file"},
      {"settings without cert", "tls_server_config:\n  min_version: TLS13\n", "missing cert_file"},
      {"both cert forms", tls + "  cert: inline\n", "cert and cert_file are both set"},
      {"both ca forms",
       tls + "  client_auth_type: RequireAndVerifyClientCert\n  client_ca: x\n  "
             "client_ca_file: y\n",
       "client_ca and client_ca_file are both set"},
      {"unknown policy", tls + "  client_auth_type: Always\n",
       "line 4: unknown client_auth_type \"Always\""},
      {"unknown version", tls + "  min_version: TLS14\n",
       "line 4: unknown min_version \"TLS14\" (TLS10, TLS11, TLS12 or TLS13)"},
      {"version order", tls + "  min_version: TLS13\n  max_version: TLS12\n",
       "min_version TLS13 is above max_version TLS12"},
      {"unknown cipher", tls + "  cipher_suites: [TLS_RSA_WITH_RC4_128_SHA]\n",
       "line 4: unknown cipher suite \"TLS_RSA_WITH_RC4_128_SHA\""},
      {"only TLS 1.3 suites", tls + "  cipher_suites: [TLS_AES_128_GCM_SHA256]\n",
       "cipher_suites names no suite for TLS 1.2 or below"},
      // No forward secrecy: never enabled, so nothing is left for TLS 1.2.
      {"only RSA key exchange", tls + "  cipher_suites: [TLS_RSA_WITH_AES_128_CBC_SHA]\n",
       "cipher_suites names no suite for TLS 1.2 or below"},
      {"unknown curve", tls + "  curve_preferences: [CurveP224]\n",
       "line 4: unknown curve \"CurveP224\""},
      {"cipher list not a list", tls + "  cipher_suites: TLS_AES_128_GCM_SHA256\n",
       "line 4: cipher_suites must be a list"},
      {"bool", tls + "  prefer_server_cipher_suites: maybe\n",
       "line 4: prefer_server_cipher_suites must be true or false"},
      {"sans without verifying policy",
       tls + "  client_auth_type: RequireAnyClientCert\n  client_allowed_sans: [a]\n",
       "client_allowed_sans needs client_auth_type RequireAndVerifyClientCert, not "
       "RequireAnyClientCert"},
      {"md5 hash", "basic_auth_users:\n  alice: $1$salt$hash\n",
       "line 2: basic_auth_users: the password hash of \"alice\" is not a bcrypt hash"},
      {"plain password", "basic_auth_users:\n  alice: secret\n", "is not a bcrypt hash"},
      {"bcrypt cost too high",
       "basic_auth_users:\n  alice: $2y$32$mDwo.lAisC94iLAyP81MCesa29IzH37oigHC/42V2pdJlUprsJPze\n",
       "is not a bcrypt hash"},
      {"user with colon", fmt::format("basic_auth_users:\n  'a:b': {}\n", kHash),
       "user name \"a:b\" is empty or holds a colon"},
      {"users not a mapping", "basic_auth_users: [alice]\n",
       "line 1: basic_auth_users must be a mapping"},
      {"header not allowed", "http_server_config:\n  headers:\n    Server: quillon\n",
       "line 3: http_server_config.headers: header \"Server\" cannot be set"},
      {"header value", "http_server_config:\n  headers:\n    X-Frame-Options: allow\n",
       "X-Frame-Options must be deny or sameorigin, not \"allow\""},
      {"header control character",
       "http_server_config:\n  headers:\n    Content-Security-Policy: \"a\\r\\nSet-Cookie: x\"\n",
       "the value of Content-Security-Policy holds control characters"},
      {"http2 not a bool", "http_server_config:\n  http2: sometimes\n",
       "line 2: http2 must be true or false"},
      {"rate limit", "rate_limit:\n  interval: 1s\n  burst: 20\n",
       "line 2: rate_limit is not supported: quillon limits the metrics path with "
       "--use_ratelimit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<WebConfig> config = Parse(c.text);
    ASSERT_FALSE(config);
    std::string message(config.error().Message());
    EXPECT_NE(message.find(c.error), std::string::npos) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
}

TEST(WebConfig, RefusalsNeverQuoteAHash) {
  // A hash that is almost bcrypt is still a secret.
  std::string hash(kHash);
  hash.back() = '!';
  Result<WebConfig> config = Parse("basic_auth_users:\n  alice: '" + hash + "'\n");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().Message().find(hash.substr(7, 20)), std::string::npos);
}

TEST(WebConfigNames, BcryptShapes) {
  struct Case {
    std::string hash;
    bool ok;
  };
  const std::string tail = std::string(kHash).substr(7);
  const Case cases[] = {
      {"$2a$10$" + tail, true},
      {"$2b$04$" + tail, true},
      {"$2y$31$" + tail, true},
      {"$2x$10$" + tail, false},
      {"$2y$03$" + tail, false},
      {"$2y$1a$" + tail, false},
      {"$2y$10$" + tail.substr(1), false},
      {"$2y$10$" + tail + "a", false},
      {"$2y$10$" + tail.substr(1) + "*", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hash);
    EXPECT_EQ(IsBcryptHash(c.hash), c.ok);
  }
  EXPECT_EQ(BcryptCost("$2b$12$" + tail), 12);
}

}  // namespace
}  // namespace quillon::platform::webconfig
