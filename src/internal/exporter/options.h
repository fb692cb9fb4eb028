// The exporter module's command-line option: the settings file path.
#pragma once

#include <string>
#include <string_view>

#include "platform/flags/application.h"

namespace quillon::exporter {

inline constexpr std::string_view kDefaultConfigPath = "/etc/brelkit/quillon.yaml";

// Declares config (-c) and gives the built-in help option its short form h.
// Call once, during process initialisation, after the settings module.
void DeclareOptions(platform::flags::Application& app);

// The settings file path after parsing; empty before it.
const std::string& ConfigPathOption();

}  // namespace quillon::exporter
