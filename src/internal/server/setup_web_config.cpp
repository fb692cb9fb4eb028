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
  webConfig_ = std::move(*loaded);
  // Certificates, keys, the client CA and the users then follow their files.
  if (Error error = webConfig_->Start()) {
    logger::Logf(logger::Level::kError, "{}", error);
    return error;
  }
  return {};
}

}  // namespace quillon::server
