#pragma once

#include <cstdint>
#include <string>

namespace quillon::logger {

// Logger settings, as the settings file's `log` mapping holds them.
struct Config {
  std::string Level;     // key level: "debug", "info" or "warn"
  std::string LogPath;   // key log_path
  std::string MaxSize;   // key max_size, in the size syntax ("10MB")
  int64_t MaxAge = 0;    // key max_age, nanoseconds
};

}  // namespace quillon::logger
