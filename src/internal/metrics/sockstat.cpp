#include "internal/metrics/sockstat.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>

#include "internal/metrics/sockstat_extras.h"
#include "platform/base/ascii.h"
#include "platform/base/file.h"
#include "platform/strconv/number.h"
#include "platform/strconv/quote.h"

namespace quillon::metrics {
namespace {

namespace prom = platform::prom;

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Whether `field` is the literal `word`. The constant length lets the
// compiler compare with one or two loads instead of calling memcmp, which
// string_view's operator== ends up doing here.
template <size_t N>
inline bool Is(std::string_view field, const char (&word)[N]) {
  // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): the lengths are compared first
  return field.size() == N - 1 && std::memcmp(field.data(), word, N - 1) == 0;
}

constexpr uint64_t kEveryByte = 0x0101010101010101u;
constexpr uint64_t kHighBits = 0x8080808080808080u;

uint64_t Load8(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

// The position in memory order of the first byte whose high bit is set in
// `marks` (not zero): memory's first byte is the word's lowest on a
// little-endian machine and its highest on a big-endian one.
inline size_t FirstMarkedByte(uint64_t marks) {
  static_assert(std::endian::native == std::endian::little ||
                std::endian::native == std::endian::big);
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<size_t>(std::countr_zero(marks)) / 8;
  } else {
    return static_cast<size_t>(std::countl_zero(marks)) / 8;
  }
}

// The six ASCII white-space bytes as bits, so a test is one shift.
constexpr uint64_t kAsciiSpaces = (uint64_t{1} << ' ') | (uint64_t{1} << '\t') |
                                  (uint64_t{1} << '\n') | (uint64_t{1} << '\v') |
                                  (uint64_t{1} << '\f') | (uint64_t{1} << '\r');
inline bool IsAsciiSpace(unsigned char b) { return b <= ' ' && ((kAsciiSpaces >> b) & 1) != 0; }

// The high bit of every byte of `word` that is ASCII white space, for a word
// of ASCII bytes only. With each byte's high bit set first, the per-byte
// subtractions never borrow into the next byte, whatever the byte order.
inline uint64_t AsciiSpaceBytes(uint64_t word) {
  uint64_t high = word | kHighBits;
  uint64_t from_tab = high - kEveryByte * '\t';       // high bit kept: byte >= '\t'
  uint64_t past_cr = high - kEveryByte * ('\r' + 1);  // high bit kept: byte > '\r'
  uint64_t not_blank = ((word ^ (kEveryByte * ' ')) | kHighBits) - kEveryByte;  // kept: byte != ' '
  return ((from_tab & ~past_cr) | ~not_blank) & kHighBits;
}

// The length of the Unicode white-space character at `at`, a byte of 0x80
// or above; 0 when it is none (bytes that are not valid UTF-8 never are).
[[gnu::noinline]] size_t UnicodeSpaceAt(const char* at, const char* end) {
  auto r = platform::strconv::DecodeRune(std::string_view(at, static_cast<size_t>(end - at)));
  return IsUnicodeSpace(r.rune) ? r.size : 0;
}

// The fields of one line, split at white space: the six ASCII bytes, and
// Unicode white space where a byte of 0x80 or above starts one. ASCII runs
// go a word (eight bytes) at a time while a word fits and holds no such
// byte. Values are read by strconv's rule.
class Fields {
 public:
  explicit Fields(std::string_view line) : at_(line.data()), end_(line.data() + line.size()) {}

  bool Next(std::string_view& field) {
    // Locals, so the loops keep the position in a register.
    const char* at = at_;
    while (at != end_) {
      auto b = static_cast<unsigned char>(*at);
      size_t n = b < 0x80 ? (IsAsciiSpace(b) ? 1 : 0) : UnicodeSpaceAt(at, end_);
      if (n == 0) break;
      at += n;
    }
    if (at == end_) return false;
    const char* start = at;
    at = FieldEnd(at);
    field = std::string_view(start, static_cast<size_t>(at - start));
    at_ = at;
    return true;
  }

  bool NextValue(double& value) {
    std::string_view field;
    if (!Next(field)) return false;
    value = platform::strconv::ParseFloatOrZero(field);
    return true;
  }

 private:
  size_t SpaceAt(const char* at) const {
    auto b = static_cast<unsigned char>(*at);
    if (b < 0x80) return IsAsciiSpace(b) ? 1 : 0;
    return UnicodeSpaceAt(at, end_);
  }

