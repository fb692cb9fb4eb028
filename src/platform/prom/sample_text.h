// How gather errors quote a sample.
#pragma once

#include <span>
#include <string>

#include "platform/prom/gathered.h"
#include "platform/prom/model.h"

namespace quillon::platform::prom {

// A sample as a single-line text-format io.prometheus.client.Metric:
// `label:<name:"k" value:"v" > gauge:<value:1 >` in the library's spelling.
std::string CompactSampleText(const Sample& sample, std::span<const LabelRef> labels);

}  // namespace quillon::platform::prom
