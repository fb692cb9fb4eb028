#include "config/options.h"

#include "pkg/logger/logger.h"
#include "pkg/utils/http.h"

namespace quillon::config {
namespace {

Options& Values() {
  static Options values;
  return values;
}

}  // namespace

const Options& CommandLine() { return Values(); }

void DeclareOptions(platform::flags::Application& app) {
  using platform::flags::Kind;
  app.Declare({.name = "scrape_uri",
               .short_name = 's',
               .help = "Scrape URI",
               .kind = Kind::kText,
               .target = &Values().ScrapeUri});
  app.Declare({.name = "insecure",
               .help = "Ignore server certificate if using https, Default: false.",
               .kind = Kind::kBool,
               .target = &Values().Insecure});
}

void CheckOptions() {
  Options& values = Values();
  if (!values.ScrapeUri.empty()) {
    if (Error error = utils::ValidateURI(values.ScrapeUri)) {
      logger::Logf(logger::Level::kWarning, "Invalid scrape uri: {}", error.Message());
      logger::Logf(logger::Level::kWarning, "Use default scrape uri: {}", kDefaultScrapeUri);
      values.ScrapeUri = std::string(kDefaultScrapeUri);
    }
  }
  if (values.Insecure) {
    logger::Log(logger::Level::kWarning,
                "Insecure mode enabled, this is not recommended for production use.");
  }
}

}  // namespace quillon::config
