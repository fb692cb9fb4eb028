#include "internal/exporter/registry.h"

#include <boost/container/small_vector.hpp>

#include <mutex>

namespace quillon::exporter {

void Registry::Register(std::shared_ptr<const platform::prom::Metric> metric) {
  std::unique_lock lock(mu);
  metrics.push_back(std::move(metric));
}

std::vector<std::shared_ptr<const platform::prom::Metric>> Registry::GetMetrics() const {
  std::shared_lock lock(mu);
  return metrics;
}

void Registry::Describe(
    std::vector<std::shared_ptr<const platform::prom::MetricDescriptor>>& /*out*/) const {}

void Registry::Collect(platform::prom::SampleSink& sink) const {
  // A member is never removed and the list keeps it alive as long as this
  // registry, so the copy taken under the lock holds plain pointers: no count
  // changes, and a handful fit on the stack.
  boost::container::small_vector<const platform::prom::Metric*, 8> snapshot;
  {
    std::shared_lock lock(mu);
    for (const auto& metric : metrics) snapshot.push_back(metric.get());
  }
  for (const platform::prom::Metric* metric : snapshot) metric->Collect(sink);
}

Error RegisterPrometheus(platform::prom::Registry& promReg, std::shared_ptr<Registry> members) {
  return promReg.Register(std::move(members));
}

}  // namespace quillon::exporter
