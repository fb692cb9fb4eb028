#include "internal/exporter/collectors.h"

#include <string>
#include <utility>

#include "internal/metrics/sockstat.h"
#include "internal/metrics/sockstat_extras.h"

namespace quillon::exporter {
namespace {

// Registers a collector that was built, or passes on why it was not.
template <typename T>
Error Add(Registry& registry, Result<std::shared_ptr<T>> collector) {
  if (!collector) return collector.error();
  registry.Register(std::move(*collector));
  return Error();
}

Result<std::shared_ptr<metrics::SockStatCollector>> NewSockStat(
    const config::Settings& settings) {
  std::shared_ptr<const metrics::SockStatExtras> extras;
  if (settings.ExtendedSockstat) {
    auto made = metrics::NewSockStatExtras();
    if (!made) return std::unexpected(made.error());
    extras = std::move(*made);
  }
  return metrics::NewSockStatCollector(std::string(metrics::kSockStatPath), std::move(extras));
}

}  // namespace

Result<std::shared_ptr<Registry>> NewCollectors(const config::Settings& settings) {
  auto registry = std::make_shared<Registry>();
  // One line per collector.
  if (Error error = Add(*registry, NewSockStat(settings))) return std::unexpected(error);
  return registry;
}

}  // namespace quillon::exporter
