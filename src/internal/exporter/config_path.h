#pragma once

#include <string>

namespace quillon::exporter {

// The built-in settings file path, the default of the option `config`.
inline constexpr const char* kDefaultConfigPath = "/etc/brelkit/quillon.yaml";

// The settings file path: the value of the option `config` once the command
// line has been parsed. Until the option parser is wired in, its default.
inline const std::string& ConfigPath() {
  static const std::string path = kDefaultConfigPath;
  return path;
}

}  // namespace quillon::exporter
