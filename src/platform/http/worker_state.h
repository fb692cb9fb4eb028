// What a handler keeps for one worker, so scrape-to-scrape buffers have an
// owner instead of living in thread-local storage.
#pragma once

namespace quillon::platform::http {

// What a handler keeps for one worker: made once per worker thread by
// ServerOptions::newWorkerState, owned by that worker, destroyed when the
// worker stops. Only the worker's own thread touches it.
class WorkerState {
 public:
  virtual ~WorkerState() = default;
};

}  // namespace quillon::platform::http
