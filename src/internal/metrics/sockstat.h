// The kernel's socket statistics file, read into a table, and the collector
// that turns that table into the exporter's socket gauges.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/metrics/metrics.h"
#include "internal/metrics/scratch.h"
#include "platform/errors/error.h"
#include "platform/prom/model.h"

namespace quillon::metrics {

class SockStatExtras;  // sockstat_extras.h

// The keys the program reads by name: the eleven gauges' (in the gauge
// table's order) and, for the extended set, UDPLITE's and the IPv6 file's.
enum class SockStatKey : uint8_t {
  kSocketsUsed,
  kTcpInuse,
  kTcpOrphan,
  kTcpTw,
  kTcpAlloc,
  kTcpMem,
  kUdpInuse,
  kUdpMem,
  kRawInuse,
  kFragInuse,
  kFragMemory,
  kUdpliteInuse,
  kTcp6Inuse,
  kUdp6Inuse,
  kUdplite6Inuse,
  kRaw6Inuse,
  kFrag6Inuse,
  kFrag6Memory,
};
inline constexpr size_t kSockStatGaugeCount = 11;
inline constexpr size_t kSockStatKeyCount = static_cast<size_t>(SockStatKey::kFrag6Memory) + 1;
static_assert(kSockStatGaugeCount == static_cast<size_t>(SockStatKey::kFragMemory) + 1);

// One known key: its name in the table, and the series it becomes. The
// name is the line's tag in lower case, "_", and the pair's name, which is
// how the parser finds it.
struct SockStatKeyRow {
  std::string_view key;
  std::string_view metric;
  std::string_view help;
};

// In SockStatKey order. The one table of the known keys: it drives the
// parse (which pairs are known), SockStatKeyName and the series of the
// collector (the eleven) and of the extras (the rest).
inline constexpr SockStatKeyRow kSockStatKeys[] = {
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
    {"udplite_inuse", "node_sockstat_udplite_inuse", "Number of UDPLITE sockets in use"},
    {"tcp6_inuse", "node_sockstat_tcp6_inuse", "Number of TCP6 sockets in use"},
    {"udp6_inuse", "node_sockstat_udp6_inuse", "Number of UDP6 sockets in use"},
    {"udplite6_inuse", "node_sockstat_udplite6_inuse", "Number of UDPLITE6 sockets in use"},
    {"raw6_inuse", "node_sockstat_raw6_inuse", "Number of RAW6 sockets in use"},
    {"frag6_inuse", "node_sockstat_frag6_inuse", "Number of FRAG6 sockets in use"},
    // The kernel writes this one in bytes already.
    {"frag6_memory", "node_sockstat_frag6_memory_bytes", "Memory used by FRAG6 sockets (in bytes)"},
};
static_assert(std::size(kSockStatKeys) == kSockStatKeyCount);
static_assert([] {
  constexpr std::string_view kPrefix = "node_sockstat_";
  for (const SockStatKeyRow& row : kSockStatKeys) {
    std::string_view rest = row.metric.substr(row.metric.starts_with(kPrefix) ? kPrefix.size() : 0);
    if (!row.metric.starts_with(kPrefix) || !rest.starts_with(row.key)) return false;
    std::string_view suffix = rest.substr(row.key.size());
    if (!suffix.empty() && suffix != "_bytes") return false;
  }
  return true;
}(), "each series is node_sockstat_ and its key (and _bytes for bytes)");

// "sockets_used" for SockStatKey::kSocketsUsed, and so on.
constexpr std::string_view SockStatKeyName(SockStatKey key) {
  return kSockStatKeys[static_cast<size_t>(key)].key;
}

// Key ("sockets_used", "raw_inuse", "tcp_<name>", "udp_<name>",
// "frag_<name>") to value; a later value for a key replaces the earlier one.
// The known keys live in a fixed array, so a table that holds only those
// never allocates; any other key is kept in a list beside it.
class SockStatTable {
 public:
  using Entry = std::pair<std::string_view, double>;
  class EntryIterator;
  class EntryRange;

  void Set(SockStatKey key, double value) {
    values_[Index(key)] = value;
    present_ |= Bit(key);
  }
  void Set(std::string_view key, double value);
  // The value of `key`, or nullptr.
  const double* Find(SockStatKey key) const {
    return (present_ & Bit(key)) != 0 ? &values_[Index(key)] : nullptr;
  }
  const double* Find(std::string_view key) const;
  // Every key with its value: the known keys in SockStatKey order, then the
  // others in the order they first appeared. Views into the table, valid
  // while it is unchanged.
  EntryRange Entries() const;

 private:
  static constexpr size_t Index(SockStatKey key) { return static_cast<size_t>(key); }
  static constexpr uint32_t Bit(SockStatKey key) { return uint32_t{1} << Index(key); }
  void setOther(std::string_view key, double value);

