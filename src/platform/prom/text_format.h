// The Prometheus text exposition format, version 0.0.4.
#pragma once

#include <span>
#include <string>

#include "platform/prom/gathered.h"

namespace quillon::platform::prom {

// Appends a sample value: "1", "0", "-1", "NaN", "+Inf", "-Inf" for those
// values; otherwise the shortest digits that read back to the same double,
// plain when the decimal exponent is in [-4, 5], else d.ddde±XX.
void AppendValue(std::string& out, double value);

// Appends every family: a HELP line (backslash and line feed escaped), a TYPE
// line and one line per sample, labels in braces when there are any.
void AppendText(std::span<const FamilyView> families, std::string& out);

}  // namespace quillon::platform::prom
