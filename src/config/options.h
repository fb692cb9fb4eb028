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

// Declares scrape_uri (-s) and insecure. Call once, during process
// initialisation, before the exporter module's options.
void DeclareOptions(platform::flags::Application& app);

// The option values after parsing; empty and false before it.
const std::string& ScrapeUriOption();
bool InsecureOption();

// After parsing, on the start-up log: an invalid scrape_uri is logged as two
// warnings and replaced by kDefaultScrapeUri; insecure logs one warning.
void CheckOptions();

}  // namespace quillon::config
