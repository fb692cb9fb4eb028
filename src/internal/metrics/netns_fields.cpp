/*
 * Reads the text of sockstat and sockstat6 into the slots of a NetnsValues. The parser cuts the
 * text into lines, takes words off each with nextWord and finds the slot for a tag and key in
 * kPairs. The two files use different tags, so both can be parsed in turn into the same values
 * without overwriting each other.
 */
#include "internal/metrics/netns_fields.h"

#include <charconv>
#include <cstdint>
#include <optional>

namespace quillon::metrics {
namespace {

// Indexed by NetnsField, so the order must follow the enum.
constexpr std::array<std::string_view, kNetnsFieldCount> kNames = {
    "sockets_used",  "tcp_inuse",          "tcp_tw",         "udp_inuse",
    "udplite_inuse", "raw_inuse",          "frag_inuse",     "frag_memory_bytes",
    "tcp6_inuse",    "udp6_inuse",         "udplite6_inuse", "raw6_inuse",
    "frag6_inuse",   "frag6_memory_bytes",
};

// The key alone is ambiguous, since "inuse" follows several tags; tag and key together select one
// field.
struct Pair {
  std::string_view tag;  // the line's first word, colon included
  std::string_view key;
  NetnsField field;
};
constexpr std::array<Pair, kNetnsFieldCount> kPairs = {{
    {"sockets:", "used", NetnsField::kSocketsUsed},
    {"TCP:", "inuse", NetnsField::kTcpInuse},
    {"TCP:", "tw", NetnsField::kTcpTw},
    {"UDP:", "inuse", NetnsField::kUdpInuse},
    {"UDPLITE:", "inuse", NetnsField::kUdpliteInuse},
    {"RAW:", "inuse", NetnsField::kRawInuse},
    {"FRAG:", "inuse", NetnsField::kFragInuse},
    {"FRAG:", "memory", NetnsField::kFragMemory},
    {"TCP6:", "inuse", NetnsField::kTcp6Inuse},
    {"UDP6:", "inuse", NetnsField::kUdp6Inuse},
    {"UDPLITE6:", "inuse", NetnsField::kUdplite6Inuse},
    {"RAW6:", "inuse", NetnsField::kRaw6Inuse},
    {"FRAG6:", "inuse", NetnsField::kFrag6Inuse},
    {"FRAG6:", "memory", NetnsField::kFrag6Memory},
}};

// The next blank-separated word of `text`, which is advanced past it.
std::string_view nextWord(std::string_view& text) {
  size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    text = {};
    return {};
  }
  size_t end = text.find_first_of(" \t", start);
  std::string_view word = text.substr(start, end - start);
  text = end == std::string_view::npos ? std::string_view() : text.substr(end);
  return word;
}

// The whole word must be digits that fit 64 bits: "12" gives 12, while "-1" and "12kB" give
// nothing. Above 2^53 the double may round.
std::optional<double> unsignedValue(std::string_view word) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return static_cast<double>(value);
}

}  // namespace

std::string_view NetnsFieldName(NetnsField field) { return kNames[static_cast<size_t>(field)]; }

// A field absent here counts as 0: tcp_inuse 3 plus tcp_inuse 2 and tcp6_inuse 1 gives 5 and 1.
void NetnsValues::Add(const NetnsValues& other) {
  for (size_t i = 0; i < kNetnsFieldCount; ++i)
    if (other.Has(i)) Set(i, (Has(i) ? value[i] : 0) + other.value[i]);
}

void ParseNetnsSockstat(std::string_view text, NetnsValues& values) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    std::string_view tag = nextWord(line);
    if (tag.empty() || tag.back() != ':') continue;
    // For "TCP: inuse 3 orphan 0 tw 1" this sets kTcpInuse to 3, finds no entry for orphan, sets
    // kTcpTw to 1 and stops at the end of the line. A last key without a value is dropped.
    for (;;) {
      std::string_view key = nextWord(line);
      std::string_view word = nextWord(line);
      if (key.empty() || word.empty()) break;
      for (const Pair& pair : kPairs) {
        if (pair.tag != tag || pair.key != key) continue;
        if (std::optional<double> value = unsignedValue(word))
          values.Set(static_cast<size_t>(pair.field), *value);
        break;
      }
    }
  }
}

}  // namespace quillon::metrics