  // Where the field that starts at `at` (not white space) ends.
  const char* FieldEnd(const char* at) const {
    while (end_ - at >= 8) {
      uint64_t word = Load8(at);
      if ((word & kHighBits) != 0) break;
      if (uint64_t spaces = AsciiSpaceBytes(word)) return at + FirstMarkedByte(spaces);
      at += 8;
    }
    // A byte at a time: the line's tail, or a word with a byte beyond ASCII.
    // Stepping by bytes rather than characters finds the same spaces, since
    // no continuation byte starts a character.
    while (at != end_ && SpaceAt(at) == 0) ++at;
    return at;
  }

  const char* at_;
  const char* end_;
};

using Key = SockStatKey;

// The known keys a line's tag can hold: those of kSockStatKeys whose name
// starts with the tag's prefix ("tcp_"), rows [first, last).
struct KeyRange {
  uint8_t first = 0;
  uint8_t last = 0;
};

constexpr KeyRange RangeOf(std::string_view prefix) {
  KeyRange range;
  bool found = false;
  for (size_t i = 0; i < kSockStatKeyCount; ++i) {
    if (kSockStatKeys[i].key.starts_with(prefix)) {
      if (!found) range.first = static_cast<uint8_t>(i);
      found = true;
      range.last = static_cast<uint8_t>(i + 1);
    }
  }
  return range;
}

// Each group of keys is contiguous in the table, so a range holds exactly
// the keys of its prefix.
static_assert([] {
  for (size_t i = 0; i < kSockStatKeyCount; ++i) {
    std::string_view key = kSockStatKeys[i].key;
    std::string_view prefix = key.substr(0, key.find('_') + 1);
    KeyRange range = RangeOf(prefix);
    for (size_t j = range.first; j < range.last; ++j) {
      if (!kSockStatKeys[j].key.starts_with(prefix)) return false;
    }
  }
  return true;
}());

// A pair name of at most eight bytes as one number, so a known name is
// found by comparing numbers (no known pair name is longer).
constexpr uint64_t PackName(std::string_view name) {
  uint64_t packed = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    packed |= uint64_t{static_cast<unsigned char>(name[i])} << (8 * i);
  }
  return packed;
}

// The pair name of each known key (what follows the group's "_"), packed.
struct PairName {
  uint64_t packed;
  size_t size;
};
constexpr auto kPairNames = [] {
  std::array<PairName, kSockStatKeyCount> names{};
  for (size_t i = 0; i < kSockStatKeyCount; ++i) {
    std::string_view pair = kSockStatKeys[i].key.substr(kSockStatKeys[i].key.find('_') + 1);
    names[i] = {PackName(pair), pair.size()};
  }
  return names;
}();
static_assert([] {
  for (const SockStatKeyRow& row : kSockStatKeys) {
    size_t underscore = row.key.find('_');
    if (underscore == std::string_view::npos || row.key.find('_', underscore + 1) != row.key.npos ||
        row.key.size() - underscore - 1 > 8) {
      return false;
    }
  }
  return true;
}(), "a known key is a group, one \"_\" and a pair name of at most eight bytes");

// Each group's prefix ("tcp6_") and its rows, in table order.
struct Group {
  std::string_view prefix;
  KeyRange range;
};
constexpr auto kGroups = [] {
  std::array<Group, kSockStatKeyCount> groups{};
  size_t n = 0;
  for (size_t i = 0; i < kSockStatKeyCount; ++i) {
    std::string_view key = kSockStatKeys[i].key;
    std::string_view prefix = key.substr(0, key.find('_') + 1);
    if (n == 0 || groups[n - 1].prefix != prefix) groups[n++] = {prefix, RangeOf(prefix)};
  }
  return groups;
}();

// The rows of the group `prefix` names (none for a group of no known key),
// found without comparing most prefixes beyond their length.
KeyRange GroupRange(std::string_view prefix) {
  for (const Group& group : kGroups) {
    if (group.prefix.size() != prefix.size()) continue;
    size_t j = 0;
    while (j < prefix.size() && group.prefix[j] == prefix[j]) ++j;
    if (j == prefix.size()) return group.range;
  }
  return {};
}

// The known key of the group `range` with the pair name `name`, if any.
inline bool FindKey(KeyRange range, std::string_view name, Key& key) {
  if (name.size() > 8) return false;
  uint64_t packed = PackName(name);
  for (size_t i = range.first; i < range.last; ++i) {
    if (kPairNames[i].packed == packed && kPairNames[i].size == name.size()) {
      key = static_cast<Key>(i);
      return true;
    }
  }
  return false;
}

// "UDPLITE:" gives "udplite_"; empty when the field is no tag, and for a
// tag that only differs in case from one of the five ("tcp:"), whose keys
// would otherwise replace the eleven gauges' values.
std::string_view TagPrefix(std::string_view tag, char (&storage)[64]) {
  if (tag.size() < 2 || tag.back() != ':' || tag.size() > sizeof storage) return {};
  size_t n = tag.size() - 1;
  for (size_t i = 0; i < n; ++i) storage[i] = platform::base::ToLower(tag[i]);
  storage[n] = '_';
  std::string_view prefix(storage, n + 1);
  // The five are the groups of the eleven: the first five in the table.
  static_assert(kGroups[0].prefix == "sockets_" && kGroups[1].prefix == "tcp_" &&
                kGroups[2].prefix == "udp_" && kGroups[3].prefix == "raw_" &&
                kGroups[4].prefix == "frag_");
  for (size_t g = 0; g < 5; ++g) {
    std::string_view known = kGroups[g].prefix;
    if (known.size() == prefix.size() && std::memcmp(known.data(), prefix.data(), n) == 0) {
      return {};
    }
  }
  return prefix;
}

struct ParseMode {
  bool allTags;
  bool others;  // set keys that are not SockStatKey too
};

// Out of the pair loop, which then keeps no string of its own.
[[gnu::cold]] void SetOtherPair(SockStatTable& table, std::string_view prefix,
                                std::string_view name, double value) {
  std::string key;
  key.reserve(prefix.size() + name.size());
  key.append(prefix).append(name);
  table.Set(key, value);
}

void SetPairs(SockStatTable& table, std::string_view prefix, KeyRange range, Fields& fields,
              bool others) {
  std::string_view name;
  double value;
  while (fields.Next(name) && fields.NextValue(value)) {
    Key known;
    if (FindKey(range, name, known)) {
      table.Set(known, value);
    } else if (others) {
      SetOtherPair(table, prefix, name, value);
    }
  }
}

// The first pair of a "sockets:" or "RAW:" line, when it is the known one.
void SetFirstPair(SockStatTable& table, KeyRange range, Fields& fields) {
  std::string_view name;
  double value;
  Key known;
  if (fields.Next(name) && fields.NextValue(value) && FindKey(range, name, known)) {
    table.Set(known, value);
  }
}

void ParseLine(std::string_view line, SockStatTable& table, ParseMode mode) {
  static constexpr KeyRange kSockets = RangeOf("sockets_"), kTcp = RangeOf("tcp_"),
                            kUdp = RangeOf("udp_"), kRaw = RangeOf("raw_"), kFrag = RangeOf("frag_");
  Fields fields(line);
  std::string_view tag;
  if (!fields.Next(tag)) return;
  // Lines of fewer than three fields carry no complete pair, so the pair
  // walk skips them without a separate count.
  if (Is(tag, "sockets:")) {
    SetFirstPair(table, kSockets, fields);
  } else if (Is(tag, "RAW:")) {
    SetFirstPair(table, kRaw, fields);
  } else if (Is(tag, "TCP:")) {
    SetPairs(table, "tcp_", kTcp, fields, mode.others);
  } else if (Is(tag, "UDP:")) {
    SetPairs(table, "udp_", kUdp, fields, mode.others);
  } else if (Is(tag, "FRAG:")) {
    SetPairs(table, "frag_", kFrag, fields, mode.others);
  } else if (mode.allTags) {
    char storage[64];
    std::string_view prefix = TagPrefix(tag, storage);
    if (!prefix.empty()) SetPairs(table, prefix, GroupRange(prefix), fields, mode.others);
  }
}

bool KnownKey(std::string_view name, Key& key) {
  for (size_t i = 0; i < kSockStatKeyCount; ++i) {
    if (kSockStatKeys[i].key == name) return key = static_cast<Key>(i), true;
  }
  return false;
}

}  // namespace

