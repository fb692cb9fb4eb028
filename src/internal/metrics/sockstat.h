// The kernel's socket statistics file, read into a table, and the collector
// that turns that table into the exporter's socket gauges.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/metrics/metrics.h"
#include "platform/errors/error.h"
#include "platform/prom/model.h"

namespace quillon::metrics {

// Key ("sockets_used", "raw_inuse", "tcp_<name>", "udp_<name>",
// "frag_<name>") to value, as the file gives them.
using SockStatTable = std::unordered_map<std::string, double>;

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
