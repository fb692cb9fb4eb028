// Server contexts from the web configuration, tried with real handshakes
// against OpenSSL clients over an in-memory pair.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/tls/context.h"
#include "platform/tls/validity.h"
#include "platform/webconfig/config.h"
#include "platform/webconfig/parse.h"
#include "tls_testing.h"

namespace quillon::platform::tls {
namespace {

using testing_tls::ClientContext;
using testing_tls::Handshake;
using testing_tls::Identity;
using testing_tls::Issue;
using webconfig::ClientAuth;

// One set of certificates for the whole file: the server's CA and
// certificate, the clients' CA with a client of an allowed name, and a
// stranger CA whose client has an allowed name.
class Tls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    serverCa_ = new Identity(Issue("server CA", nullptr));
    server_ = new Identity(Issue("server", serverCa_, "DNS:localhost,IP:127.0.0.1"));
    clientCa_ = new Identity(Issue("client CA", nullptr));
    scraper_ = new Identity(Issue("scraper", clientCa_, "DNS:scraper.example"));
    strangerCa_ = new Identity(Issue("stranger CA", nullptr));
    stranger_ = new Identity(Issue("stranger", strangerCa_, "DNS:scraper.example"));
  }

  static webconfig::TlsServerConfig Config(ClientAuth policy, std::vector<std::string> sans = {}) {
    webconfig::TlsServerConfig config;
    config.clientAuth = policy;
    config.clientAllowedSans = std::move(sans);
    return config;
  }

  static Material MaterialFor(ClientAuth policy) {
    return Material{.certPem = server_->certPem,
                    .keyPem = server_->keyPem,
                    .clientCaPem = webconfig::Verifies(policy) ? clientCa_->certPem : ""};
  }

  static ContextPtr Server(const webconfig::TlsServerConfig& config) {
    Result<ContextPtr> ctx = NewServerContext(config, MaterialFor(config.clientAuth));
    EXPECT_TRUE(ctx) << ctx.error().Message();
    return ctx ? *ctx : nullptr;
  }

  static inline Identity* serverCa_;
  static inline Identity* server_;
  static inline Identity* clientCa_;
  static inline Identity* scraper_;
  static inline Identity* strangerCa_;
  static inline Identity* stranger_;
};

TEST_F(Tls, PlainServerHandshakesAtTls13) {
  ContextPtr ctx = Server(Config(ClientAuth::kNoClientCert));
  auto client = ClientContext(*serverCa_);
  testing_tls::Outcome outcome = Handshake(ctx.get(), client.get());
  EXPECT_TRUE(outcome.serverDone) << outcome.serverError;
  EXPECT_TRUE(outcome.clientDone);
  EXPECT_EQ(outcome.version, TLS1_3_VERSION);
  EXPECT_EQ(outcome.servedCertPem, server_->certPem);
}

TEST_F(Tls, EachClientPolicy) {
  enum Client { kNone, kStranger, kRight };
  struct Case {
    ClientAuth policy;
    Client client;
    bool accepted;
    bool certificateSeen;
  };
  const Case cases[] = {
      {ClientAuth::kNoClientCert, kNone, true, false},
      {ClientAuth::kNoClientCert, kStranger, true, false},
      {ClientAuth::kNoClientCert, kRight, true, false},
      {ClientAuth::kRequestClientCert, kNone, true, false},
      {ClientAuth::kRequestClientCert, kStranger, true, true},
      {ClientAuth::kRequestClientCert, kRight, true, true},
      {ClientAuth::kRequireAnyClientCert, kNone, false, false},
      {ClientAuth::kRequireAnyClientCert, kStranger, true, true},
      {ClientAuth::kRequireAnyClientCert, kRight, true, true},
      {ClientAuth::kVerifyClientCertIfGiven, kNone, true, false},
      {ClientAuth::kVerifyClientCertIfGiven, kStranger, false, false},
      {ClientAuth::kVerifyClientCertIfGiven, kRight, true, true},
      {ClientAuth::kRequireAndVerifyClientCert, kNone, false, false},
      {ClientAuth::kRequireAndVerifyClientCert, kStranger, false, false},
      {ClientAuth::kRequireAndVerifyClientCert, kRight, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "policy " << static_cast<int>(c.policy) << ", client " << c.client);
    ContextPtr ctx = Server(Config(c.policy));
    const Identity* identity = c.client == kNone       ? nullptr
                               : c.client == kStranger ? stranger_
                                                       : scraper_;
    auto client = ClientContext(*serverCa_, identity);
    testing_tls::Outcome outcome = Handshake(ctx.get(), client.get());
    EXPECT_EQ(outcome.serverDone, c.accepted) << outcome.serverError;
    if (c.accepted) {
      EXPECT_EQ(outcome.serverSawCertificate, c.certificateSeen);
    }
  }
}

