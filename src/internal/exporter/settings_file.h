// Reading the settings file into the settings records.
#pragma once

#include <cstddef>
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

// The most a settings file may hold. The shipped one, comments and all, is
// under 2 KiB; 64 KiB leaves room for any hand-written file and bounds what
// a wrong path (a log, a device) can make the start read and parse.
inline constexpr size_t kMaxSettingsFileBytes = 64 * 1024;

// Decodes the whole file at `path` (a regular file of at most
// kMaxSettingsFileBytes) into `target`, in place. A read or decoding problem
// is logged ("Failed to read config file: %v" or "Failed to parse config
// file: %v" at error level, then "Use default config" at info level);
// success logs "Loaded config file from: %s" and "CommonConfig file loaded".
// On mismatches the other keys still apply. Fails only when the text names
// web_config_file outside a comment but the key was not read (a syntax
// error, a value that is not text, the key below another one): the start
// must then end instead of serving plain HTTP. The error is one line.
[[nodiscard]] Error LoadConfig(const std::string& path, Config& target);

// Decodes the first document of the settings file (the option `config`, a
// regular file of at most kMaxSettingsFileBytes) into `target`. A missing
// file is logged ("%s file not found" at error level, "Use default config"
// at debug level) and is no error. Errors: the read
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
