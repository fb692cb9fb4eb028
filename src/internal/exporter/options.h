// The exporter module's command-line option: the settings file path.
#pragma once

#include <string>

#include "platform/flags/application.h"

namespace quillon::exporter {

// The built-in settings file path, the default of the option `config`.
inline constexpr const char* kDefaultConfigPath = "/etc/brelkit/quillon.yaml";

// The module's option values: written by the parser, read afterwards.
struct Options {
  std::string Config;  // config: the settings file path
};

// The process-wide values; empty before parsing, kDefaultConfigPath after it
// when the option is not given.
const Options& CommandLine();

// Declares config (-c), bound to CommandLine(), and gives the built-in help
// option its short form h. Call once, during process initialisation, after
// the settings module.
void DeclareOptions(platform::flags::Application& app);

}  // namespace quillon::exporter
