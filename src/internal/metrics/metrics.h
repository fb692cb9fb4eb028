// One gauge of a collector: its descriptor and the way it becomes a sample.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/prom/model.h"

namespace quillon::metrics {

class baseMetrics {
 public:
  explicit baseMetrics(std::shared_ptr<const platform::prom::MetricDescriptor> desc)
      : desc_(std::move(desc)) {}

  const platform::prom::MetricDescriptor& Desc() const { return *desc_; }

  // Puts a gauge sample of this metric into the sink. A sample that cannot
  // be built (a broken descriptor, label values that do not fit) is a
  // programming error: the process logs it as fatal and exits.
  void collect(platform::prom::SampleSink& sink, std::vector<std::string> labelValues,
               double value) const;

 private:
  std::shared_ptr<const platform::prom::MetricDescriptor> desc_;
};

}  // namespace quillon::metrics
