// Reading the settings file into the settings records.
#pragma once

#include <string>

#include "config/settings.h"
#include "internal/exporter/config.h"
#include "platform/errors/error.h"
#include "platform/yaml/schema.h"

namespace quillon::exporter {

// The decoding tables of the three records (keys log, level, log_path,
// max_size, max_age, address, port, metricsPath, web_config_file, scrape_uri,
// insecure, extended_sockstat). Their type names in mismatch entries: "exporter.Config",
// "logger.Config",
// "config.Settings"; fields: "string", "int64", "bool", "duration".
const platform::yaml::Schema<Config>& CommonConfigSchema();
const platform::yaml::Schema<config::Settings>& SettingsSchema();

// Decodes the whole file at `path` into `target`, in place. Never fails: a
// read or decoding problem is logged ("Failed to read config file: %v" or
// "Failed to parse config file: %v" at error level, then "Use default config"
// at info level); success logs "Loaded config file from: %s" and
// "CommonConfig file loaded". On mismatches the other keys still apply.
void LoadConfig(const std::string& path, Config& target);

// Decodes the first document of the settings file (the option `config`) into
// `target`. A missing file is logged ("%s file not found" at error level,
// "Use default config" at debug level) and is no error. Errors: the open
// failure (also logged as "Failed to open config file: <error>"), "EOF" when
// the file holds no document, the decoding error.
Error Unpack(config::Settings& target);
// The same with an explicit path.
Error UnpackFile(const std::string& path, config::Settings& target);

// The command line's scrape URI over the file's: a non-empty `option_value`
// replaces target.ScrapeUri and logs "Using command-line parameters to
// override configuration parameters" at info level; an empty one changes
// nothing.
void OverrideScrapeUri(config::Settings& target, const std::string& option_value);

}  // namespace quillon::exporter
