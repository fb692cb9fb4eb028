#include "internal/exporter/registry.h"

#include <cstdlib>
#include <mutex>

#include "platform/log/facade.h"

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
  // Reused per thread so a scrape's snapshot costs no allocation.
  thread_local std::vector<std::shared_ptr<const platform::prom::Metric>> snapshot;
  {
    std::shared_lock lock(mu);
    snapshot.assign(metrics.begin(), metrics.end());
  }
  for (const auto& metric : snapshot) metric->Collect(sink);
  snapshot.clear();
}

std::shared_ptr<Registry> DefaultRegistryPtr() {
  // Never destroyed: scrapes may still run while the process exits.
  static auto* registry = new std::shared_ptr<Registry>(std::make_shared<Registry>());
  return *registry;
}

Registry& DefaultRegistry() { return *DefaultRegistryPtr(); }

void RegisterPrometheus(platform::prom::Registry& promReg) {
  if (Error err = promReg.Register(DefaultRegistryPtr())) {
    platform::log::Logf(platform::log::Level::kFatal, "{}", err);
    std::exit(1);
  }
}

}  // namespace quillon::exporter
