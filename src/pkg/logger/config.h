#pragma once

#include <chrono>
#include <string>

namespace quillon::logger {

// Logger settings, as the settings file's `log` mapping holds them.
struct Config {
  std::string Level;     // key level: "debug", "info" or "warn"
  std::string LogPath;   // key log_path
  std::string MaxSize;   // key max_size, in the size syntax ("10MB")
  std::chrono::nanoseconds MaxAge{0};  // key max_age
};

}  // namespace quillon::logger