void SockStatTable::Set(std::string_view key, double value) {
  if (Key known; KnownKey(key, known)) {
    Set(known, value);
  } else {
    setOther(key, value);
  }
}

void SockStatTable::setOther(std::string_view key, double value) {
  for (auto& [name, old] : others_) {
    if (name == key) {
      old = value;
      return;
    }
  }
  others_.emplace_back(std::string(key), value);
}

const double* SockStatTable::Find(std::string_view key) const {
  if (Key known; KnownKey(key, known)) return Find(known);
  for (const auto& [name, value] : others_) {
    if (name == key) return &value;
  }
  return nullptr;
}

namespace {

Result<SockStatTable> readSockStatLines(const std::string& path, ParseMode mode,
                                        ReadBuffer& buffer) {
  Result<platform::base::UniqueFd> file = platform::base::OpenForReading(path);
  if (!file) return std::unexpected(file.error());

  platform::base::LineReader lines(file->Get(), path, buffer.Get());
  Result<SockStatTable> table;
  std::string_view line;
  while (true) {
    Result<bool> more = lines.Next(line);
    if (!more) {
      if (more.error().Is(platform::base::LineTooLong())) {
        return std::unexpected(Error("read " + path + ": line too long"));
      }
      return std::unexpected(more.error());
    }
    if (!*more) return table;
    ParseLine(line, *table, mode);
  }
}

}  // namespace

