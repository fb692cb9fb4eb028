#include "internal/exporter/settings_file.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "internal/exporter/options.h"
#include "pkg/logger/logger.h"
#include "pkg/utils/file.h"
#include "platform/base/file.h"
#include "platform/yaml/decode.h"

namespace quillon::exporter {
namespace {

using logger::Level;

// Stands for "the key was not decoded": no YAML text decodes to it.
const std::string kUnset("\0\x01unset", 7);

// Whether a line names web_config_file outside a comment (a '#' at the start
// of the line or after a blank). Read on the raw text, so it holds even when
// the YAML does not parse.
bool NamesWebConfig(std::string_view content) {
  constexpr std::string_view kKey = "web_config_file";
  while (!content.empty()) {
    size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    size_t comment = 0;
    while (comment < line.size() &&
           !(line[comment] == '#' &&
             (comment == 0 || line[comment - 1] == ' ' || line[comment - 1] == '\t'))) {
      ++comment;
    }
    size_t at = line.find(kKey);
    if (at != std::string_view::npos && at < comment) return true;
  }
  return false;
}

// An error's text on one line.
std::string OneLine(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "; ";
    } else if (c != '\r') {
      out.push_back(c);
    }
  }
  while (out.find(";  ") != std::string::npos) out.replace(out.find(";  "), 3, "; ");
  return out;
}

}  // namespace

const platform::yaml::Schema<Config>& CommonConfigSchema() {
  static const auto* log = [] {
    auto* schema = new platform::yaml::Schema<logger::Config>("logger.Config");
    schema->Text("level", &logger::Config::Level)
        .Text("log_path", &logger::Config::LogPath)
        .Text("max_size", &logger::Config::MaxSize)
        .Duration("max_age", &logger::Config::MaxAge);
    return schema;
  }();
  static const auto* common = [] {
    auto* schema = new platform::yaml::Schema<Config>("exporter.Config");
    schema->Record("log", &Config::Logging, *log)
        .Text("address", &Config::Address)
        .Int("port", &Config::Port)
        .Text("metricsPath", &Config::MetricsPath)
        .Text("web_config_file", &Config::WebConfigFile);
    return schema;
  }();
  return *common;
}

const platform::yaml::Schema<config::Settings>& SettingsSchema() {
  static const auto* settings = [] {
    auto* schema = new platform::yaml::Schema<config::Settings>("config.Settings");
    schema->Text("scrape_uri", &config::Settings::ScrapeUri)
        .Bool("insecure", &config::Settings::Insecure)
        .Bool("extended_sockstat", &config::Settings::ExtendedSockstat)
        .Bool("exporter_metrics", &config::Settings::ExporterMetrics)
        .Bool("namespace_sockstat", &config::Settings::NamespaceSockstat)
        .Int("namespace_sockstat_max", &config::Settings::NamespaceSockstatMax);
    return schema;
  }();
  return *settings;
}

Error LoadConfig(const std::string& path, Config& target) {
  Result<std::string> content = platform::base::ReadRegularFile(path, kMaxSettingsFileBytes);
  if (!content) {
    logger::Logf(Level::kError, "Failed to read config file: {}", content.error());
    logger::Log(Level::kInfo, "Use default config");
    return {};
  }
  // Decoded into a copy whose key is unset, to tell a key that was read from
  // one that was not (absent, of the wrong kind, or the file not parsed).
  Config decoded = target;
  decoded.WebConfigFile = kUnset;
  Error error = platform::yaml::Unmarshal(*content, CommonConfigSchema(), decoded);
  bool read = decoded.WebConfigFile != kUnset;
  if (!read) decoded.WebConfigFile = target.WebConfigFile;
  target = std::move(decoded);
  if (error) {
    logger::Logf(Level::kError, "Failed to parse config file: {}", error);
    logger::Logf(Level::kInfo, "Use default config");
  } else {
    logger::Logf(Level::kInfo, "Loaded config file from: {}", path);
    logger::Logf(Level::kInfo, "CommonConfig file loaded");
  }
  // The defaults would serve plain HTTP to whoever asks: a file that meant to
  // set up TLS or authentication must not end there.
  if (!read && NamesWebConfig(*content)) {
    std::string why = error ? OneLine(error.Message()) : "web_config_file is not a top-level key";
    return Error(
        fmt::format("settings file {} names web_config_file but no web configuration "
                    "was read from it ({}): not serving without it",
                    platform::base::PathForMessage(path), why));
  }
  return {};
}

Error Unpack(config::Settings& target) { return UnpackFile(CommandLine().Config, target); }

Error UnpackFile(const std::string& path, config::Settings& target) {
  if (!utils::FileExists(path)) {
    logger::Logf(Level::kError, "{} file not found", path);
    logger::Logf(Level::kDebug, "Use default config");
    return Error();
  }
  Result<std::string> content = platform::base::ReadRegularFile(path, kMaxSettingsFileBytes);
  if (!content) {
    logger::Log(Level::kError, "Failed to open config file: ", content.error());
    return content.error();
  }
  Result<std::optional<platform::yaml::Document>> document =
      platform::yaml::ParseFirstDocument(*content);
  if (!document) return document.error();
  const std::optional<platform::yaml::Document>& parsed = *document;
  if (!parsed) return platform::yaml::ErrEOF();
  return platform::yaml::DecodeDocument(*parsed, SettingsSchema().Type(), &target);
}

void OverrideScrapeUri(config::Settings& target, const std::string& option_value) {
  if (option_value.empty()) return;
  logger::Log(Level::kInfo, "Using command-line parameters to override configuration parameters");
  target.ScrapeUri = option_value;
}

}  // namespace quillon::exporter
