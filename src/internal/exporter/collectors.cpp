#include "internal/exporter/collectors.h"

#include <string>
#include <utility>

#include "internal/metrics/exporter_health.h"
#include "internal/metrics/netns_collector.h"
#include "internal/metrics/process.h"
#include "internal/metrics/sockstat.h"
#include "internal/metrics/sockstat_extras.h"
#include "pkg/logger/logger.h"

namespace quillon::exporter {
namespace {

// Registers a collector that was built (none for a null one), or passes on
// why it was not.
template <typename T>
Error Add(Registry& registry, Result<std::shared_ptr<T>> collector) {
  if (!collector) return collector.error();
  if (*collector) registry.Register(std::move(*collector));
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

// The per-namespace series; none, with one line, when /proc is no procfs:
// the rest of the exporter runs on.
Result<std::shared_ptr<metrics::NetnsCollector>> NewNetns(const config::Settings& settings) {
  if (settings.NamespaceSockstatMax < 0) {
    return std::unexpected(Error("namespace_sockstat_max: must not be negative"));
  }
  if (Error error = metrics::CheckProcfs(std::string(metrics::kNetnsProcRoot))) {
    logger::Logf(logger::Level::kError, "namespace_sockstat disabled: {}", error);
    return std::shared_ptr<metrics::NetnsCollector>();
  }
  return metrics::NewNetnsCollector(std::string(metrics::kNetnsProcRoot),
                                    static_cast<size_t>(settings.NamespaceSockstatMax));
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
  if (settings.NamespaceSockstat) {
    if (Error error = Add(*registry, NewNetns(settings))) return std::unexpected(error);
  }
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
