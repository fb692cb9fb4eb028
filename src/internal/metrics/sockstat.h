// The kernel's socket statistics file, read into a table, and the collector
// that turns that table into the exporter's socket gauges.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/metrics/metrics.h"
#include "platform/errors/error.h"
#include "platform/prom/model.h"

namespace quillon::metrics {

class SockStatExtras;  // sockstat_extras.h

// Key ("sockets_used", "raw_inuse", "tcp_<name>", "udp_<name>",
// "frag_<name>") to value, in the order the keys first appear; a later value
// for a key replaces the earlier one. The file holds about a dozen short
// keys, so a flat list (one allocation, keys within the strings' inline
// storage) searched from the front is all it needs.
class SockStatTable {
 public:
  using Entry = std::pair<std::string, double>;

  void Set(std::string_view key, double value);
  // The value of `key`, or nullptr.
  const double* Find(std::string_view key) const;
  const std::vector<Entry>& Entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// Reads and parses the file at `path` with one open, read to the end and
// close. Fails with the open or read error, or when a line is longer than
// 65,535 bytes before its line feed; a failed call returns no partial table.
// Malformed lines are skipped and malformed values read as 0 (±Inf beyond
// the double range). Shares nothing between calls.
Result<SockStatTable> readSockStat(const std::string& path);

// Like readSockStat, but a line whose first field is any other tag ending in
// a colon is read as pairs under the tag in lower case: "UDPLITE: inuse 0"
// sets "udplite_inuse", and "TCP6: inuse 3" of the IPv6 file "tcp6_inuse".
// A tag that is one of the five in another case ("tcp:") is still ignored,
// so the keys of the eleven gauges come out as readSockStat gives them.
Result<SockStatTable> readSockStatAllTags(const std::string& path);
// The same rules over text already read, with no limit on a line's length.
void parseSockStatAllTags(std::string_view text, SockStatTable& table);

inline constexpr std::string_view kSockStatPath = "/proc/net/sockstat";

// The socket statistics collector: eleven gauges, one per known key.
// Collect may run on several threads at once; the gauge table is only read.
class SockStatCollector final : public platform::prom::Metric {
 public:
  // Reads the collector's file and puts one gauge per known key into the
  // sink; puts nothing when the file cannot be read. Extended, it then puts
  // the extras' series too.
  void Collect(platform::prom::SampleSink& sink) const override;

  // Adds the extras' series to every later Collect. Call during set-up only,
  // before the first Collect: the collector is read without a lock.
  void Extend(std::shared_ptr<const SockStatExtras> extras);

 private:
  friend Result<std::shared_ptr<SockStatCollector>> NewSockStatCollector(std::string path);
  explicit SockStatCollector(std::string path) : path_(std::move(path)) {}
  // Fills the gauge table; fails with the first descriptor that is broken.
  Error Init();

  std::string path_;
  std::map<std::string, baseMetrics, std::less<>> sockstatMetrics;
  std::shared_ptr<const SockStatExtras> extras_;
};

// A collector over `path`: /proc/net/sockstat, or a fixture in tests. Fails
// when a gauge of the table has a broken descriptor, so that fault ends the
// start and never reaches a scrape.
Result<std::shared_ptr<SockStatCollector>> NewSockStatCollector(
    std::string path = std::string(kSockStatPath));

}  // namespace quillon::metrics