// Each kind of name must equal an allowed one whole and in the same case: a
// name the allowed one merely starts or ends, or one that starts it, is a
// different name. Addresses are compared as addresses, however spelled.
TEST_F(Tls, AllowedSans) {
  ContextPtr ctx = Server(Config(ClientAuth::kRequireAndVerifyClientCert,
                                 {"scraper.example", "10.0.0.7", "fd00::a",
                                  "spiffe://cluster/prometheus", "ops@example.org"}));
  struct Case {
    const char* name;
    std::string sans;  // empty: the client has no certificate
    bool accepted;
    bool fromStranger = false;
  };
  const Case cases[] = {
      {"DNS name", "DNS:scraper.example", true},
      {"DNS name with a suffix", "DNS:scraper.example.evil", false},
      {"DNS name with a prefix", "DNS:evil-scraper.example", false},
      {"DNS subdomain", "DNS:a.scraper.example", false},
      {"DNS name cut short", "DNS:scraper.exampl", false},
      {"DNS name in another case", "DNS:Scraper.Example", false},
      {"IP address", "IP:10.0.0.7", true},
      {"IP address with a digit more", "IP:10.0.0.70", false},
      {"IP address with a digit before", "IP:110.0.0.7", false},
      {"IP address cut short", "IP:10.0.0.0", false},
      {"IPv4-mapped IPv6 address", "IP:::ffff:10.0.0.7", false},
      {"IPv6 address spelled otherwise", "IP:FD00:0:0:0:0:0:0:A", true},
      {"IPv6 address next to it", "IP:fd00::a:0", false},
      {"URI", "URI:spiffe://cluster/prometheus", true},
      {"URI with a suffix", "URI:spiffe://cluster/prometheus/evil", false},
      {"URI with a prefix", "URI:x-spiffe://cluster/prometheus", false},
      {"URI cut short", "URI:spiffe://cluster/prom", false},
      {"URI in another case", "URI:SPIFFE://cluster/Prometheus", false},
      {"e-mail", "email:ops@example.org", true},
      {"e-mail with a suffix", "email:ops@example.org.evil", false},
      {"e-mail with a prefix", "email:devops@example.org", false},
      {"e-mail cut short", "email:ops@example.or", false},
      {"e-mail in another case", "email:OPS@example.org", false},
      {"one allowed name among others", "DNS:other.example,DNS:scraper.example", true},
      {"name not in the list", "DNS:other.example", false},
      {"allowed name from another CA", "DNS:scraper.example", false, true},
      {"no certificate", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Identity> identity;
    if (!c.sans.empty()) {
      identity = std::make_unique<Identity>(
          Issue("client", c.fromStranger ? strangerCa_ : clientCa_, c.sans));
    }
    auto client = ClientContext(*serverCa_, identity.get());
    testing_tls::Outcome outcome = Handshake(ctx.get(), client.get());
    EXPECT_EQ(outcome.serverDone, c.accepted) << outcome.serverError;
  }
}

// min_version on its own: a TLS 1.3 minimum refuses a client that stops at
// TLS 1.2, which the default minimum serves.
TEST_F(Tls, MinVersionAlone) {
  auto client = ClientContext(*serverCa_, nullptr, TLS1_2_VERSION);
  webconfig::TlsServerConfig strict = Config(ClientAuth::kNoClientCert);
  strict.minVersion = webconfig::TlsVersion::kTls13;
  ContextPtr tls13 = Server(strict);
  testing_tls::Outcome refused = Handshake(tls13.get(), client.get());
  EXPECT_FALSE(refused.serverDone);
  EXPECT_EQ(refused.serverError, "unsupported protocol");

  ContextPtr standard = Server(Config(ClientAuth::kNoClientCert));
  testing_tls::Outcome accepted = Handshake(standard.get(), client.get());
  EXPECT_TRUE(accepted.serverDone) << accepted.serverError;
  EXPECT_EQ(accepted.version, TLS1_2_VERSION);
}

TEST_F(Tls, OldVersionsRefusedUnlessAsked) {
  auto client = ClientContext(*serverCa_, nullptr, TLS1_1_VERSION);
  ContextPtr strict = Server(Config(ClientAuth::kNoClientCert));
  testing_tls::Outcome refused = Handshake(strict.get(), client.get());
  EXPECT_FALSE(refused.serverDone);
  EXPECT_EQ(refused.serverError, "unsupported protocol");

  webconfig::TlsServerConfig lenient = Config(ClientAuth::kNoClientCert);
  lenient.minVersion = webconfig::TlsVersion::kTls11;
  ContextPtr old = Server(lenient);
  testing_tls::Outcome accepted = Handshake(old.get(), client.get());
  EXPECT_TRUE(accepted.serverDone) << accepted.serverError;
  EXPECT_EQ(accepted.version, TLS1_1_VERSION);
}

TEST_F(Tls, CipherAndCurveChoicesApply) {
  Result<webconfig::WebConfig> file = webconfig::Parse(
      "tls_server_config:\n  cert_file: c\n  key_file: k\n  max_version: TLS12\n"
      "  cipher_suites: [TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256]\n"
      "  curve_preferences: [CurveP384]\n");
  ASSERT_TRUE(file) << file.error().Message();
  ContextPtr ctx = Server(*file->tls);
  auto client = ClientContext(*serverCa_);
  // The client offers only a suite the server did not list: refused.
  SSL_CTX_set_cipher_list(client.get(), "ECDHE-ECDSA-AES128-GCM-SHA256");
  EXPECT_FALSE(Handshake(ctx.get(), client.get()).serverDone);
  SSL_CTX_set_cipher_list(client.get(), "ECDHE-ECDSA-CHACHA20-POLY1305");
  EXPECT_TRUE(Handshake(ctx.get(), client.get()).serverDone);
  // A client without P-384 has no group in common.
  SSL_CTX_set1_groups_list(client.get(), "X25519:P-256");
  EXPECT_FALSE(Handshake(ctx.get(), client.get()).serverDone);
}

TEST_F(Tls, BadMaterialRefused) {
  Identity other_key = Issue("unrelated", serverCa_);
  std::string encrypted;
  {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PKCS8PrivateKey(bio, server_->key.get(), EVP_aes_128_cbc(), nullptr, 0, nullptr,
                                  const_cast<char*>("pass"));
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    encrypted.assign(data, static_cast<size_t>(size));
    BIO_free(bio);
  }
  struct Case {
    const char* name;
    Material material;
    ClientAuth policy;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"mismatched pair",
       {server_->certPem, other_key.keyPem, ""},
       ClientAuth::kNoClientCert,
       "tls_server_config: cert and key do not match"},
      {"no certificate",
       {"not a certificate", server_->keyPem, ""},
       ClientAuth::kNoClientCert,
       "tls_server_config: cert holds no valid PEM certificate"},
      {"half a certificate",
       {server_->certPem.substr(0, 200), server_->keyPem, ""},
       ClientAuth::kNoClientCert,
       "tls_server_config: cert holds no valid PEM certificate"},
      {"no key",
       {server_->certPem, "", ""},
       ClientAuth::kNoClientCert,
       "tls_server_config: key holds no valid unencrypted PEM private key"},
      {"encrypted key",
       {server_->certPem, encrypted, ""},
       ClientAuth::kNoClientCert,
       "tls_server_config: key holds no valid unencrypted PEM private key"},
      {"bad client CA",
       {server_->certPem, server_->keyPem, "junk"},
       ClientAuth::kRequireAndVerifyClientCert,
       "tls_server_config: client CA holds no valid PEM certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ContextPtr> ctx = NewServerContext(Config(c.policy), c.material);
    ASSERT_FALSE(ctx);
    EXPECT_EQ(std::string(ctx.error().Message()).rfind(c.error, 0), 0u) << ctx.error().Message();
    // Never the key itself.
    EXPECT_EQ(ctx.error().Message().find("PRIVATE KEY"), std::string::npos);
  }
}

// A stranger's chain is bounded in size before it is parsed, and a verified
// chain in depth.
TEST_F(Tls, ClientChainsAreBounded) {
  // client CA <- i1 <- i2 <- i3 <- i4; leaves under i3 and i4.
  std::vector<Identity> intermediates;
  intermediates.push_back(testing_tls::IssueIntermediate("i1", *clientCa_));
  for (int i = 2; i <= 4; ++i) {
    intermediates.push_back(
        testing_tls::IssueIntermediate("i" + std::to_string(i), intermediates.back()));
  }
  Identity underThree = Issue("under three", &intermediates[2], "DNS:scraper.example");
  Identity underFour = Issue("under four", &intermediates[3], "DNS:scraper.example");
  // Unrelated certificates that make a chain long: about 0.3 KiB each.
  constexpr size_t kLong = 64;
  std::vector<Identity> padding;
  for (size_t i = 0; i < kLong; ++i) padding.push_back(Issue("pad" + std::to_string(i), nullptr));

  struct Case {
    const char* name;
    ClientAuth policy;
    const Identity* leaf;
    size_t chainIntermediates;  // of `intermediates`, nearest the leaf first
    size_t paddingCerts;
    bool accepted;
  };
  const Case cases[] = {
      {"three intermediates", ClientAuth::kRequireAndVerifyClientCert, &underThree, 3, 0, true},
      {"four intermediates", ClientAuth::kRequireAndVerifyClientCert, &underFour, 4, 0, false},
      {"a few KiB of chain", ClientAuth::kRequireAnyClientCert, scraper_, 0, 8, true},
      {"over 16 KiB of chain", ClientAuth::kRequireAnyClientCert, scraper_, 0, kLong, false},
      {"over 16 KiB, verified", ClientAuth::kRequireAndVerifyClientCert, &underThree, 3, kLong,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContextPtr ctx = Server(Config(c.policy));
    auto client = ClientContext(*serverCa_, c.leaf);
    size_t bytes = static_cast<size_t>(i2d_X509(c.leaf->cert.get(), nullptr));
    for (size_t i = 0; i < c.chainIntermediates; ++i) {
      const Identity& ca = intermediates[c.chainIntermediates - 1 - i];
      ASSERT_EQ(SSL_CTX_add1_chain_cert(client.get(), ca.cert.get()), 1);
      bytes += static_cast<size_t>(i2d_X509(ca.cert.get(), nullptr));
    }
    for (size_t i = 0; i < c.paddingCerts; ++i) {
      ASSERT_EQ(SSL_CTX_add1_chain_cert(client.get(), padding[i].cert.get()), 1);
      bytes += static_cast<size_t>(i2d_X509(padding[i].cert.get(), nullptr));
    }
    // The cases sit on the intended side of the size bound.
    EXPECT_EQ(bytes > 16 * 1024, c.paddingCerts == kLong) << bytes;
    testing_tls::Outcome outcome = Handshake(ctx.get(), client.get());
    EXPECT_EQ(outcome.serverDone, c.accepted) << outcome.serverError;
    if (c.paddingCerts == kLong) {
      EXPECT_EQ(outcome.serverError, "excessive message size");
    }
  }
}

TEST_F(Tls, ReadMaterialNamesTheFile) {
  webconfig::TlsServerConfig config;
  config.cert.inlinePem = server_->certPem;
  config.key.file = "/nonexistent/server.key";
  Result<Material> material = ReadMaterial(config);
  ASSERT_FALSE(material);
  EXPECT_EQ(material.error().Message(),
            "tls_server_config: key_file: open /nonexistent/server.key: no such file or directory");
}

TEST_F(Tls, AConnectionKeepsItsContextAfterTheVersionIsDropped) {
  ContextPtr ctx = Server(Config(ClientAuth::kRequireAndVerifyClientCert, {"scraper.example"}));
  SSL* ssl = SSL_new(ctx.get());
  ctx.reset();  // a reload drops the old version's reference
  auto client = ClientContext(*serverCa_, scraper_);
  // The client policy and its names live as long as the connection's context.
  testing_tls::Outcome outcome = Handshake(ssl, client.get());
  EXPECT_TRUE(outcome.serverDone) << outcome.serverError;
}

TEST(Validity, ProblemsAtTheEdges) {
  using std::chrono::hours;
  using std::chrono::seconds;
  // 2027-01-10 00:00:00 UTC.
  const SystemSeconds after = SystemSeconds(seconds(1799539200));
  const Validity validity{"CN = x", after - hours(24 * 365), after};
  struct Case {
    const char* name;
    SystemSeconds now;
    std::string want;
  };
  const Case cases[] = {
      {"long before expiry", after - hours(24 * 30), ""},
      {"exactly a week left", after - kExpiryWarning, ""},
      {"a second under a week", after - kExpiryWarning + seconds(1),
       "expires on 2027-01-10 00:00:00 UTC (in 6 days)"},
      {"under a day", after - hours(2), "expires on 2027-01-10 00:00:00 UTC (in 0 days)"},
      {"at notAfter", after, "expired on 2027-01-10 00:00:00 UTC"},
      {"before notBefore", after - hours(24 * 366),
       "not valid before 2026-01-10 00:00:00 UTC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidityProblem(validity, c.now), c.want);
  }
}

TEST_F(Tls, ReadValidityGivesEveryCertificateOfTheText) {
  Identity ca = Issue("ca", nullptr, "", -7200, 48 * 3600);
  Identity leaf = Issue("leaf", &ca, "", -3600, 3600);
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  Result<std::vector<Validity>> dates = ReadValidity(leaf.certPem + ca.certPem);
  ASSERT_TRUE(dates) << dates.error().Message();
  ASSERT_EQ(dates->size(), 2u);
  EXPECT_EQ((*dates)[0].subject, "CN = leaf");
  EXPECT_EQ((*dates)[1].subject, "CN = ca");
  EXPECT_LE(std::chrono::abs((*dates)[0].notAfter - (now + std::chrono::hours(1))),
            std::chrono::seconds(5));
  EXPECT_LE(std::chrono::abs((*dates)[1].notBefore - (now - std::chrono::hours(2))),
            std::chrono::seconds(5));
  EXPECT_FALSE(ReadValidity("not a certificate"));
}

}  // namespace
}  // namespace quillon::platform::tls
