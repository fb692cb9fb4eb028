#pragma once

#include <string>

namespace quillon::config {

// The value of the option `scrape_uri` after parsing (empty when not given).
// Until the option parser is wired in, always empty.
inline const std::string& ScrapeUriOption() {
  static const std::string value;
  return value;
}

}  // namespace quillon::config
