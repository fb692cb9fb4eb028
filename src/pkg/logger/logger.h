// Process-wide logging set-up: the start-up phase on standard error, and the
// switch to the rotating log file.
#pragma once

#include <memory>
#include <string_view>

#include "pkg/logger/filerotator.h"
#include "platform/log/facade.h"
#include "platform/log/logger.h"

namespace quillon::logger {

using platform::log::Level;
using platform::log::Log;
using platform::log::Logf;
using platform::log::Printf;

// With a rotator: caller reporting on, a new log line Formatter with its
// default layout, and the rotator as the writer (each change under the
// logger's lock on its own). Without one these stay as they are.
// Then the threshold from `level`, lower-cased: "info", "warn" or "debug";
// anything else gives warning and logs two warnings saying so, through the
// new writer. Call only during start-up, before other tasks log.
void Init(std::shared_ptr<FileRotator> rotator, std::string_view level);

// Start-up phase: Init without a rotator at "info", then the key=value text
// form without timestamps on standard error. Call once, before any other
// task starts.
void InitDefaultLog();

}  // namespace quillon::logger
