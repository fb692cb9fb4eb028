// Set-up step 4's first part: the web configuration file (TLS, basic-auth
// users, extra headers), read and checked before anything listens.
#include <fmt/format.h>

#include "internal/server/server.h"
#include "pkg/logger/logger.h"
#include "platform/base/file.h"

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
                 "web config {}: http2 does not apply: quillon serves HTTP/1.1",
                 platform::base::PathForMessage(path));
  }
  // Certificates, keys, the client CA and the users follow their files once
  // the server listens (onListening starts the poller).
  webConfig_ = std::move(*loaded);
  return {};
}

}  // namespace quillon::server
