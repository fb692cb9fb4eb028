// The Protocol Buffers encodings of io.prometheus.client.MetricFamily.
#pragma once

#include <span>
#include <string>

#include "platform/prom/gathered.h"

namespace quillon::platform::prom {

// Each family as a varint length followed by the binary message.
void AppendDelimited(std::span<const FamilyView> families, std::string& out);

// Each family in the Protocol Buffers text format, multi-line or on one line,
// followed by one line feed.
void AppendProtoText(std::span<const FamilyView> families, bool compact, std::string& out);

}  // namespace quillon::platform::prom
