// The per-namespace socket statistics (settings key namespace_sockstat):
// one gauge per per-namespace field for every network namespace on the host
// but the exporter's own, labelled with the pod UID or container id of its
// owner, and two gauges of the namespaces seen and left out.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/metrics/metrics.h"
#include "internal/metrics/netns_fields.h"
#include "internal/metrics/netns_scan.h"
#include "platform/errors/error.h"
#include "platform/prom/model.h"

namespace quillon::metrics {

inline constexpr std::string_view kNetnsProcRoot = "/proc";

// Fails unless `path` is a mounted procfs: in a fixture tree or on another
// file system the pids and their files would name nothing.
Error CheckProcfs(const std::string& path);

// Collect may run on several threads at once. One of them scans; one that
// finds a scan running waits up to `wait` for it and then serves the last
// complete scan (nothing before the first). A scan that fails serves the
// last complete one too.
class NetnsCollector final : public platform::prom::Metric {
 public:
  void Collect(platform::prom::SampleSink& sink) const override;

 private:
  friend Result<std::shared_ptr<NetnsCollector>> NewNetnsCollector(std::string, size_t,
                                                                   std::chrono::milliseconds);
  NetnsCollector(std::string procRoot, size_t maxServed, std::chrono::milliseconds wait);
  Error init();
  std::shared_ptr<const NetnsScan> current() const;

  std::vector<baseMetrics> fields_;  // indexed by NetnsField
  std::vector<baseMetrics> counts_;  // namespaces seen, left out
  std::chrono::milliseconds wait_;

  mutable std::mutex mu_;  // guards the three below; the scanner is the scanning thread's
  mutable std::condition_variable scanned_;
  mutable bool scanning_ = false;
  mutable std::shared_ptr<const NetnsScan> last_;
  mutable NamespaceScanner scanner_;
};

// The collector over the procfs at `procRoot`, serving at most `maxServed`
// owners. The caller checks the root with CheckProcfs first.
Result<std::shared_ptr<NetnsCollector>> NewNetnsCollector(
    std::string procRoot, size_t maxServed,
    std::chrono::milliseconds wait = std::chrono::milliseconds(100));

}  // namespace quillon::metrics
