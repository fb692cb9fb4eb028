#include "config/options.h"

#include "pkg/logger/logger.h"
#include "pkg/utils/http.h"

namespace quillon::config {
namespace {

platform::flags::Flag* scrape_uri_flag = nullptr;
platform::flags::Flag* insecure_flag = nullptr;

}  // namespace

void DeclareOptions(platform::flags::Application& app) {
  using platform::flags::Kind;
  scrape_uri_flag = &app.Declare(
      {.name = "scrape_uri", .short_name = 's', .help = "Scrape URI", .kind = Kind::kText});
  insecure_flag = &app.Declare({.name = "insecure",
                                .help = "Ignore server certificate if using https, Default: false.",
                                .kind = Kind::kBool});
}

const std::string& ScrapeUriOption() {
  static const std::string empty;
  return scrape_uri_flag != nullptr ? scrape_uri_flag->Text() : empty;
}

bool InsecureOption() { return insecure_flag != nullptr && insecure_flag->Bool(); }

void CheckOptions() {
  if (scrape_uri_flag != nullptr && !scrape_uri_flag->Text().empty()) {
    if (Error error = utils::ValidateURI(scrape_uri_flag->Text())) {
      logger::Logf(logger::Level::kWarning, "Invalid scrape uri: {}", error.Message());
      logger::Logf(logger::Level::kWarning, "Use default scrape uri: {}", kDefaultScrapeUri);
      scrape_uri_flag->SetText(std::string(kDefaultScrapeUri));
    }
  }
  if (InsecureOption()) {
    logger::Log(logger::Level::kWarning,
                "Insecure mode enabled, this is not recommended for production use.");
  }
}

}  // namespace quillon::config
