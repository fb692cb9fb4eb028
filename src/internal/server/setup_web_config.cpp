// Set-up step 4's first part: the web configuration file (TLS, basic-auth
// users, extra headers), read and checked before anything listens.
#include <fmt/format.h>

#include "internal/server/server.h"
#include "pkg/logger/logger.h"

namespace quillon::server {

quillon::Error Server::loadWebConfig() {
  const std::string& path = commonConfig_.WebConfigFile;
  if (path.empty()) return {};
  Result<std::unique_ptr<platform::secure::Reloader>> loaded =
      platform::secure::Reloader::Load(path);
  if (!loaded) {
    logger::Logf(logger::Level::kError, "Failed to load web config: {}", loaded.error());
    return loaded.error();
  }
  const platform::webconfig::WebConfig& config = (*loaded)->Current()->config;
  if (config.http.http2) {
    logger::Logf(logger::Level::kInfo,
                 "web config {}: http2 does not apply: quillon serves HTTP/1.1", path);
  }
  // Until the HTTP server serves TLS, users and headers, a file that asks
  // for them must not leave the endpoint open as plain HTTP.
  if (config.tls || !config.basicAuthUsers.empty() || !config.http.headers.empty()) {
    quillon::Error error(fmt::format(
        "web config {}: TLS, basic auth and extra headers are not served by this build yet", path));
    logger::Logf(logger::Level::kError, "Failed to load web config: {}", error);
    return error;
  }
  webConfig_ = std::move(*loaded);
  return {};
}

}  // namespace quillon::server
