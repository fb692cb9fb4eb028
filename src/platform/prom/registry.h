// The exposition registry: the collectors a scrape gathers from, and the
// gather that checks their samples and orders them into metric families.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/errors/error.h"
#include "platform/prom/gathered.h"
#include "platform/prom/model.h"

namespace quillon::platform::prom {

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds a collector. One that describes nothing is accepted unchecked, even
  // twice. One that describes metrics is refused when a descriptor carries a
  // construction error or one of its metrics is already described by a
  // registered collector. Safe to call concurrently with Gather.
  [[nodiscard]] Error Register(std::shared_ptr<const Collector> collector);

  // Collects from every collector on the calling thread and fills `out`.
  // Samples that fail a check are left out and their errors returned: none,
  // the one error, or "N error(s) occurred:" with one "\n* text" per error.
  // Takes the read lock only to copy the collector list (as plain pointers).
  [[nodiscard]] Error Gather(Gathering& out) const;

 private:
  // Collector list to sink, without holding the lock while collecting.
  void collect(SampleSink& sink) const;

  // Guards the collector list and the names described so far.
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<const Collector>> collectors_;
  std::vector<std::string> describedNames_;  // of checked collectors
};

}  // namespace quillon::platform::prom
