#include "internal/exporter/config_path.h"

namespace quillon::exporter {

// Until the option parser is wired in, the path is the option's default.
const std::string& ConfigPath() {
  static const std::string path = kDefaultConfigPath;
  return path;
}

}  // namespace quillon::exporter
