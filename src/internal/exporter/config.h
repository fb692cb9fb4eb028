#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "pkg/logger/config.h"

namespace quillon::exporter {

// Common settings: logging, the listener, the metrics path and the web
// configuration file.
struct Config {
  logger::Config Logging;     // key log
  std::string Address;        // key address
  int64_t Port = 0;           // key port
  std::string MetricsPath;    // key metricsPath
  std::string WebConfigFile;  // key web_config_file; empty: plain HTTP
};

// The built-in defaults, copied into every new Server.
inline const Config kDefaultConfig = {
    .Logging = {.Level = "debug",
                .LogPath = "/var/log/exporter.log",
                .MaxSize = "10MB",
                .MaxAge = std::chrono::hours(168)},
    .Address = "127.0.0.1",
    .Port = 8080,
    .MetricsPath = "/metrics",
    .WebConfigFile = "",
};

}  // namespace quillon::exporter
