#include "internal/metrics/sockstat.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>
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
  return field.size() == N - 1 && std::memcmp(field.data(), word, N - 1) == 0;
}

// Up to 15 plain digits are exact in a double, and every value the kernel
// writes is such; anything else takes the full grammar. Such a number fits
// int64, whose conversion to double needs no unsigned fix-up.
constexpr size_t kExactDigits = 15;

// The plain digits from `at` on, as a number in `n`; where they end.
inline const char* ReadDigits(const char* at, const char* end, uint64_t& n) {
  n = 0;
  unsigned d;
  while (at != end && (d = static_cast<unsigned char>(*at) - unsigned{'0'}) <= 9) {
    n = n * 10 + d;
    ++at;
  }
  return at;
}

// The value of a field of `digits` plain digits read as `n`, or of the whole
// field by the full grammar when it is more than such digits.
inline double FieldValue(std::string_view field, size_t digits, uint64_t n) {
  if (digits == field.size() && digits <= kExactDigits) {
    return static_cast<double>(static_cast<int64_t>(n));
  }
  return platform::strconv::ParseFloatOrZero(field);
}

double ParseValue(std::string_view field) {
  uint64_t n;
  const char* end = ReadDigits(field.data(), field.data() + field.size(), n);
  return FieldValue(field, static_cast<size_t>(end - field.data()), n);
}

constexpr uint64_t kEveryByte = 0x0101010101010101u;
constexpr uint64_t kHighBits = 0x8080808080808080u;

