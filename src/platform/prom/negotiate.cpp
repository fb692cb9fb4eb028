#include "platform/prom/negotiate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "platform/base/ascii.h"
#include "platform/strconv/number.h"

namespace quillon::platform::prom {
namespace {

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Splits off the text before `sep`; the rest (after sep) stays in `s`.
// Returns false when `s` was already exhausted.
bool NextPiece(std::string_view& s, bool& done, char sep, std::string_view& piece) {
  if (done) return false;
  size_t at = s.find(sep);
  if (at == std::string_view::npos) {
    piece = s;
    done = true;
  } else {
    piece = s.substr(0, at);
    s.remove_prefix(at + 1);
  }
  return true;
}

using Clause = AcceptClause;

bool ParseClause(std::string_view text, Clause& clause) {
  text = TrimSpaces(text);
  bool done = false;
  std::string_view range;
  NextPiece(text, done, ';', range);
  size_t slash = range.find('/');
  if (slash == std::string_view::npos) {
    if (TrimSpaces(range) != "*") return false;
    clause.type = clause.subtype = "*";
  } else {
    if (range.find('/', slash + 1) != std::string_view::npos) return false;
    clause.type = TrimSpaces(range.substr(0, slash));
    clause.subtype = TrimSpaces(range.substr(slash + 1));
  }
  clause.wildcards = (clause.type == "*") + (clause.subtype == "*");
  std::string_view param;
  while (NextPiece(text, done, ';', param)) {
    size_t eq = param.find('=');
    if (eq == std::string_view::npos || param.find('=', eq + 1) != std::string_view::npos) {
      continue;
    }
    std::string_view key = TrimSpaces(param.substr(0, eq));
    std::string_view value = TrimSpaces(param.substr(eq + 1));
    if (value.empty()) continue;
    if (key == "q") {
      // Weights are single precision; anything but a number weighs 0, NaN
      // included, which also keeps the ordering below well defined.
      float weight = static_cast<float>(strconv::ParseFloatOrZero(value));
      clause.weight = std::isnan(weight) ? 0 : weight;
    } else if (key == "proto") {
      clause.proto = value, clause.hasProto = true;
    } else if (key == "encoding") {
      clause.encoding = value, clause.hasEncoding = true;
    } else if (key == "version") {
      clause.version = value, clause.hasVersion = true;
    } else if (key == "escaping") {
      clause.escaping = value, clause.hasEscaping = true;
    }
  }
  return true;
}

constexpr std::string_view kEscapingNames[] = {"underscores", "allow-utf-8", "dots", "values"};

#define QUILLON_PROTO_TYPE \
  "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding="
#define QUILLON_CONTENT_TYPES(base)                                                       \
  {                                                                                       \
    base "; escaping=underscores", base "; escaping=allow-utf-8", base "; escaping=dots", \
        base "; escaping=values"                                                          \
  }

constexpr std::string_view kContentTypes[4][4] = {
    QUILLON_CONTENT_TYPES("text/plain; version=0.0.4; charset=utf-8"),
    QUILLON_CONTENT_TYPES(QUILLON_PROTO_TYPE "delimited"),
    QUILLON_CONTENT_TYPES(QUILLON_PROTO_TYPE "text"),
    QUILLON_CONTENT_TYPES(QUILLON_PROTO_TYPE "compact-text"),
};
#undef QUILLON_CONTENT_TYPES
#undef QUILLON_PROTO_TYPE

// Accept-Encoding syntax: token chars of RFC 7230, plus "/".
bool IsTokenChar(char c) {
  if (base::IsAlnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~/").find(c) != std::string_view::npos;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view SkipBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

// "0" or "1", then optionally "." and decimal digits. Negative when the text
// does not start that way.
double ExpectWeight(std::string_view& s) {
  if (s.empty() || (s[0] != '0' && s[0] != '1')) return -1;
  double weight = s[0] - '0';
  s.remove_prefix(1);
  if (s.empty() || s[0] != '.') return weight;
  s.remove_prefix(1);
  double scale = 0.1;
  while (!s.empty() && base::IsDigit(s[0])) {
    weight += (s[0] - '0') * scale;
    scale /= 10;
    s.remove_prefix(1);
  }
  return weight;
}

struct Offer {
  std::string_view coding;
  double weight;
};

}  // namespace

Negotiated NegotiateFormat(std::string_view accept) {
  AcceptClauses clauses;
  return NegotiateFormat(accept, clauses);
}

Negotiated NegotiateFormat(std::string_view accept, AcceptClauses& clauses) {
  clauses.clear();
  bool done = false;
  std::string_view piece;
  unsigned position = 0;
  while (NextPiece(accept, done, ',', piece)) {
    Clause clause;
    clause.position = position++;
    if (ParseClause(piece, clause)) clauses.push_back(clause);
  }
  // A stable order by weight and wildcards, without stable_sort's buffer:
  // the position makes the order total, so an unstable sort gives it too.
  std::sort(clauses.begin(), clauses.end(), [](const Clause& a, const Clause& b) {
    if (a.weight != b.weight) return a.weight > b.weight;
    if (a.wildcards != b.wildcards) return a.wildcards < b.wildcards;
    return a.position < b.position;
  });

  Negotiated result;
  for (const Clause& c : clauses) {
    if (c.hasEscaping) {
      for (size_t k = 0; k < std::size(kEscapingNames); ++k) {
        if (c.escaping == kEscapingNames[k]) result.escaping = static_cast<Escaping>(k);
      }
    }
    if (c.type == "application" && c.subtype == "vnd.google.protobuf" && c.hasProto &&
        c.proto == "io.prometheus.client.MetricFamily" && c.hasEncoding) {
      if (c.encoding == "delimited") {
        result.format = Format::kProtoDelimited;
        return result;
      }
      if (c.encoding == "text") {
        result.format = Format::kProtoText;
        return result;
      }
      if (c.encoding == "compact-text") {
        result.format = Format::kProtoCompactText;
        return result;
      }
    }
    if (c.type == "text" && c.subtype == "plain" && (!c.hasVersion || c.version == "0.0.4")) {
      result.format = Format::kText;
      return result;
    }
  }
  result.format = Format::kText;
  return result;
}

std::string_view ContentType(Negotiated negotiated) {
  return kContentTypes[static_cast<int>(negotiated.format)][static_cast<int>(negotiated.escaping)];
}

Coding NegotiateEncoding(std::span<const std::string_view> acceptEncodings) {
  constexpr std::array kOffers = {std::pair{std::string_view("identity"), Coding::kIdentity},
                                  std::pair{std::string_view("gzip"), Coding::kGzip},
                                  std::pair{std::string_view("zstd"), Coding::kZstd}};
  // Each offer's best weight over the items that name it or "*": the offer
  // chosen is the first with the greatest, which is what weighing every
  // offer against the items one offer after another finds.
  std::array<double, kOffers.size()> offer_weight;
  offer_weight.fill(-1);
  auto weigh = [&](const Offer& item) {
    for (size_t k = 0; k < kOffers.size(); ++k) {
      if (item.coding == "*" || item.coding == kOffers[k].first) {
        offer_weight[k] = std::max(offer_weight[k], item.weight);
      }
    }
  };
  for (std::string_view line : acceptEncodings) {
    std::string_view s = SkipBlanks(line);
    while (true) {
      size_t n = 0;
      while (n < s.size() && IsTokenChar(s[n])) ++n;
      if (n == 0) break;
      Offer item{s.substr(0, n), 1};
      s = SkipBlanks(s.substr(n));
      if (!s.empty() && s[0] == ';') {
        s = SkipBlanks(s.substr(1));
        if (!s.starts_with("q=")) break;
        s.remove_prefix(2);
        item.weight = ExpectWeight(s);
        if (item.weight < 0) break;
      }
      weigh(item);
      s = SkipBlanks(s);
      if (s.empty() || s[0] != ',') break;
      s = SkipBlanks(s.substr(1));
    }
  }
  Coding best = Coding::kIdentity;
  double best_weight = -1;
  for (size_t k = 0; k < kOffers.size(); ++k) {
    if (offer_weight[k] > best_weight) {
      best = kOffers[k].second;
      best_weight = offer_weight[k];
    }
  }
  if (best_weight == 0) return Coding::kIdentity;
  return best;
}

}  // namespace quillon::platform::prom
