// What the metrics route keeps on one worker from one scrape to the next.
#pragma once

#include <string_view>
#include <vector>

#include "internal/metrics/scratch.h"
#include "platform/http/worker_state.h"
#include "platform/prom/exposition.h"

namespace quillon::server {

// One per worker, made on the worker's thread by the HTTP server and handed
// to each of its requests; with it a warm scrape allocates nothing. The
// collectors' scratch (read buffer, kept files) lives here and reaches them
// through the gathering, so its descriptors close when the worker stops.
class ScrapeState final : public platform::http::WorkerState {
 public:
  ScrapeState() { scrape.gathering.SetCollectorScratch(&collect); }
  ScrapeState(const ScrapeState&) = delete;
  ScrapeState& operator=(const ScrapeState&) = delete;

  metrics::CollectScratch collect;
  platform::prom::ScrapeScratch scrape;
  std::vector<std::string_view> acceptEncodings;  // views into the request
};

}  // namespace quillon::server
