#include "internal/exporter/options.h"

namespace quillon::exporter {
namespace {

Options& Values() {
  static Options values;
  return values;
}

}  // namespace

const Options& CommandLine() { return Values(); }

void DeclareOptions(platform::flags::Application& app) {
  using platform::flags::Kind;
  if (platform::flags::Flag* help = app.Find("help")) help->SetShort('h');
  app.Declare({.name = "config",
               .short_name = 'c',
               .help = "Configuration file",
               .kind = Kind::kText,
               .default_text = kDefaultConfigPath,
               .target = &Values().Config});
}

}  // namespace quillon::exporter
