// The rate-limit middleware of the metrics route and its three options.
#pragma once

#include <cstdint>
#include <memory>

#include "internal/server/request.h"
#include "pkg/ratelimit/ratelimit.h"
#include "platform/flags/application.h"

namespace quillon::server {

// Declares rate_limit_interval (default 1s), rate_limit_size (default 100)
// and use_ratelimit. Call once, during process initialisation, after the
// exporter module's options.
void DeclareOptions(platform::flags::Application& app);

// The option values after parsing; 0 and false before it.
bool UseRatelimitOption();
int64_t RateLimitIntervalOption();  // nanoseconds
int64_t RateLimitSizeOption();

// Logs the two init lines (info, then debug with the option values) and
// returns a middleware that takes one token per request and refuses with
// 429 "rate limited" when there is none. A null limiter (construction failed)
// lets every request pass: the limit is an optional protection, and a typo in
// its options should not take the metrics away.
HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter);

}  // namespace quillon::server
