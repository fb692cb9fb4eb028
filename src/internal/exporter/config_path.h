#pragma once

#include <string>

namespace quillon::exporter {

// The built-in settings file path, the default of the option `config`.
inline constexpr const char* kDefaultConfigPath = "/etc/brelkit/quillon.yaml";

// The settings file path: the value of the option `config` after parsing
// (kDefaultConfigPath when not given); empty before the command line is
// parsed.
const std::string& ConfigPath();

}  // namespace quillon::exporter
