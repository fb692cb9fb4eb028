#include "platform/tls/context.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstring>
#include <vector>

#include "platform/base/file.h"

namespace quillon::platform::tls {
namespace {

using webconfig::ClientAuth;
using webconfig::PemSource;
using webconfig::TlsServerConfig;

// Go's default TLS 1.2 suites, which the format's users expect when the file
// names none: forward-secret key exchange only.
constexpr const char* kDefaultCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA";
constexpr const char* kDefaultGroups = "X25519:P-256:P-384:P-521";
constexpr std::string_view kSessionContext = "quillon";

// A scraper's client chain is a leaf and an intermediate or two, 1-2 KiB
// each even with RSA-4096 keys. 16 KiB leaves room for four times that and
// refuses a larger Certificate message as soon as its header announces the
// length, before its bytes are buffered or parsed (OpenSSL's default,
// 100 KiB, lets each stalled handshake hold about as much).
constexpr long kMaxClientChainBytes = long{16} * 1024;
// Leaf, up to three intermediates, the CA: private PKIs rarely go deeper, and
// every level costs a signature check per handshake.
constexpr int kMaxClientChainDepth = 3;

// What the verify callback needs, owned by the context through its extra
// data, so it lives exactly as long as the context does.
struct ClientPolicy {
  bool verify = false;
  std::vector<std::string> allowedSans;
};

void FreePolicy(void*, void* data, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<ClientPolicy*>(data);
}

int PolicyIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &FreePolicy);
  return index;
}

// OpenSSL's reason for the last failure, and the queue emptied so the next
// operation on this thread starts clean.
Error OpenSslError(std::string_view what) {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  if (reason == nullptr) return Error(fmt::format("tls_server_config: {}", what));
  return Error(fmt::format("tls_server_config: {}: {}", what, reason));
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

BioPtr MemoryBio(const std::string& pem) {
  return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

// Every certificate of a PEM text, in order.
Result<std::vector<X509Ptr>> ReadCertificates(const std::string& pem, std::string_view what) {
  BioPtr bio = MemoryBio(pem);
  std::vector<X509Ptr> certs;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    certs.emplace_back(cert);
  }
  // The loop ends on "no start line" at the end of the text; only that is
  // normal once a certificate was read.
  unsigned long code = ERR_peek_last_error();
  if (certs.empty() || (code != 0 && ERR_GET_REASON(code) != PEM_R_NO_START_LINE)) {
    return std::unexpected(OpenSslError(fmt::format("{} holds no valid PEM certificate", what)));
  }
  ERR_clear_error();
  return certs;
}

// Never prompts for a pass phrase: an encrypted key is refused instead.
int NoPassphrase(char*, int, int, void*) { return -1; }

bool MatchesSan(const GENERAL_NAME* name, const std::string& allowed) {
  switch (name->type) {
    case GEN_DNS:
    case GEN_EMAIL:
    case GEN_URI: {
      const ASN1_IA5STRING* text = name->d.ia5;
      return static_cast<size_t>(text->length) == allowed.size() &&
             std::memcmp(text->data, allowed.data(), allowed.size()) == 0;
    }
    case GEN_IPADD: {
      // Compared as addresses, so "::1" matches however the list spells it.
      std::array<unsigned char, 16> address{};
      const ASN1_OCTET_STRING* ip = name->d.iPAddress;
      int family = ip->length == 4 ? AF_INET : ip->length == 16 ? AF_INET6 : 0;
      return family != 0 && inet_pton(family, allowed.c_str(), address.data()) == 1 &&
             std::memcmp(address.data(), ip->data, ip->length) == 0;
    }
    default:
      return false;
  }
}

bool HasAllowedSan(X509* cert, const std::vector<std::string>& allowed) {
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return false;
  bool found = false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && !found; ++i) {
    for (const std::string& candidate : allowed) {
      if (MatchesSan(sk_GENERAL_NAME_value(names, i), candidate)) {
        found = true;
        break;
      }
    }
  }
  GENERAL_NAMES_free(names);
  return found;
}

int VerifyClient(int preverified, X509_STORE_CTX* store) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const auto* policy =
      static_cast<const ClientPolicy*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), PolicyIndex()));
  // The policies that ask for a certificate without verifying it take any.
  if (policy == nullptr || !policy->verify) return 1;
  if (preverified == 0) return 0;
  if (X509_STORE_CTX_get_error_depth(store) == 0 && !policy->allowedSans.empty() &&
      !HasAllowedSan(X509_STORE_CTX_get_current_cert(store), policy->allowedSans)) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

Error UseCertificate(SSL_CTX* ctx, const Material& material) {
  Result<std::vector<X509Ptr>> chain = ReadCertificates(material.certPem, "cert");
  if (!chain) return chain.error();
  if (SSL_CTX_use_certificate(ctx, chain->front().get()) != 1) {
    return OpenSslError("cert cannot be used");
  }
  for (size_t i = 1; i < chain->size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, (*chain)[i].get()) != 1) {
      return OpenSslError("cert's chain cannot be used");
    }
  }
  BioPtr bio = MemoryBio(material.keyPem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, &NoPassphrase, nullptr);
  if (key == nullptr) {
    return OpenSslError("key holds no valid unencrypted PEM private key");
  }
  int used = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (used != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return Error("tls_server_config: cert and key do not match");
  }
  return {};
}

