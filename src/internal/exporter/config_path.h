#pragma once

#include <string>

namespace quillon::exporter {

// The settings file path: the value of the option `config` once the command
// line has been parsed. Until the option parser is wired in, the option's
// default.
inline const std::string& ConfigPath() {
  static const std::string path = "/etc/brelkit/quillon.yaml";
  return path;
}

}  // namespace quillon::exporter
