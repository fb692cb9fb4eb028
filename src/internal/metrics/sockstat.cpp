#include "internal/metrics/sockstat.h"

#include <algorithm>

#include "internal/metrics/sockstat_extras.h"
#include "platform/base/ascii.h"
#include "platform/base/file.h"
#include "platform/strconv/number.h"
#include "platform/strconv/quote.h"

namespace quillon::metrics {
namespace {

namespace prom = platform::prom;

// A line and its line feed must fit in this; longer lines fail the read.
constexpr size_t kLineBuffer = 65536;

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

// Hands out the fields of one line in order. Lines with a byte above ASCII
// are split at every Unicode white-space character; bytes that are not valid
// UTF-8 are never white space.
class Fields {
 public:
  explicit Fields(std::string_view line) : rest_(line) {
    for (char c : line) {
      if (static_cast<unsigned char>(c) >= 0x80) {
        unicode_ = true;
        break;
      }
    }
  }

  bool Next(std::string_view& field) {
    rest_.remove_prefix(SpaceRun(0));
    if (rest_.empty()) return false;
    size_t end = 0;
    while (end < rest_.size() && SpaceLength(end) == 0) end += CharLength(end);
    field = rest_.substr(0, end);
    rest_.remove_prefix(end);
    return true;
  }

 private:
  // Length of the white-space character at `at`, or 0 when there is none.
  size_t SpaceLength(size_t at) const {
    auto c = static_cast<unsigned char>(rest_[at]);
    if (c < 0x80) return platform::base::IsSpace(static_cast<char>(c)) ? 1 : 0;
    if (!unicode_) return 0;
    platform::strconv::DecodedRune r = platform::strconv::DecodeRune(rest_.substr(at));
    return IsUnicodeSpace(r.rune) ? r.size : 0;
  }
  size_t CharLength(size_t at) const {
    if (!unicode_ || static_cast<unsigned char>(rest_[at]) < 0x80) return 1;
    return platform::strconv::DecodeRune(rest_.substr(at)).size;
  }
  size_t SpaceRun(size_t at) const {
    size_t n;
    while (at < rest_.size() && (n = SpaceLength(at)) > 0) at += n;
    return at;
  }