  std::array<double, kSockStatKeyCount> values_{};
  uint32_t present_ = 0;  // bit i: values_[i] is set
  static_assert(kSockStatKeyCount <= 32);
  std::vector<std::pair<std::string, double>> others_;
};

class SockStatTable::EntryIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = Entry;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = Entry;

  EntryIterator(const SockStatTable* table, size_t index) : table_(table), index_(index) {
    skipAbsent();
  }
  Entry operator*() const {
    if (index_ < kSockStatKeyCount) {
      return {SockStatKeyName(static_cast<SockStatKey>(index_)), table_->values_[index_]};
    }
    const auto& other = table_->others_[index_ - kSockStatKeyCount];
    return {other.first, other.second};
  }
  EntryIterator& operator++() {
    ++index_;
    skipAbsent();
    return *this;
  }
  EntryIterator operator++(int) {
    EntryIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const EntryIterator& other) const { return index_ == other.index_; }

 private:
  void skipAbsent() {
    while (index_ < kSockStatKeyCount && (table_->present_ & (uint32_t{1} << index_)) == 0)
      ++index_;
  }

  const SockStatTable* table_;
  size_t index_;
};

class SockStatTable::EntryRange {
 public:
  explicit EntryRange(const SockStatTable* table) : table_(table) {}
  EntryIterator begin() const { return {table_, 0}; }
  EntryIterator end() const { return {table_, kSockStatKeyCount + table_->others_.size()}; }

 private:
  const SockStatTable* table_;
};

inline SockStatTable::EntryRange SockStatTable::Entries() const { return EntryRange(this); }

// Which keys a read sets: every key the file yields, or only the known ones
// (SockStatKey), which is all a scrape needs and never allocates.
enum class SockStatKeys { kAll, kKnown };

// Reads and parses the file at `path` with one open, read to the end and
// close. Fails with the open or read error, or when a line is longer than
// 65,535 bytes before its line feed; a failed call returns no partial table.
// Malformed lines are skipped and malformed values read as 0 (±Inf beyond
// the double range). Shares nothing between calls.
[[nodiscard]] Result<SockStatTable> readSockStat(const std::string& path, SockStatKeys keys = SockStatKeys::kAll);
// The same, reading through `buffer` (a collector's, reused).
[[nodiscard]] Result<SockStatTable> readSockStat(const std::string& path, SockStatKeys keys, ReadBuffer& buffer);

// Like readSockStat, but a line whose first field is any other tag ending in
// a colon is read as pairs under the tag in lower case: "UDPLITE: inuse 0"
// sets "udplite_inuse", and "TCP6: inuse 3" of the IPv6 file "tcp6_inuse".
// A tag that is one of the five in another case ("tcp:") is still ignored,
// so the keys of the eleven gauges come out as readSockStat gives them.
[[nodiscard]] Result<SockStatTable> readSockStatAllTags(const std::string& path,
                                          SockStatKeys keys = SockStatKeys::kAll);
[[nodiscard]] Result<SockStatTable> readSockStatAllTags(const std::string& path, SockStatKeys keys,
                                          ReadBuffer& buffer);
// The same rules over text already read, with no limit on a line's length.
void parseSockStatAllTags(std::string_view text, SockStatTable& table,
                          SockStatKeys keys = SockStatKeys::kAll);

inline constexpr std::string_view kSockStatPath = "/proc/net/sockstat";

// The socket statistics collector: eleven gauges, one per known key, and the
// extras' series when it was made with them. Fixed once made, so Collect may
// run on several threads at once, each with its own scratch.
class SockStatCollector final : public platform::prom::Metric {
 public:
  // Reads the collector's file (through the sink's CollectScratch, when it
  // has one) and puts one gauge per known key into the sink; puts nothing
  // when the file cannot be read. With extras, it then puts their series.
  void Collect(platform::prom::SampleSink& sink) const override;

 private:
  friend Result<std::shared_ptr<SockStatCollector>> NewSockStatCollector(
      std::string path, std::shared_ptr<const SockStatExtras> extras);
  SockStatCollector(std::string path, std::shared_ptr<const SockStatExtras> extras)
      : path_(std::move(path)), extras_(std::move(extras)) {}
  // Fills the gauge table; fails with the first descriptor that is broken.
  Error Init();

  std::string path_;
  // Indexed by SockStatKey: the eleven gauges' entries.
  std::vector<baseMetrics> sockstatMetrics;
  std::shared_ptr<const SockStatExtras> extras_;
};

// A collector over `path` (/proc/net/sockstat, or a fixture in tests), with
// the extras' series when `extras` is set. Fails when a gauge of the table
// has a broken descriptor, so that fault ends the start and never reaches a
// scrape.
[[nodiscard]] Result<std::shared_ptr<SockStatCollector>> NewSockStatCollector(
    std::string path = std::string(kSockStatPath),
    std::shared_ptr<const SockStatExtras> extras = nullptr);

}  // namespace quillon::metrics
