// The exposition registry: the collectors a scrape gathers from, and the
// gather that checks their samples and orders them into metric families.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/error.h"
#include "platform/prom/model.h"

namespace quillon::platform::prom {

struct LabelRef {
  std::string_view name;
  std::string_view value;
};

// The result of one gather: metric families sorted by name, each with its
// samples sorted by label count, then label values, then timestamp. Views
// into it stay valid until the next gather into the same object. Reusing one
// object per thread keeps a scrape free of allocations once warmed up.
class Gathering {
 public:
  struct Family {
    std::string_view name;
    std::string_view help;
    MetricType type;
    uint32_t begin;  // positions [begin, end) for SampleAt / LabelsAt
    uint32_t end;
  };

  const std::vector<Family>& Families() const { return families_; }
  const Sample& SampleAt(uint32_t position) const { return samples()[order_[position]]; }
  // The sample's label pairs, constant and variable, sorted by name.
  std::span<const LabelRef> LabelsAt(uint32_t position) const { return labelsOf(order_[position]); }

 private:
  friend class Registry;
  const std::vector<Sample>& samples() const { return sink_.Samples(); }
  std::span<const LabelRef> labelsOf(uint32_t index) const {
    return std::span<const LabelRef>(labels_).subspan(labelBegin_[index],
                                                      labelBegin_[index + 1] - labelBegin_[index]);
  }

  SampleSink sink_;
  std::vector<LabelRef> labels_;
  std::vector<uint32_t> labelBegin_;  // per sample, plus one past the end
  std::vector<uint8_t> preFailed_;    // per sample: broken before any check
  std::vector<uint32_t> sorted_;      // every sample, in family and sample order
  std::vector<uint32_t> order_;       // the samples that passed the checks
  std::vector<Family> families_;
  std::vector<std::pair<uint32_t, std::string>> errors_;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds a collector. One that describes nothing is accepted unchecked, even
  // twice. One that describes metrics is refused when a descriptor carries a
  // construction error or one of its metrics is already described by a
  // registered collector. Safe to call concurrently with Gather.
  Error Register(std::shared_ptr<const Collector> collector);

  // Collects from every collector on the calling thread and fills `out`.
  // Samples that fail a check are left out and their errors returned: none,
  // the one error, or "N error(s) occurred:" with one "\n* text" per error.
  // Takes the read lock only to copy the collector list.
  Error Gather(Gathering& out) const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<const Collector>> collectors_;
  std::vector<std::string> describedNames_;  // of checked collectors
};

}  // namespace quillon::platform::prom