uint64_t Load8(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

bool HasHighByte(std::string_view line) {
  const char* p = line.data();
  size_t size = line.size();
  uint64_t any = 0;
  if (size >= 8) {
    for (size_t i = 0; i + 8 <= size; i += 8) any |= Load8(p + i);
    // The last word may overlap the one before; it only ORs bytes again.
    any |= Load8(p + size - 8);
  } else {
    for (size_t i = 0; i < size; ++i) any |= static_cast<unsigned char>(p[i]);
  }
  return (any & kHighBits) != 0;
}

// The six ASCII white-space bytes as bits, so a test is one shift.
constexpr uint64_t kAsciiSpaces = (uint64_t{1} << ' ') | (uint64_t{1} << '\t') |
                                  (uint64_t{1} << '\n') | (uint64_t{1} << '\v') |
                                  (uint64_t{1} << '\f') | (uint64_t{1} << '\r');
inline bool IsAsciiSpace(char c) {
  auto b = static_cast<unsigned char>(c);
  return b <= ' ' && ((kAsciiSpaces >> b) & 1) != 0;
}

// The high bit of every byte of `word` that is ASCII white space, for a word
// of ASCII bytes only. With each byte's high bit set first, the per-byte
// subtractions never borrow into the next byte.
inline uint64_t AsciiSpaceBytes(uint64_t word) {
  uint64_t high = word | kHighBits;
  uint64_t fromTab = high - kEveryByte * '\t';       // high bit kept: byte >= '\t'
  uint64_t pastCr = high - kEveryByte * ('\r' + 1);  // high bit kept: byte > '\r'
  uint64_t notBlank = ((word ^ (kEveryByte * ' ')) | kHighBits) - kEveryByte;  // kept: byte != ' '
  return ((fromTab & ~pastCr) | ~notBlank) & kHighBits;
}

// The fields of a line with no byte above ASCII, where white space is the
// six ASCII bytes; a value's digits are read on the same pass.
class AsciiFields {
 public:
  explicit AsciiFields(std::string_view line) : at_(line.data()), end_(line.data() + line.size()) {}

  bool Next(std::string_view& field) {
    // Locals, so the loops keep the position in a register.
    const char* at = at_;
    while (at != end_ && IsAsciiSpace(*at)) ++at;
    if (at == end_) return false;
    const char* start = at;
    // A word at a time while one fits in the line; names and tags are short.
    while (end_ - at >= 8) {
      if (uint64_t spaces = AsciiSpaceBytes(Load8(at))) {
        at += std::countr_zero(spaces) / 8;
        field = std::string_view(start, static_cast<size_t>(at - start));
        at_ = at;
        return true;
      }
      at += 8;
    }
    while (at != end_ && !IsAsciiSpace(*at)) ++at;
    field = std::string_view(start, static_cast<size_t>(at - start));
    at_ = at;
    return true;
  }

  bool NextValue(double& value) {
    const char* at = at_;
    while (at != end_ && IsAsciiSpace(*at)) ++at;
    if (at == end_) return false;
    const char* start = at;
    uint64_t n;
    at = ReadDigits(at, end_, n);
    auto digits = static_cast<size_t>(at - start);
    while (at != end_ && !IsAsciiSpace(*at)) ++at;
    value = FieldValue(std::string_view(start, static_cast<size_t>(at - start)), digits, n);
    at_ = at;
    return true;
  }

 private:
  const char* at_;
  const char* end_;
};

// The fields of a line with a byte above ASCII, split at every Unicode
// white-space character; bytes that are not valid UTF-8 are never white
// space.
class UnicodeFields {
 public:
  explicit UnicodeFields(std::string_view line) : rest_(line) {}

  bool Next(std::string_view& field) {
    rest_.remove_prefix(SpaceRun(0));
    if (rest_.empty()) return false;
    size_t end = 0;
    while (end < rest_.size() && SpaceLength(end) == 0) end += CharLength(end);
    field = rest_.substr(0, end);
    rest_.remove_prefix(end);
    return true;
  }

  bool NextValue(double& value) {
    std::string_view field;
    if (!Next(field)) return false;
    value = ParseValue(field);
    return true;
  }

 private:
  // Length of the white-space character at `at`, or 0 when there is none.
  size_t SpaceLength(size_t at) const {
    auto c = static_cast<unsigned char>(rest_[at]);
    if (c < 0x80) return platform::base::IsSpace(static_cast<char>(c)) ? 1 : 0;
    platform::strconv::DecodedRune r = platform::strconv::DecodeRune(rest_.substr(at));
    return IsUnicodeSpace(r.rune) ? r.size : 0;
  }
  size_t CharLength(size_t at) const {
    if (static_cast<unsigned char>(rest_[at]) < 0x80) return 1;
    return platform::strconv::DecodeRune(rest_.substr(at)).size;
  }
  size_t SpaceRun(size_t at) const {
    size_t n;
    while (at < rest_.size() && (n = SpaceLength(at)) > 0) at += n;
    return at;
  }

  std::string_view rest_;
};

using Key = SockStatKey;

// The tags whose pairs hold known keys; kOther for every other pair tag.
enum class Group { kTcp, kUdp, kFrag, kUdplite, kTcp6, kUdp6, kUdplite6, kRaw6, kFrag6, kOther };

// The known key a pair name makes under `group`, if any.
bool PairKey(Group group, std::string_view name, Key& key) {
  bool inuse = Is(name, "inuse");
  switch (group) {
    case Group::kTcp:
      if (inuse) return key = Key::kTcpInuse, true;
      if (Is(name, "orphan")) return key = Key::kTcpOrphan, true;
      if (Is(name, "tw")) return key = Key::kTcpTw, true;
      if (Is(name, "alloc")) return key = Key::kTcpAlloc, true;
      if (Is(name, "mem")) return key = Key::kTcpMem, true;
      return false;
    case Group::kUdp:
      if (inuse) return key = Key::kUdpInuse, true;
      if (Is(name, "mem")) return key = Key::kUdpMem, true;
      return false;
    case Group::kFrag:
      if (inuse) return key = Key::kFragInuse, true;
      if (Is(name, "memory")) return key = Key::kFragMemory, true;
      return false;
    case Group::kUdplite:
      return inuse && (key = Key::kUdpliteInuse, true);
    case Group::kTcp6:
      return inuse && (key = Key::kTcp6Inuse, true);
    case Group::kUdp6:
      return inuse && (key = Key::kUdp6Inuse, true);
    case Group::kUdplite6:
      return inuse && (key = Key::kUdplite6Inuse, true);
    case Group::kRaw6:
      return inuse && (key = Key::kRaw6Inuse, true);
    case Group::kFrag6:
      if (inuse) return key = Key::kFrag6Inuse, true;
      if (Is(name, "memory")) return key = Key::kFrag6Memory, true;
      return false;
    case Group::kOther:
      return false;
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
  for (std::string_view known : {"sockets_", "tcp_", "udp_", "raw_", "frag_"}) {
    if (prefix == known) return {};
  }
  return prefix;
}

Group PrefixGroup(std::string_view prefix) {
  if (Is(prefix, "udplite_")) return Group::kUdplite;
  if (Is(prefix, "tcp6_")) return Group::kTcp6;
  if (Is(prefix, "udp6_")) return Group::kUdp6;
  if (Is(prefix, "udplite6_")) return Group::kUdplite6;
  if (Is(prefix, "raw6_")) return Group::kRaw6;
  if (Is(prefix, "frag6_")) return Group::kFrag6;
  return Group::kOther;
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

template <class Fields>
void SetPairs(SockStatTable& table, Group group, std::string_view prefix, Fields& fields,
              bool others) {
  std::string_view name;
  double value;
  while (fields.Next(name) && fields.NextValue(value)) {
    Key known;
    if (PairKey(group, name, known)) {
      table.Set(known, value);
    } else if (others) {
      SetOtherPair(table, prefix, name, value);
    }
  }
}

template <class Fields>
void ParseFields(Fields& fields, SockStatTable& table, ParseMode mode) {
  std::string_view tag, second;
  double third;
  if (!fields.Next(tag)) return;
  if (Is(tag, "sockets:") || Is(tag, "RAW:")) {
    if (!fields.Next(second) || !fields.NextValue(third)) return;
    if (Is(tag, "sockets:") && Is(second, "used")) {
      table.Set(Key::kSocketsUsed, third);
    } else if (Is(tag, "RAW:") && Is(second, "inuse")) {
      table.Set(Key::kRawInuse, third);
    }
    return;
  }
  // Lines of fewer than three fields carry no complete pair, so the pair
  // walk skips them without a separate count.
  if (Is(tag, "TCP:")) {
    SetPairs(table, Group::kTcp, "tcp_", fields, mode.others);
  } else if (Is(tag, "UDP:")) {
    SetPairs(table, Group::kUdp, "udp_", fields, mode.others);
  } else if (Is(tag, "FRAG:")) {
    SetPairs(table, Group::kFrag, "frag_", fields, mode.others);
  } else if (mode.allTags) {
    char storage[64];
    std::string_view prefix = TagPrefix(tag, storage);
    if (!prefix.empty()) SetPairs(table, PrefixGroup(prefix), prefix, fields, mode.others);
  }
}

void ParseLine(std::string_view line, SockStatTable& table, ParseMode mode) {
  if (HasHighByte(line)) {
    UnicodeFields fields(line);
    ParseFields(fields, table, mode);
  } else {
    AsciiFields fields(line);
    ParseFields(fields, table, mode);
  }
}

// In SockStatKey order.
constexpr std::string_view kKeyNames[] = {
    "sockets_used", "tcp_inuse",  "tcp_orphan",     "tcp_tw",     "tcp_alloc",   "tcp_mem",
    "udp_inuse",    "udp_mem",    "raw_inuse",      "frag_inuse", "frag_memory", "udplite_inuse",
    "tcp6_inuse",   "udp6_inuse", "udplite6_inuse", "raw6_inuse", "frag6_inuse", "frag6_memory",
};
static_assert(std::size(kKeyNames) == kSockStatKeyCount);

bool KnownKey(std::string_view name, Key& key) {
  for (size_t i = 0; i < kSockStatKeyCount; ++i) {
    if (kKeyNames[i] == name) return key = static_cast<Key>(i), true;
  }
  return false;
}

}  // namespace

std::string_view SockStatKeyName(SockStatKey key) { return kKeyNames[static_cast<size_t>(key)]; }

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
  struct Row {
    std::string_view name;
    const char* help;
  };
  // In SockStatKey order; each name is "node_sockstat_" and its key.
  static constexpr Row kRows[] = {
      {"node_sockstat_sockets_used", "Total number of used sockets"},
      {"node_sockstat_tcp_inuse", "Number of TCP sockets in use"},
      {"node_sockstat_tcp_orphan", "Number of orphaned TCP sockets"},
      {"node_sockstat_tcp_tw", "Number of TCP sockets in TIME_WAIT state"},
      {"node_sockstat_tcp_alloc", "Number of allocated TCP sockets"},
      {"node_sockstat_tcp_mem", "Memory used by TCP sockets (in pages)"},
      {"node_sockstat_udp_inuse", "Number of UDP sockets in use"},
      {"node_sockstat_udp_mem", "Memory used by UDP sockets (in pages)"},
      {"node_sockstat_raw_inuse", "Number of RAW sockets in use"},
      {"node_sockstat_frag_inuse", "Number of FRAG sockets in use"},
      {"node_sockstat_frag_memory", "Memory used by FRAG sockets (in pages)"},
  };
  static_assert(std::size(kRows) == kSockStatGaugeCount);
  static_assert([] {
    constexpr std::string_view kPrefix = "node_sockstat_";
    for (size_t i = 0; i < kSockStatGaugeCount; ++i) {
      std::string_view name = kRows[i].name;
      if (!name.starts_with(kPrefix) || name.substr(kPrefix.size()) != kKeyNames[i]) return false;
    }
    return true;
  }());
  sockstatMetrics.reserve(kSockStatGaugeCount);
  for (const Row& row : kRows) {
    Result<baseMetrics> entry = baseMetrics::New(prom::MetricDescriptor::New(std::string(row.name), row.help));
    if (!entry) return entry.error();
    sockstatMetrics.push_back(std::move(*entry));
  }
  std::iota(nameOrder_.begin(), nameOrder_.end(), uint8_t{0});
  std::sort(nameOrder_.begin(), nameOrder_.end(), [this](uint8_t a, uint8_t b) {
    return sockstatMetrics[a].Desc().FqName() < sockstatMetrics[b].Desc().FqName();
  });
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
    for (uint8_t i : nameOrder_) {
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
