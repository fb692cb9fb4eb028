// The kernel's socket statistics file, read into a table, and the collector
// that turns that table into the exporter's socket gauges.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/metrics/metrics.h"
#include "platform/errors/error.h"
#include "platform/prom/model.h"

namespace quillon::metrics {

// Key ("sockets_used", "raw_inuse", "tcp_<name>", "udp_<name>",
// "frag_<name>") to value, as the file gives them; a later value for a key
// replaces the earlier one. The file holds about a dozen short keys, so they
// sit in one flat list (a single allocation, keys within the strings' inline
// storage); past kIndexFrom keys a hash index keeps a strange file linear.
class SockStatTable {
 public:
  using value_type = std::pair<std::string, double>;
  using const_iterator = std::vector<value_type>::const_iterator;
  static constexpr size_t kIndexFrom = 32;

  void insert_or_assign(std::string_view key, double value);
  // The value of `key`, or nullptr.
  const double* find(std::string_view key) const;
  // The value of `key`; throws std::out_of_range when there is none.
  double at(std::string_view key) const;
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  size_t Position(std::string_view key) const;

  std::vector<value_type> entries_;
  // Key to position in entries_, once there are kIndexFrom keys.
  std::unordered_map<std::string, size_t, Hash, std::equal_to<>> index_;
};

// Reads and parses the file at `path` with one open, read to the end and
// close. Fails with the open or read error, or when a line is longer than
// 65,535 bytes before its line feed; a failed call returns no partial table.
// Malformed lines are skipped and malformed values read as 0 (±Inf beyond
// the double range). Shares nothing between calls.
Result<SockStatTable> readSockStat(const std::string& path);

// The socket statistics collector: eleven gauges, one per known key.
// Collect may run on several threads at once; the gauge table is only read.
class SockStatCollector final : public platform::prom::Metric {
 public:
  // Fills the gauge table; called once by NewSockStatCollector.
  void Init();
  // Reads /proc/net/sockstat and puts one gauge per known key into the sink;
  // puts nothing when the file cannot be read.
  void Collect(platform::prom::SampleSink& sink) const override;

 private:
  friend class SockStatCollectorTest;
  // Collect over any file; the tests use fixtures.
  void collectFrom(const std::string& path, platform::prom::SampleSink& sink) const;

  std::map<std::string, baseMetrics, std::less<>> sockstatMetrics;
};

std::shared_ptr<SockStatCollector> NewSockStatCollector();

}  // namespace quillon::metrics
