#include "internal/exporter/options.h"

namespace quillon::exporter {
namespace {

platform::flags::Flag* config_flag = nullptr;

}  // namespace

void DeclareOptions(platform::flags::Application& app) {
  using platform::flags::Kind;
  if (platform::flags::Flag* help = app.Find("help")) help->SetShort('h');
  config_flag = &app.Declare({.name = "config",
                              .short_name = 'c',
                              .help = "Configuration file",
                              .kind = Kind::kText,
                              .default_text = kDefaultConfigPath});
}

const std::string& ConfigPath() {
  static const std::string empty;
  return config_flag != nullptr ? config_flag->Text() : empty;
}

}  // namespace quillon::exporter
