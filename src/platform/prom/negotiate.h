// Choosing the exposition format from Accept and the coding from
// Accept-Encoding. Pure functions of the header texts.
#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace quillon::platform::prom {

enum class Format { kText, kProtoDelimited, kProtoText, kProtoCompactText };
enum class Escaping { kUnderscores, kAllowUtf8, kDots, kValues };

struct Negotiated {
  Format format = Format::kText;
  Escaping escaping = Escaping::kUnderscores;
};

// One media range of an Accept header, as the negotiation reads it.
struct AcceptClause {
  std::string_view type;
  std::string_view subtype;
  float weight = 1;
  std::string_view proto, encoding, version, escaping;
  bool hasProto = false, hasEncoding = false, hasVersion = false, hasEscaping = false;
  int wildcards = 0;
  unsigned position = 0;  // in the header, which breaks ties in the order
};

// The clause list a worker reuses, so a warm negotiation allocates nothing.
using AcceptClauses = std::vector<AcceptClause>;

// Orders the clauses of `accept` by weight (stable; wildcards after concrete
// types of the same weight), then takes the first clause that asks for a
// Protocol Buffers encoding or text/plain 0.0.4; the text format when none
// does. The escaping is the last recognised escaping parameter met on the
// way, including the chosen clause. `clauses` is working space.
Negotiated NegotiateFormat(std::string_view accept, AcceptClauses& clauses);
// The same with working space of its own.
Negotiated NegotiateFormat(std::string_view accept);

// The Content-Type value, escaping term included. Static storage.
std::string_view ContentType(Negotiated negotiated);

enum class Coding { kIdentity, kGzip, kZstd };

// Weighs the offers identity, gzip and zstd against every Accept-Encoding
// line; a best weight of exactly 0 falls back to identity. Allocates nothing.
Coding NegotiateEncoding(std::span<const std::string_view> acceptEncodings);

}  // namespace quillon::platform::prom