Error UseClientPolicy(SSL_CTX* ctx, const TlsServerConfig& config, const Material& material) {
  auto policy = std::make_unique<ClientPolicy>();
  policy->verify = webconfig::Verifies(config.clientAuth);
  policy->allowedSans = config.clientAllowedSans;
  int mode = SSL_VERIFY_PEER;
  switch (config.clientAuth) {
    case ClientAuth::kNoClientCert:
      mode = SSL_VERIFY_NONE;
      break;
    case ClientAuth::kRequestClientCert:
    case ClientAuth::kVerifyClientCertIfGiven:
      break;
    case ClientAuth::kRequireAnyClientCert:
    case ClientAuth::kRequireAndVerifyClientCert:
      mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      break;
  }
  if (!material.clientCaPem.empty()) {
    Result<std::vector<X509Ptr>> cas = ReadCertificates(material.clientCaPem, "client CA");
    if (!cas) return cas.error();
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    for (const X509Ptr& ca : *cas) {
      if (X509_STORE_add_cert(store, ca.get()) != 1) {
        sk_X509_NAME_pop_free(names, X509_NAME_free);
        return OpenSslError("client CA cannot be used");
      }
      sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(ca.get())));
    }
    // Tells clients which CA to pick their certificate by.
    SSL_CTX_set_client_CA_list(ctx, names);
    ERR_clear_error();
  }
  if (SSL_CTX_set_ex_data(ctx, PolicyIndex(), policy.get()) != 1) {
    return OpenSslError("cannot attach the client policy");
  }
  static_cast<void>(policy.release());
  SSL_CTX_set_verify(ctx, mode, &VerifyClient);
  SSL_CTX_set_verify_depth(ctx, kMaxClientChainDepth);
  // A policy that takes any certificate does not build or check the chain
  // at all: a stranger's chain then costs its parsing only.
  if (!webconfig::Verifies(config.clientAuth)) {
    SSL_CTX_set_cert_verify_callback(
        ctx, [](X509_STORE_CTX*, void*) { return 1; }, nullptr);
  }
  return {};
}

std::string Join(const std::vector<std::string>& names) {
  return fmt::format("{}", fmt::join(names, ":"));
}

}  // namespace

Result<Material> ReadMaterial(const TlsServerConfig& config) {
  Material material;
  auto read = [](const PemSource& source, std::string_view key, std::string& out) -> Error {
    if (source.file.empty()) {
      out = source.inlinePem;
      return {};
    }
    Result<std::string> content = base::ReadRegularFile(source.file, kMaxPemFileBytes);
    if (!content) {
      return Error(fmt::format("tls_server_config: {}: {}", key, content.error()));
    }
    out = std::move(*content);
    return {};
  };
  if (Error error = read(config.cert, "cert_file", material.certPem)) return std::unexpected(error);
  if (Error error = read(config.key, "key_file", material.keyPem)) return std::unexpected(error);
  if (Error error = read(config.clientCa, "client_ca_file", material.clientCaPem)) {
    return std::unexpected(error);
  }
  return material;
}

Result<ContextPtr> NewServerContext(const TlsServerConfig& config, const Material& material) {
  ERR_clear_error();
  ContextPtr ctx(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
  if (!ctx) return std::unexpected(OpenSslError("cannot create a context"));
  SSL_CTX* raw = ctx.get();
  // OpenSSL 3 refuses TLS 1.0 and 1.1 at every security level above 0; a
  // file that asks for them gets them.
  if (config.minVersion < webconfig::TlsVersion::kTls12) SSL_CTX_set_security_level(raw, 0);
  if (SSL_CTX_set_min_proto_version(raw, static_cast<int>(config.minVersion)) != 1 ||
      SSL_CTX_set_max_proto_version(raw, static_cast<int>(config.maxVersion)) != 1) {
    return std::unexpected(OpenSslError("cannot set the versions"));
  }
  std::string ciphers = config.cipherSuites.empty() ? kDefaultCiphers : Join(config.cipherSuites);
  if (SSL_CTX_set_cipher_list(raw, ciphers.c_str()) != 1) {
    return std::unexpected(OpenSslError("cipher_suites cannot be used"));
  }
  std::string groups =
      config.curvePreferences.empty() ? kDefaultGroups : Join(config.curvePreferences);
  if (SSL_CTX_set1_groups_list(raw, groups.c_str()) != 1) {
    return std::unexpected(OpenSslError("curve_preferences cannot be used"));
  }
  uint64_t options = SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION;
  if (config.preferServerCipherSuites) options |= SSL_OP_CIPHER_SERVER_PREFERENCE;
  SSL_CTX_set_options(raw, options);
  SSL_CTX_set_max_cert_list(raw, kMaxClientChainBytes);
  // An idle keep-alive connection then holds no read or write buffer.
  SSL_CTX_set_mode(raw, SSL_MODE_RELEASE_BUFFERS);
  // Resumption by tickets only: a server-side cache would keep every
  // session of a handshake flood (up to 20,480 of a few KiB each) for
  // minutes. One ticket per handshake, as scrapers rarely resume at all.
  SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
  if (SSL_CTX_set_num_tickets(raw, 1) != 1) {
    return std::unexpected(OpenSslError("cannot limit the session tickets"));
  }
  // Resumed sessions must come from a context of this program; with client
  // verification OpenSSL refuses to resume without one.
  if (SSL_CTX_set_session_id_context(
          raw, reinterpret_cast<const unsigned char*>(kSessionContext.data()),
          static_cast<unsigned>(kSessionContext.size())) != 1) {
    return std::unexpected(OpenSslError("cannot set the session context"));
  }
  if (Error error = UseCertificate(raw, material)) return std::unexpected(error);
  if (Error error = UseClientPolicy(raw, config, material)) return std::unexpected(error);
  return ctx;
}

}  // namespace quillon::platform::tls
