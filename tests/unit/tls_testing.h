// Certificates made at test time with OpenSSL (never committed), and a TLS
// handshake between two contexts over an in-memory BIO pair, so handshake
// tests need no socket and no thread.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

namespace quillon::testing_tls {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

// A certificate with its key, in objects and in PEM.
struct Identity {
  X509Ptr cert;
  PkeyPtr key;
  std::string certPem;
  std::string keyPem;
};

inline std::string CertPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  return pem;
}

inline std::string KeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  return pem;
}

inline void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A CA when `issuer` is null (self-signed), otherwise a leaf signed by it.
// `sans` in OpenSSL's form: "DNS:a.example", "IP:10.0.0.7", "email:a@b",
// "URI:spiffe://x". Valid from `valid_from` to `valid_until` seconds from
// now.
inline Identity Issue(const std::string& common_name, const Identity* issuer,
                      const std::string& sans = "", long valid_from = -3600,
                      long valid_until = 24 * 3600) {
  Identity out;
  out.key.reset(EVP_EC_gen("P-256"));
  out.cert.reset(X509_new());
  X509* cert = out.cert.get();
  X509_set_version(cert, 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), valid_from);
  X509_gmtime_adj(X509_getm_notAfter(cert), valid_until);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509* signer_cert = issuer != nullptr ? issuer->cert.get() : cert;
  EVP_PKEY* signer_key = issuer != nullptr ? issuer->key.get() : out.key.get();
  X509_set_issuer_name(cert, X509_get_subject_name(signer_cert));
  X509_set_pubkey(cert, out.key.get());
  if (issuer == nullptr) {
    AddExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert, signer_cert, NID_basic_constraints, "critical,CA:FALSE");
    if (!sans.empty()) AddExtension(cert, signer_cert, NID_subject_alt_name, sans);
  }
  X509_sign(cert, signer_key, EVP_sha256());
  out.certPem = CertPem(cert);
  out.keyPem = KeyPem(out.key.get());
  return out;
}

// An intermediate CA signed by `issuer`.
inline Identity IssueIntermediate(const std::string& common_name, const Identity& issuer) {
  Identity out;
  out.key.reset(EVP_EC_gen("P-256"));
  out.cert.reset(X509_new());
  X509* cert = out.cert.get();
  X509_set_version(cert, 2);
  static long serial = 1'000'000;
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert, X509_get_subject_name(issuer.cert.get()));
  X509_set_pubkey(cert, out.key.get());
  AddExtension(cert, issuer.cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert, issuer.cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  X509_sign(cert, issuer.key.get(), EVP_sha256());
  out.certPem = CertPem(cert);
  out.keyPem = KeyPem(out.key.get());
  return out;
}

// A client context trusting `server_ca`, presenting `identity` when given.
inline CtxPtr ClientContext(const Identity& server_ca, const Identity* identity = nullptr,
                            int max_version = 0) {
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), server_ca.cert.get());
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (identity != nullptr) {
    SSL_CTX_use_certificate(ctx.get(), identity->cert.get());
    SSL_CTX_use_PrivateKey(ctx.get(), identity->key.get());
  }
  if (max_version != 0) {
    // Old versions need the lowest security level to be offered at all.
    SSL_CTX_set_security_level(ctx.get(), 0);
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), max_version);
  }
  return ctx;
}

struct Outcome {
  bool serverDone = false;
  bool clientDone = false;
  std::string serverError;  // OpenSSL's reason on the server side
  bool serverSawCertificate = false;
  std::string servedCertPem;  // what the client received
  int version = 0;
};

inline std::string LastReason() {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : "";
}

// Runs a handshake between the server SSL `s` (freed here) and a client
// SSL made from `client` until both finish or one fails.
inline Outcome Handshake(SSL* s, SSL_CTX* client) {
  ERR_clear_error();
  SSL* c = SSL_new(client);
  BIO* server_bio = nullptr;
  BIO* client_bio = nullptr;
  BIO_new_bio_pair(&server_bio, 0, &client_bio, 0);
  SSL_set_bio(s, server_bio, server_bio);
  SSL_set_bio(c, client_bio, client_bio);
  SSL_set_accept_state(s);
  SSL_set_connect_state(c);
  Outcome out;
  bool server_failed = false;
  bool client_failed = false;
  for (int round = 0; round < 50 && !server_failed && !(out.serverDone && out.clientDone);
       ++round) {
    if (!out.clientDone && !client_failed) {
      int r = SSL_do_handshake(c);
      if (r == 1) {
        out.clientDone = true;
      } else {
        int e = SSL_get_error(c, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) client_failed = true;
        ERR_clear_error();
      }
    }
    if (!out.serverDone) {
      int r = SSL_do_handshake(s);
      if (r == 1) {
        out.serverDone = true;
      } else {
        int e = SSL_get_error(s, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
          server_failed = true;
          out.serverError = LastReason();
        }
      }
    }
  }
  if (out.serverDone) {
    out.serverSawCertificate = SSL_get0_peer_certificate(s) != nullptr;
    out.version = SSL_version(s);
  }
  if (X509* served = SSL_get0_peer_certificate(c)) out.servedCertPem = CertPem(served);
  SSL_free(s);
  SSL_free(c);
  return out;
}

inline Outcome Handshake(SSL_CTX* server, SSL_CTX* client) {
  return Handshake(SSL_new(server), client);
}

}  // namespace quillon::testing_tls
