#include "internal/metrics/metrics.h"

namespace quillon::metrics {

Result<baseMetrics> baseMetrics::New(
    std::shared_ptr<const platform::prom::MetricDescriptor> desc) {
  if (desc->Err()) return std::unexpected(desc->Err());
  return baseMetrics(std::move(desc));
}

void baseMetrics::collect(platform::prom::SampleSink& sink, std::vector<std::string> labelValues,
                          double value) const {
  // The descriptor was checked when the entry was made; the label values
  // are the gather's to check, like those of any sample built by hand.
  sink.Emplace(desc_, platform::prom::MetricType::kGauge, std::move(labelValues), value,
               std::nullopt);
}

}  // namespace quillon::metrics
