// The settings module's command-line options (scrape_uri, insecure), the
// default scrape URI and the checks that run right after parsing.
#pragma once

#include <string>
#include <string_view>

#include "platform/flags/application.h"

namespace quillon::config {

// The scrape URI that an invalid scrape_uri value falls back to. Nothing
// sets it.
inline constexpr std::string_view kDefaultScrapeUri = "";

// The module's option values: written by the parser, read afterwards.
struct Options {
  std::string ScrapeUri;  // scrape_uri
  bool Insecure = false;  // insecure
};

// The process-wide values; empty and false before parsing.
const Options& CommandLine();

// Declares scrape_uri (-s) and insecure, bound to CommandLine(). Call once,
// during process initialisation, before the exporter module's options.
void DeclareOptions(platform::flags::Application& app);

// After parsing, on the start-up log: an invalid scrape_uri is logged as two
// warnings and replaced by kDefaultScrapeUri; insecure logs one warning.
void CheckOptions();

}  // namespace quillon::config
