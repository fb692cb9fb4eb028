// Two surfaces of the TLS module. With a first byte of 0, the rest, cut at
// NUL bytes, is the certificate, key and client-CA PEM texts and the allowed
// client SANs (one a line): a context is built or refused with one line.
// Otherwise the rest is the subject alternative names of a client
// certificate (one a line: "DNS:", "email:", "URI:", or "IP:" and the
// address bytes in hex), a NUL, and the allowed SANs: a client with that
// certificate, issued by the client CA, handshakes in memory with a server
// requiring a verified certificate, and must get in exactly when one of its
// names is allowed.
#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz.h"
#include "platform/base/ascii.h"
#include "platform/tls/context.h"

namespace {

namespace tls = quillon::platform::tls;
namespace webconfig = quillon::platform::webconfig;

std::vector<std::string_view> Split(std::string_view text, char at) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t cut = text.find(at);
    parts.push_back(text.substr(0, cut));
    if (cut == std::string_view::npos) return parts;
    text.remove_prefix(cut + 1);
  }
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  if (text.empty()) return lines;
  for (std::string_view line : Split(text, '\n')) lines.emplace_back(line);
  return lines;
}

EVP_PKEY* NewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  FUZZ_CHECK(key != nullptr);
  return key;
}

X509* NewCert(EVP_PKEY* key, const char* name, X509* issuer, EVP_PKEY* issuerKey,
              GENERAL_NAMES* sans) {
  X509* cert = X509_new();
  FUZZ_CHECK(cert != nullptr);
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : subject);
  if (issuer == nullptr) {
    BASIC_CONSTRAINTS* constraints = BASIC_CONSTRAINTS_new();
    constraints->ca = 1;
    X509_add1_ext_i2d(cert, NID_basic_constraints, constraints, 1, X509V3_ADD_DEFAULT);
    BASIC_CONSTRAINTS_free(constraints);
  }
  if (sans != nullptr) X509_add1_ext_i2d(cert, NID_subject_alt_name, sans, 0, X509V3_ADD_DEFAULT);
  FUZZ_CHECK(X509_sign(cert, issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0);
  return cert;
}

std::string Pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(size));
  BIO_free(bio);
  return out;
}

std::string Pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(size));
  BIO_free(bio);
  return out;
}

// One CA, the server's certificate and the client's key, made once.
struct Pki {
  EVP_PKEY* caKey = NewKey();
  X509* ca = NewCert(caKey, "fuzz CA", nullptr, nullptr, nullptr);
  EVP_PKEY* serverKey = NewKey();
  X509* server = NewCert(serverKey, "server", ca, caKey, nullptr);
  EVP_PKEY* clientKey = NewKey();
  tls::Material material{.certPem = Pem(server), .keyPem = Pem(serverKey), .clientCaPem = Pem(ca)};
};

const Pki& ThePki() {
  static const Pki pki;
  return pki;
}

void CheckPem(std::string_view input) {
  std::vector<std::string_view> parts = Split(input, '\0');
  parts.resize(std::max<size_t>(parts.size(), 4));
  tls::Material material{.certPem = std::string(parts[0]),
                         .keyPem = std::string(parts[1]),
                         .clientCaPem = std::string(parts[2])};
  webconfig::TlsServerConfig config;
  config.cert.inlinePem = material.certPem;
  config.key.inlinePem = material.keyPem;
  if (!material.clientCaPem.empty()) {
    config.clientCa.inlinePem = material.clientCaPem;
    config.clientAuth = webconfig::ClientAuth::kRequireAndVerifyClientCert;
    config.clientAllowedSans = Lines(parts[3]);
  }
  quillon::Result<tls::ContextPtr> ctx = tls::NewServerContext(config, material);
  if (!ctx) {
    std::string_view message = ctx.error().Message();
    FUZZ_CHECK(message.starts_with("tls_server_config: "));
    FUZZ_CHECK(message.find('\n') == std::string_view::npos);
  }
  FUZZ_CHECK(ERR_peek_error() == 0);
}

struct Name {
  int type;
  std::string value;
};

// The reference reading of an allowed entry: the same bytes for the text
// forms, the same address for IP.
bool Allowed(const Name& name, const std::string& allowed) {
  if (name.type != GEN_IPADD) return name.value == allowed;
  std::array<unsigned char, 16> address{};
  int family = name.value.size() == 4 ? AF_INET : name.value.size() == 16 ? AF_INET6 : 0;
  return family != 0 && inet_pton(family, allowed.c_str(), address.data()) == 1 &&
         std::memcmp(address.data(), name.value.data(), name.value.size()) == 0;
}

// Pairs of hex digits up to the first that is not one.
std::string FromHex(std::string_view text) {
  std::string bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int high = quillon::platform::base::HexValue(text[i]);
    int low = quillon::platform::base::HexValue(text[i + 1]);
    if (high < 0 || low < 0) break;
    bytes.push_back(static_cast<char>(high << 4 | low));
  }
  return bytes;
}

