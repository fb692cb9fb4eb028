// One gauge of a collector: its descriptor and the way it becomes a sample.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/errors/error.h"
#include "platform/prom/model.h"

namespace quillon::metrics {

class baseMetrics {
 public:
  // The entry for `desc`. Fails with the descriptor's construction error, so
  // a broken gauge table stops the start instead of a scrape.
  static Result<baseMetrics> New(std::shared_ptr<const platform::prom::MetricDescriptor> desc);

  const platform::prom::MetricDescriptor& Desc() const { return *desc_; }

  // Puts a gauge sample of this metric into the sink. Never fails: label
  // values that do not fit the descriptor are put as given, and the gather
  // refuses that sample with its error (the scrape answers 500).
  void collect(platform::prom::SampleSink& sink, std::vector<std::string> labelValues,
               double value) const;

 private:
  explicit baseMetrics(std::shared_ptr<const platform::prom::MetricDescriptor> desc)
      : desc_(std::move(desc)) {}

  std::shared_ptr<const platform::prom::MetricDescriptor> desc_;
};

}  // namespace quillon::metrics
