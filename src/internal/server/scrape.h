// The metrics route's reply once the middlewares let the request through:
// the exposition negotiated from the request's headers.
#pragma once

#include "internal/server/scrape_state.h"
#include "platform/http/message.h"
#include "platform/prom/registry.h"

namespace quillon::server {

// Writes the scrape of `registry` into `writer`: status, Content-Type, and
// Content-Encoding and X-Content-Type-Options when they apply. Works in
// `state`, the worker's; a warm call allocates nothing of its own.
void WriteScrape(const platform::prom::Registry& registry, const platform::http::Request& request,
                 ScrapeState& state, platform::http::ResponseWriter& writer);

}  // namespace quillon::server