std::vector<Name> ParseNames(std::string_view text) {
  std::vector<Name> names;
  for (const std::string& line : Lines(text)) {
    static constexpr std::pair<std::string_view, int> kKinds[] = {
        {"DNS:", GEN_DNS}, {"IP:", GEN_IPADD}, {"email:", GEN_EMAIL}, {"URI:", GEN_URI}};
    for (const auto& [prefix, type] : kKinds) {
      if (!line.starts_with(prefix)) continue;
      std::string value = line.substr(prefix.size());
      if (type == GEN_IPADD) value = FromHex(value);
      names.push_back({type, std::move(value)});
    }
  }
  return names;
}

GENERAL_NAMES* ToGeneralNames(const std::vector<Name>& names) {
  GENERAL_NAMES* out = sk_GENERAL_NAME_new_null();
  for (const Name& name : names) {
    GENERAL_NAME* entry = GENERAL_NAME_new();
    ASN1_STRING* value =
        ASN1_STRING_type_new(name.type == GEN_IPADD ? V_ASN1_OCTET_STRING : V_ASN1_IA5STRING);
    ASN1_STRING_set(value, name.value.data(), static_cast<int>(name.value.size()));
    GENERAL_NAME_set0_value(entry, name.type, value);
    sk_GENERAL_NAME_push(out, entry);
  }
  return out;
}

// Runs both ends of a handshake over a BIO pair until the server is done;
// whether it accepted the client.
bool Handshake(SSL_CTX* serverCtx, X509* clientCert, EVP_PKEY* clientKey) {
  SSL_CTX* clientCtx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_use_certificate(clientCtx, clientCert);
  SSL_CTX_use_PrivateKey(clientCtx, clientKey);
  SSL* server = SSL_new(serverCtx);
  SSL* client = SSL_new(clientCtx);
  BIO* serverBio = nullptr;
  BIO* clientBio = nullptr;
  BIO_new_bio_pair(&serverBio, 0, &clientBio, 0);
  SSL_set_bio(server, serverBio, serverBio);
  SSL_set_bio(client, clientBio, clientBio);
  SSL_set_accept_state(server);
  SSL_set_connect_state(client);
  int serverDone = 0;
  for (int round = 0; round < 20 && serverDone == 0; ++round) {
    SSL_do_handshake(client);
    int r = SSL_do_handshake(server);
    if (r == 1) {
      serverDone = 1;
    } else if (SSL_get_error(server, r) != SSL_ERROR_WANT_READ) {
      serverDone = -1;
    }
  }
  FUZZ_CHECK(serverDone != 0);
  SSL_free(server);
  SSL_free(client);
  SSL_CTX_free(clientCtx);
  ERR_clear_error();
  return serverDone == 1;
}

void CheckSans(std::string_view input) {
  const Pki& pki = ThePki();
  size_t cut = input.find('\0');
  std::vector<Name> names = ParseNames(input.substr(0, cut));
  std::vector<std::string> allowed =
      cut == std::string_view::npos ? std::vector<std::string>{} : Lines(input.substr(cut + 1));
  // A C string's worth: the settings file cannot spell a NUL.
  for (std::string& entry : allowed) entry = entry.substr(0, entry.find('\0'));

  webconfig::TlsServerConfig config;
  config.cert.inlinePem = pki.material.certPem;
  config.key.inlinePem = pki.material.keyPem;
  config.clientCa.inlinePem = pki.material.clientCaPem;
  config.clientAuth = webconfig::ClientAuth::kRequireAndVerifyClientCert;
  config.clientAllowedSans = allowed;
  quillon::Result<tls::ContextPtr> ctx = tls::NewServerContext(config, pki.material);
  FUZZ_CHECK(ctx.has_value());

  GENERAL_NAMES* sans = names.empty() ? nullptr : ToGeneralNames(names);
  X509* client = NewCert(pki.clientKey, "client", pki.ca, pki.caKey, sans);
  if (sans != nullptr) GENERAL_NAMES_free(sans);
  bool accepted = Handshake(ctx->get(), client, pki.clientKey);
  X509_free(client);

  bool matches = allowed.empty();
  for (const Name& name : names) {
    for (const std::string& entry : allowed) matches = matches || Allowed(name, entry);
  }
  // Never a client whose names are not allowed.
  if (accepted) FUZZ_CHECK(matches);
  // And every client whose names are, unless OpenSSL refuses the certificate
  // itself: only well-formed names are sure to pass its checks.
  bool plain = true;
  for (const Name& name : names) {
    if (name.type == GEN_IPADD) {
      plain = plain && (name.value.size() == 4 || name.value.size() == 16);
    } else {
      for (char c : name.value) plain = plain && c > 0x20 && c < 0x7f;
      plain = plain && !name.value.empty();
    }
  }
  if (plain && matches) FUZZ_CHECK(accepted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest = FuzzText(data + 1, size - 1);
  if (data[0] == 0) {
    CheckPem(rest);
  } else {
    CheckSans(rest);
  }
  return 0;
}
