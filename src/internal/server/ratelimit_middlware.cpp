#include "internal/server/ratelimit_middlware.h"

#include "pkg/logger/logger.h"
#include "platform/strconv/duration.h"

namespace quillon::server {
namespace {

platform::flags::Flag* interval_flag = nullptr;
platform::flags::Flag* size_flag = nullptr;
platform::flags::Flag* use_flag = nullptr;

}  // namespace

void DeclareOptions(platform::flags::Application& app) {
  using platform::flags::Kind;
  interval_flag = &app.Declare({.name = "rate_limit_interval",
                                .help = "rate limit interval",
                                .kind = Kind::kDuration,
                                .default_text = "1s"});
  size_flag = &app.Declare({.name = "rate_limit_size",
                            .help = "rate limit size",
                            .kind = Kind::kInteger,
                            .default_text = "100"});
  use_flag = &app.Declare({.name = "use_ratelimit", .help = "use rate limit", .kind = Kind::kBool});
}

bool UseRatelimitOption() { return use_flag != nullptr && use_flag->Bool(); }
int64_t RateLimitIntervalOption() { return interval_flag != nullptr ? interval_flag->Duration() : 0; }
int64_t RateLimitSizeOption() { return size_flag != nullptr ? size_flag->Integer() : 0; }

HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter) {
  logger::Logf(logger::Level::kInfo, "ratelimit middleware init");
  logger::Logf(logger::Level::kDebug,
               "ratelimit middleware init rateLimitInterval: {}, rateLimitSize: {}\n",
               platform::strconv::FormatDuration(RateLimitIntervalOption()),
               RateLimitSizeOption());
  return [limiter = std::move(limiter)](Request& request) {
    if (!limiter) return;
    if (Error error = limiter->Get()) {
      request.Error = std::move(error);
      request.Fail(429);
    }
  };
}

}  // namespace quillon::server
