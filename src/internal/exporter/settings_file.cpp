#include "internal/exporter/settings_file.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "internal/exporter/options.h"
#include "pkg/logger/logger.h"
#include "pkg/utils/file.h"
#include "platform/base/file.h"
#include "platform/yaml/decode.h"

namespace quillon::exporter {
namespace {

using logger::Level;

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
        .Bool("namespace_sockstat", &config::Settings::NamespaceSockstat)
        .Int("namespace_sockstat_max", &config::Settings::NamespaceSockstatMax);
    return schema;
  }();
  return *settings;
}

void LoadConfig(const std::string& path, Config& target) {
  Result<std::string> content = platform::base::ReadFile(path);
  if (!content) {
    logger::Logf(Level::kError, "Failed to read config file: {}", content.error());
    logger::Log(Level::kInfo, "Use default config");
    return;
  }
  if (Error error = platform::yaml::Unmarshal(*content, CommonConfigSchema(), target)) {
    logger::Logf(Level::kError, "Failed to parse config file: {}", error);
    logger::Logf(Level::kInfo, "Use default config");
    return;
  }
  logger::Logf(Level::kInfo, "Loaded config file from: {}", path);
  logger::Logf(Level::kInfo, "CommonConfig file loaded");
}

Error Unpack(config::Settings& target) { return UnpackFile(CommandLine().Config, target); }

Error UnpackFile(const std::string& path, config::Settings& target) {
  if (!utils::FileExists(path)) {
    logger::Logf(Level::kError, "{} file not found", path);
    logger::Logf(Level::kDebug, "Use default config");
    return Error();
  }
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"),
                                                          &std::fclose);
  if (!file) {
    Error error = SystemError("open", path, errno);
    logger::Log(Level::kError, "Failed to open config file: ", error);
    return error;
  }
  return platform::yaml::DecodeStream(file.get(), SettingsSchema(), target);
}

void OverrideScrapeUri(config::Settings& target, const std::string& option_value) {
  if (option_value.empty()) return;
  logger::Log(Level::kInfo, "Using command-line parameters to override configuration parameters");
  target.ScrapeUri = option_value;
}

}  // namespace quillon::exporter
