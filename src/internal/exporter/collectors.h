// The exporter's collectors, each built from the settings that concern it,
// gathered into the registry the exposition serves.
#pragma once

#include <memory>
#include <string>

#include "config/settings.h"
#include "internal/exporter/registry.h"
#include "platform/errors/error.h"
#include "platform/secure/reloader.h"

namespace quillon::exporter {

// What the collectors read besides the settings, fixed before serving starts.
struct CollectorSources {
  std::string version;   // the program's, as the banner shows it
  std::string revision;  // the commit the binary was built from; may be empty
  // The served web configuration, outliving the registry; null without one.
  const platform::secure::Reloader* webConfig = nullptr;
};

// Every collector the settings ask for, in collection order, in a registry
// that is complete when returned. Fails with the first collector that
// cannot be built.
[[nodiscard]] Result<std::shared_ptr<Registry>> NewCollectors(const config::Settings& settings,
                                                              const CollectorSources& sources);

}  // namespace quillon::exporter
