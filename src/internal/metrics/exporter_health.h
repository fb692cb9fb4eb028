// The exporter's own health, served with exporter_metrics on: which build
// runs, and whether the web configuration it serves is the one on disk and
// how long its certificates last.
#pragma once

#include <memory>
#include <string>

#include "platform/prom/model.h"
#include "platform/secure/reloader.h"

namespace quillon::metrics {

struct BuildInfo {
  std::string version;
  std::string revision;
  std::string compiler;
};

// quillon_build_info{version,revision,compiler} 1.
class BuildInfoCollector final : public platform::prom::Metric {
 public:
  explicit BuildInfoCollector(BuildInfo info);
  void Collect(platform::prom::SampleSink& sink) const override;

 private:
  BuildInfo info_;
  std::shared_ptr<const platform::prom::MetricDescriptor> desc_;
};

// The web configuration's reload state and each served certificate's
// notAfter. `reloader` must outlive the collector.
class WebConfigCollector final : public platform::prom::Metric {
 public:
  explicit WebConfigCollector(const platform::secure::Reloader& reloader);
  void Collect(platform::prom::SampleSink& sink) const override;

 private:
  const platform::secure::Reloader& reloader_;
  std::shared_ptr<const platform::prom::MetricDescriptor> lastReload_, successful_, notAfter_;
};

}  // namespace quillon::metrics
