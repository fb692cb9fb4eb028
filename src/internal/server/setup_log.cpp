// Set-up step 3: the switch from standard error to the rotating log file.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "internal/server/server.h"
#include "pkg/logger/filerotator.h"
#include "pkg/logger/logger.h"
#include "platform/strconv/size.h"

namespace quillon::server {

quillon::Error Server::setupLog() {
  const logger::Config& config = commonConfig_.Logging;
  Result<uint64_t> size = platform::strconv::ParseSize(config.MaxSize);
  if (!size) {
    logger::Logf(logger::Level::kError, "Parsing log size failed: {}", size.error());
    return size.error();
  }
  // The rotator's limit is signed. A size of 2^63 bytes or more can never be
  // exceeded by a file either, so the largest limit means the same.
  constexpr uint64_t kLargest = std::numeric_limits<int64_t>::max();
  int64_t max_size = static_cast<int64_t>(std::min(*size, kLargest));
  logger::Init(logger::NewFileRotator(config.LogPath, max_size, config.MaxAge), config.Level);
  return {};
}

}  // namespace quillon::server
