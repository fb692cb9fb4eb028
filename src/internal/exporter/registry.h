// The exporter's own list of collectors, and its hand-over to the
// exposition registry as one unchecked collector.
#pragma once

#include <memory>
#include <shared_mutex>
#include <vector>

#include "platform/prom/model.h"
#include "platform/prom/registry.h"

namespace quillon::exporter {

class Registry final : public platform::prom::Collector {
 public:
  // Appends the collector; checks nothing, so one registered twice is
  // collected twice.
  void Register(std::shared_ptr<const platform::prom::Metric> metric);
  // A snapshot of the members in registration order.
  std::vector<std::shared_ptr<const platform::prom::Metric>> GetMetrics() const;

  // Reports no descriptor: the exposition registry takes this registry
  // unchecked.
  void Describe(
      std::vector<std::shared_ptr<const platform::prom::MetricDescriptor>>& out) const override;
  // Collects every member in registration order into the same sink, without
  // holding the lock while they collect.
  void Collect(platform::prom::SampleSink& sink) const override;

 private:
  std::vector<std::shared_ptr<const platform::prom::Metric>> metrics;
  mutable std::shared_mutex mu;  // guards metrics
};

// Registers `members` into `promReg` as its one unchecked collector. The
// refusal, which an unchecked collector never meets, is returned.
[[nodiscard]] Error RegisterPrometheus(platform::prom::Registry& promReg,
                                       std::shared_ptr<Registry> members);

}  // namespace quillon::exporter
