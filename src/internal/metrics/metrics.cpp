#include "internal/metrics/metrics.h"

#include <cstdlib>

#include "platform/log/facade.h"

namespace quillon::metrics {

void baseMetrics::collect(platform::prom::SampleSink& sink, std::vector<std::string> labelValues,
                          double value) const {
  auto sample = platform::prom::NewGaugeSample(desc_, value, std::move(labelValues));
  if (!sample) {
    platform::log::Logf(platform::log::Level::kFatal, "{}", sample.error());
    std::exit(1);
  }
  sink.Put(std::move(*sample));
}

}  // namespace quillon::metrics
