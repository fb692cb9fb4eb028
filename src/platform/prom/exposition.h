// One scrape as a pure function: gather, negotiate, encode, compress.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/prom/compress.h"
#include "platform/prom/gathered.h"
#include "platform/prom/negotiate.h"
#include "platform/prom/proto_format.h"
#include "platform/prom/registry.h"

namespace quillon::platform::prom {

// What the HTTP side sends. The header values point at static storage.
struct Reply {
  int status = 200;
  std::string_view contentType;
  std::string_view contentEncoding;  // empty: no Content-Encoding header
  bool noSniff = false;              // X-Content-Type-Options: nosniff
};

// Everything a scrape reuses from the previous one on the same worker, so a
// warm scrape allocates nothing: the gathering (and through it the
// collectors' scratch, when one is set), the body before compression, the
// negotiation's clauses, the protobuf message and the compressors. One per
// worker; one scrape at a time uses it.
struct ScrapeScratch {
  Gathering gathering;
  std::string plain;
  AcceptClauses clauses;
  ProtoScratch proto;
  Compressors compressors;
};

// Answers one scrape of `registry`. `accept` is the first Accept header
// (empty when absent); `acceptEncodings` every Accept-Encoding header.
// Replaces `body` with the reply body, reusing its capacity; writes straight
// into it when no compression is chosen. A gather error gives 500 with the
// error text, uncompressed. Logs nothing and takes no lock beyond the
// registry's read lock; safe to call from many threads at once, each with
// its own scratch.
void ServeMetrics(const Registry& registry, std::string_view accept,
                  std::span<const std::string_view> acceptEncodings, ScrapeScratch& scratch,
                  Reply& out, std::string& body);
// The same with a scratch made for this one call.
void ServeMetrics(const Registry& registry, std::string_view accept,
                  std::span<const std::string_view> acceptEncodings, Reply& out, std::string& body);

}  // namespace quillon::platform::prom