  std::string_view rest_;
  bool unicode_ = false;
};

void SetPairs(SockStatTable& table, std::string_view prefix, Fields& fields) {
  std::string_view name, value;
  char short_key[64];
  std::string long_key;
  while (fields.Next(name) && fields.Next(value)) {
    std::string_view key;
    if (prefix.size() + name.size() <= sizeof short_key) {
      prefix.copy(short_key, prefix.size());
      name.copy(short_key + prefix.size(), name.size());
      key = std::string_view(short_key, prefix.size() + name.size());
    } else {
      long_key.assign(prefix).append(name);
      key = long_key;
    }
    table.Set(key, platform::strconv::ParseFloatOrZero(value));
  }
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

void ParseLine(std::string_view line, SockStatTable& table, bool allTags) {
  Fields fields(line);
  std::string_view tag, second, third;
  if (!fields.Next(tag)) return;
  if (tag == "sockets:" || tag == "RAW:") {
    if (!fields.Next(second) || !fields.Next(third)) return;
    if (tag == "sockets:" && second == "used") {
      table.Set("sockets_used", platform::strconv::ParseFloatOrZero(third));
    } else if (tag == "RAW:" && second == "inuse") {
      table.Set("raw_inuse", platform::strconv::ParseFloatOrZero(third));
    }
    return;
  }
  // Lines of fewer than three fields carry no complete pair, so the pair
  // walk skips them without a separate count.
  if (tag == "TCP:") {
    SetPairs(table, "tcp_", fields);
  } else if (tag == "UDP:") {
    SetPairs(table, "udp_", fields);
  } else if (tag == "FRAG:") {
    SetPairs(table, "frag_", fields);
  } else if (allTags) {
    char storage[64];
    std::string_view prefix = TagPrefix(tag, storage);
    if (!prefix.empty()) SetPairs(table, prefix, fields);
  }
}

// The one lookup of the table: a search from the front.
template <class Entries>
auto Lookup(Entries& entries, std::string_view key) {
  return std::find_if(entries.begin(), entries.end(),
                      [key](const SockStatTable::Entry& entry) { return entry.first == key; });
}

}  // namespace

void SockStatTable::Set(std::string_view key, double value) {
  auto found = Lookup(entries_, key);
  if (found != entries_.end()) {
    found->second = value;
    return;
  }
  if (entries_.empty()) entries_.reserve(16);
  entries_.emplace_back(std::string(key), value);
}

const double* SockStatTable::Find(std::string_view key) const {
  auto found = Lookup(entries_, key);
  return found == entries_.end() ? nullptr : &found->second;
}

namespace {

Result<SockStatTable> readSockStatLines(const std::string& path, bool allTags) {
  Result<platform::base::UniqueFd> file = platform::base::OpenForReading(path);
  if (!file) return std::unexpected(file.error());

  // One line buffer per thread, made on first use and left uncleared: only
  // the pages a read fills are ever touched.
  thread_local std::unique_ptr<char[]> storage;
  if (!storage) storage = std::make_unique_for_overwrite<char[]>(kLineBuffer);

  platform::base::LineReader lines(file->Get(), path, {storage.get(), kLineBuffer});
  SockStatTable table;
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
    ParseLine(line, table, allTags);
  }
}

}  // namespace

Result<SockStatTable> readSockStat(const std::string& path) {
  return readSockStatLines(path, false);
}

Result<SockStatTable> readSockStatAllTags(const std::string& path) {
  return readSockStatLines(path, true);
}

void parseSockStatAllTags(std::string_view text, SockStatTable& table) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ParseLine(line, table, true);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

Error SockStatCollector::Init() {
  struct Row {
    const char* key;
    const char* name;
    const char* help;
  };
  static constexpr Row kRows[] = {
      {"sockets_used", "node_sockstat_sockets_used", "Total number of used sockets"},
      {"tcp_inuse", "node_sockstat_tcp_inuse", "Number of TCP sockets in use"},
      {"tcp_orphan", "node_sockstat_tcp_orphan", "Number of orphaned TCP sockets"},
      {"tcp_tw", "node_sockstat_tcp_tw", "Number of TCP sockets in TIME_WAIT state"},
      {"tcp_alloc", "node_sockstat_tcp_alloc", "Number of allocated TCP sockets"},
      {"tcp_mem", "node_sockstat_tcp_mem", "Memory used by TCP sockets (in pages)"},
      {"udp_inuse", "node_sockstat_udp_inuse", "Number of UDP sockets in use"},
      {"udp_mem", "node_sockstat_udp_mem", "Memory used by UDP sockets (in pages)"},
      {"raw_inuse", "node_sockstat_raw_inuse", "Number of RAW sockets in use"},
      {"frag_inuse", "node_sockstat_frag_inuse", "Number of FRAG sockets in use"},
      {"frag_memory", "node_sockstat_frag_memory", "Memory used by FRAG sockets (in pages)"},
  };
  for (const Row& row : kRows) {
    Result<baseMetrics> entry = baseMetrics::New(prom::MetricDescriptor::New(row.name, row.help));
    if (!entry) return entry.error();
    sockstatMetrics.insert_or_assign(row.key, std::move(*entry));
  }
  return Error();
}

void SockStatCollector::Collect(prom::SampleSink& sink) const {
  // Extended, the one read of the file also serves the extras (UDPLITE and
  // the memory in bytes); the eleven gauges come out the same either way.
  auto table = extras_ ? readSockStatAllTags(path_) : readSockStat(path_);
  if (table) {
    for (const auto& [key, value] : table->Entries()) {
      auto entry = sockstatMetrics.find(key);
      if (entry != sockstatMetrics.end()) entry->second.collect(sink, {}, value);
    }
  }
  // Without a table: no gauges of this file this scrape; the scrape itself
  // still succeeds.
  if (extras_) extras_->Collect(sink, table ? &*table : nullptr);
}

void SockStatCollector::Extend(std::shared_ptr<const SockStatExtras> extras) {
  extras_ = std::move(extras);
}

Result<std::shared_ptr<SockStatCollector>> NewSockStatCollector(std::string path) {
  std::shared_ptr<SockStatCollector> collector(new SockStatCollector(std::move(path)));
  if (Error error = collector->Init()) {
    return std::unexpected(Error::Wrap("socket statistics collector: " + std::string(error.Message()), error));
  }
  return collector;
}

}  // namespace quillon::metrics
