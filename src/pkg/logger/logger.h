// Process-wide logging set-up: the start-up phase on standard error, and the
// switch to a file writer.
#pragma once

#include <memory>
#include <string_view>

#include "platform/log/facade.h"
#include "platform/log/logger.h"

namespace quillon::logger {

using platform::log::Level;
using platform::log::Log;
using platform::log::Logf;
using platform::log::Printf;

// Start-up phase: threshold info, standard error, key=value text form without
// timestamps. Call once, before any other task starts.
void InitDefaultLog();

}  // namespace quillon::logger
