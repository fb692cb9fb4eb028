// One scrape as a pure function: gather, negotiate, encode, compress.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/prom/registry.h"

namespace quillon::platform::prom {

// What the HTTP side sends. The header values point at static storage.
struct Reply {
  int status = 200;
  std::string_view contentType;
  std::string_view contentEncoding;  // empty: no Content-Encoding header
  bool noSniff = false;              // X-Content-Type-Options: nosniff
};

// Answers one scrape of `registry`. `accept` is the first Accept header
// (empty when absent); `acceptEncodings` every Accept-Encoding header.
// Replaces `body` with the reply body, reusing its capacity; writes straight
// into it when no compression is chosen. A gather error gives 500 with the
// error text, uncompressed. Logs nothing and takes no lock beyond the
// registry's read lock; safe to call from many threads at once.
void ServeMetrics(const Registry& registry, std::string_view accept,
                  std::span<const std::string_view> acceptEncodings, Reply& out, std::string& body);

}  // namespace quillon::platform::prom
