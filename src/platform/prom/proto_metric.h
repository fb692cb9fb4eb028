// One sample as an io.prometheus.client.Metric message; shared by the
// Protocol Buffers encoders and the gather's error texts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/prom/gathered.h"
#include "platform/prom/metrics.pb.h"
#include "platform/prom/model.h"

namespace quillon::platform::prom {

// Adds the labels, the value under `type` and the timestamp to `metric`.
void FillMetric(MetricType type, double value, std::optional<int64_t> timestampMs,
                std::span<const LabelRef> labels, ::io::prometheus::client::Metric& metric);

}  // namespace quillon::platform::prom
