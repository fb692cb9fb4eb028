// The exporter's collectors, each built from the settings that concern it,
// gathered into the registry the exposition serves.
#pragma once

#include <memory>

#include "config/settings.h"
#include "internal/exporter/registry.h"
#include "platform/errors/error.h"

namespace quillon::exporter {

// Every collector the settings ask for, in collection order, in a registry
// that is complete when returned. Fails with the first collector that
// cannot be built.
[[nodiscard]] Result<std::shared_ptr<Registry>> NewCollectors(const config::Settings& settings);

}  // namespace quillon::exporter
