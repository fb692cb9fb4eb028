#include "internal/server/ratelimit_middlware.h"

#include "pkg/logger/logger.h"
#include "platform/strconv/duration.h"

namespace quillon::server {
namespace {

RatelimitOptions& Values() {
  static RatelimitOptions values;
  return values;
}

}  // namespace

const RatelimitOptions& RatelimitCommandLine() { return Values(); }

void DeclareOptions(platform::flags::Application& app) {
  using platform::flags::Kind;
  app.Declare({.name = "rate_limit_interval",
               .help = "rate limit interval",
               .kind = Kind::kDuration,
               .default_text = "1s",
               .target = &Values().Interval});
  app.Declare({.name = "rate_limit_size",
               .help = "rate limit size",
               .kind = Kind::kInteger,
               .default_text = "100",
               .target = &Values().Size});
  app.Declare({.name = "use_ratelimit",
               .help = "use rate limit",
               .kind = Kind::kBool,
               .target = &Values().Use});
}

HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter) {
  logger::Logf(logger::Level::kInfo, "ratelimit middleware init");
  logger::Logf(logger::Level::kDebug,
               "ratelimit middleware init rateLimitInterval: {}, rateLimitSize: {}\n",
               platform::strconv::FormatDuration(Values().Interval), Values().Size);
  return [limiter = std::move(limiter)](Request& request) {
    if (!limiter) return;
    if (Error error = limiter->Get()) {
      request.Error = std::move(error);
      request.Fail(429);
    }
  };
}

}  // namespace quillon::server