Result<SockStatTable> readSockStat(const std::string& path, SockStatKeys keys) {
  ReadBuffer buffer;
  return readSockStat(path, keys, buffer);
}

Result<SockStatTable> readSockStat(const std::string& path, SockStatKeys keys,
                                   ReadBuffer& buffer) {
  return readSockStatLines(path, {.allTags = false, .others = keys == SockStatKeys::kAll}, buffer);
}

Result<SockStatTable> readSockStatAllTags(const std::string& path, SockStatKeys keys) {
  ReadBuffer buffer;
  return readSockStatAllTags(path, keys, buffer);
}

Result<SockStatTable> readSockStatAllTags(const std::string& path, SockStatKeys keys,
                                          ReadBuffer& buffer) {
  return readSockStatLines(path, {.allTags = true, .others = keys == SockStatKeys::kAll}, buffer);
}

void parseSockStatAllTags(std::string_view text, SockStatTable& table, SockStatKeys keys) {
  ParseMode mode{.allTags = true, .others = keys == SockStatKeys::kAll};
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ParseLine(line, table, mode);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

Error SockStatCollector::Init() {
  sockstatMetrics.reserve(kSockStatGaugeCount);
  for (size_t i = 0; i < kSockStatGaugeCount; ++i) {
    const SockStatKeyRow& row = kSockStatKeys[i];
    Result<baseMetrics> entry = baseMetrics::New(
        prom::MetricDescriptor::New(std::string(row.metric), std::string(row.help)));
    if (!entry) return entry.error();
    sockstatMetrics.push_back(std::move(*entry));
  }
  return Error();
}

void SockStatCollector::Collect(prom::SampleSink& sink) const {
  std::optional<CollectScratch> own;
  CollectScratch* scratch = ScratchOf(sink);
  if (scratch == nullptr) scratch = &own.emplace();
  // Extended, the one read of the file also serves the extras (UDPLITE and
  // the memory in bytes); the eleven gauges come out the same either way.
  auto table = extras_ ? readSockStatAllTags(path_, SockStatKeys::kKnown, scratch->buffer)
                       : readSockStat(path_, SockStatKeys::kKnown, scratch->buffer);
  if (table) {
    for (size_t i = 0; i < kSockStatGaugeCount; ++i) {
      if (const double* value = table->Find(static_cast<SockStatKey>(i))) {
        sockstatMetrics[i].collect(sink, {}, *value);
      }
    }
  }
  // Without a table: no gauges of this file this scrape; the scrape itself
  // still succeeds.
  if (extras_) extras_->Collect(sink, table ? &*table : nullptr);
}

Result<std::shared_ptr<SockStatCollector>> NewSockStatCollector(
    std::string path, std::shared_ptr<const SockStatExtras> extras) {
  std::shared_ptr<SockStatCollector> collector(
      new SockStatCollector(std::move(path), std::move(extras)));
  if (Error error = collector->Init()) {
    return std::unexpected(
        Error::Wrap("socket statistics collector: " + std::string(error.Message()), error));
  }
  return collector;
}

}  // namespace quillon::metrics
