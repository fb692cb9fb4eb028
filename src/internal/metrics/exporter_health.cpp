#include "internal/metrics/exporter_health.h"

#include <map>

namespace quillon::metrics {
namespace {

using platform::prom::MetricDescriptor;
using platform::prom::MetricType;
using platform::prom::Sample;

}  // namespace

BuildInfoCollector::BuildInfoCollector(BuildInfo info)
    : info_(std::move(info)),
      desc_(MetricDescriptor::New(
          "quillon_build_info",
          "A metric with a constant '1' value labeled by version, revision and compiler from "
          "which quillon was built.",
          {"version", "revision", "compiler"})) {}

void BuildInfoCollector::Collect(platform::prom::SampleSink& sink) const {
  sink.Put(Sample{
      desc_, MetricType::kGauge, {info_.version, info_.revision, info_.compiler}, 1, std::nullopt});
}

WebConfigCollector::WebConfigCollector(const platform::secure::Reloader& reloader)
    : reloader_(reloader),
      lastReload_(MetricDescriptor::New(
          "quillon_web_config_last_reload_timestamp_seconds",
          "When the web configuration's files last changed and were loaded or refused, in "
          "seconds since the epoch.")),
      successful_(MetricDescriptor::New(
          "quillon_web_config_last_reload_successful",
          "Whether the served web configuration is the one its files hold now (1), or their "
          "latest change was refused and an older version still serves (0).")),
      notAfter_(MetricDescriptor::New(
          "quillon_web_config_certificate_not_after_timestamp_seconds",
          "The earliest notAfter of the certificates of a file the web configuration serves or "
          "verifies clients with, in seconds since the epoch.",
          {"file"})) {}

void WebConfigCollector::Collect(platform::prom::SampleSink& sink) const {
  sink.Put(
      Sample{lastReload_, MetricType::kGauge, {}, reloader_.LastReloadSeconds(), std::nullopt});
  sink.Put(Sample{successful_,
                  MetricType::kGauge,
                  {},
                  reloader_.LastReloadSuccessful() ? 1.0 : 0.0,
                  std::nullopt});
  // One series per file: a chain expires with its first certificate.
  std::map<std::string, double> earliest;
  for (const platform::secure::Certificate& cert : reloader_.Current()->certificates) {
    auto seconds = static_cast<double>(cert.validity.notAfter.time_since_epoch().count());
    auto [it, added] = earliest.emplace(cert.file, seconds);
    if (!added && seconds < it->second) it->second = seconds;
  }
  for (const auto& [file, seconds] : earliest) {
    sink.Put(Sample{notAfter_, MetricType::kGauge, {file}, seconds, std::nullopt});
  }
}

}  // namespace quillon::metrics
