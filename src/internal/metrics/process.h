// The process_* series every Prometheus client library serves about its own
// process, under the same names and help texts, so the dashboards and alerts
// written for any exporter find them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/error.h"
#include "platform/prom/model.h"

namespace quillon::metrics {

struct ProcessStats {
  double cpuSeconds = 0;  // user and system time
  double residentBytes = 0;
  double virtualBytes = 0;
  double startTimeSeconds = 0;  // since the epoch
  std::optional<double> openFds;
  std::optional<double> maxFds;
};

// The fields of a /proc/<pid>/stat line (see proc(5)), with the clock tick
// rate, the page size and the boot time (btime of /proc/stat) they need.
// The command name may hold spaces and parentheses: fields are counted from
// its last ")". Error: "malformed stat line".
Result<ProcessStats> ParseProcessStat(std::string_view stat, double ticksPerSecond, double pageSize,
                                      double bootTimeSeconds);

// btime of a /proc/stat text. Error: "no btime line".
Result<double> ParseBootTime(std::string_view procStat);

// Reads the calling process's figures under `procRoot`.
Result<ProcessStats> ReadProcessStats(const std::string& procRoot = "/proc");

class ProcessCollector final : public platform::prom::Metric {
 public:
  ProcessCollector();
  // Puts the six series; nothing when /proc cannot be read, and no
  // descriptor series when the descriptor folder cannot be.
  void Collect(platform::prom::SampleSink& sink) const override;

 private:
  std::shared_ptr<const platform::prom::MetricDescriptor> cpu_, resident_, virtual_, start_,
      openFds_, maxFds_;
};

}  // namespace quillon::metrics
