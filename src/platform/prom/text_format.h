// The Prometheus text exposition format, version 0.0.4.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/prom/gathered.h"

namespace quillon::platform::prom {

// Appends a sample value: "1", "0", "-1", "NaN", "+Inf", "-Inf" for those
// values; otherwise the shortest digits that read back to the same double,
// plain when the decimal exponent is in [-4, 5], else d.ddde±XX.
void AppendValue(std::string& out, double value);

// "# HELP <name> <help>\n# TYPE <name> ", the help with backslash and line
// feed escaped: a family's text up to its type word.
std::string RenderTextHeader(std::string_view name, std::string_view help);

// Appends every family: a HELP line (backslash and line feed escaped), a TYPE
// line and one line per sample, labels in braces when there are any. A
// family's textHeader, when set, is taken as its HELP line and the start of
// its TYPE line. Grows `out` at most once.
void AppendText(std::span<const FamilyView> families, std::string& out);

}  // namespace quillon::platform::prom
