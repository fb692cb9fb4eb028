// The Protocol Buffers encodings of io.prometheus.client.MetricFamily.
#pragma once

#include <span>
#include <string>

#include "platform/prom/registry.h"

namespace quillon::platform::prom {

// Each family as a varint length followed by the binary message.
void AppendDelimited(const Gathering& gathering, std::string& out);

// Each family in the Protocol Buffers text format, multi-line or on one line,
// followed by one line feed.
void AppendProtoText(const Gathering& gathering, bool compact, std::string& out);

// A sample as a single-line text-format io.prometheus.client.Metric, the way
// gather errors quote it.
std::string CompactSampleText(const Sample& sample, std::span<const LabelRef> labels);

}  // namespace quillon::platform::prom
