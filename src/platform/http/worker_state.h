// What a handler keeps for one worker, such as scratch buffers reused from
// scrape to scrape.
#pragma once

namespace quillon::platform::http {

// Made once per worker thread by ServerOptions::newWorkerState, owned by that
// worker, destroyed when the worker stops. Only the worker's own thread
// touches it.
class WorkerState {
 public:
  virtual ~WorkerState() = default;
};

}  // namespace quillon::platform::http
