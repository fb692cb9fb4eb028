#include "internal/exporter/collectors.h"

#include <string>
#include <utility>

#include "internal/metrics/exporter_health.h"
#include "internal/metrics/process.h"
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

// For collectors whose construction cannot fail.
template <typename T, typename... Args>
Result<std::shared_ptr<T>> Made(Args&&... args) {
  return std::make_shared<T>(std::forward<Args>(args)...);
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

std::string compilerName() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "gcc " __VERSION__;
#else
  return "unknown";
#endif
}

}  // namespace

Result<std::shared_ptr<Registry>> NewCollectors(const config::Settings& settings,
                                                const CollectorSources& sources) {
  auto registry = std::make_shared<Registry>();
  // One line per collector.
  if (Error error = Add(*registry, NewSockStat(settings))) return std::unexpected(error);
  if (settings.ExporterMetrics) {
    metrics::BuildInfo build{sources.version, sources.revision, compilerName()};
    if (Error error = Add(*registry, Made<metrics::BuildInfoCollector>(std::move(build))))
      return std::unexpected(error);
    if (Error error = Add(*registry, Made<metrics::ProcessCollector>()))
      return std::unexpected(error);
    if (sources.webConfig != nullptr) {
      if (Error error = Add(*registry, Made<metrics::WebConfigCollector>(*sources.webConfig)))
        return std::unexpected(error);
    }
  }
  return registry;
}

}  // namespace quillon::exporter
