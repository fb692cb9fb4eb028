#pragma once

#include <cstdint>
#include <string>

namespace quillon::config {

// Exporter settings: accepted from the settings file and the command line and
// kept in the server record; nothing reads them after set-up.
struct Settings {
  std::string ScrapeUri;  // key scrape_uri
  bool Insecure = false;  // key insecure
  // key extended_sockstat: the series beyond the eleven (IPv6, UDP-Lite,
  // memory in bytes, the kernel's limits and memory pressure)
  bool ExtendedSockstat = false;
  // key exporter_metrics: the exporter's own health (build, process_*, the
  // web configuration's reloads and certificates)
  bool ExporterMetrics = false;
  // key namespace_sockstat: the per-namespace socket series of every other
  // network namespace on the host
  bool NamespaceSockstat = false;
  // key namespace_sockstat_max: the most owners given series of their own
  int64_t NamespaceSockstatMax = 1000;
};

}  // namespace quillon::config
