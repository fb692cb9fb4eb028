// The exporter module's command-line option: the settings file path, read
// through ConfigPath() (config_path.h).
#pragma once

#include "internal/exporter/config_path.h"
#include "platform/flags/application.h"

namespace quillon::exporter {

// Declares config (-c) and gives the built-in help option its short form h.
// Call once, during process initialisation, after the settings module.
void DeclareOptions(platform::flags::Application& app);

}  // namespace quillon::exporter
