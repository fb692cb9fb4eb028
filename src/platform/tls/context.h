// OpenSSL server contexts built from the web configuration's TLS part. A
// context is complete when returned and never changed afterwards, so any
// number of connections may use it at once; each SSL object made from it
// holds its own reference, so a connection keeps its context across a
// reload.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "platform/errors/error.h"
#include "platform/webconfig/config.h"

namespace quillon::platform::tls {

// The PEM texts the TLS part names, read from their files or taken inline.
// Holds a private key: never log it.
struct Material {
  std::string certPem;
  std::string keyPem;
  std::string clientCaPem;  // empty: no client CA
};

// The most a certificate, key or CA file may hold.
inline constexpr size_t kMaxPemFileBytes = 1 << 20;

// Reads the files of `config` (inline texts are copied); each must be a
// regular file of at most kMaxPemFileBytes. Errors name the key
// and the file: "tls_server_config: cert_file: open /x: no such file or
// directory".
Result<Material> ReadMaterial(const webconfig::TlsServerConfig& config);

using ContextPtr = std::shared_ptr<SSL_CTX>;

// A server context for `config` over `material`: the certificate and its
// chain, the key (refused when it does not match the certificate, or when it
// is encrypted), the versions, the TLS 1.2 cipher list and the server's
// preference, the groups, and the client-certificate policy with its CA and
// the allowed SANs, checked during the handshake. A client chain is refused
// beyond 16 KiB, or beyond three intermediates where it is verified; the
// policies that take any certificate skip chain verification. Renegotiation
// is refused and idle connections release their buffers. Errors are one line
// ("tls_server_config: cert and key do not match").
Result<ContextPtr> NewServerContext(const webconfig::TlsServerConfig& config,
                                    const Material& material);

}  // namespace quillon::platform::tls
