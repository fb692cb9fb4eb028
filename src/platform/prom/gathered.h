// The result of one gather as plain views: metric families sorted by name,
// each with its samples sorted by label count, then label values, then
// timestamp. The encoders iterate it; they see no index of the gather.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/prom/model.h"

namespace quillon::platform::prom {

struct LabelRef {
  std::string_view name;
  std::string_view value;
};

struct SampleView {
  std::span<const LabelRef> labels;  // constant and variable, sorted by name
  double value = 0;
  std::optional<int64_t> timestampMs;
};

struct FamilyView {
  std::string_view name;
  std::string_view help;
  MetricType type = MetricType::kUntyped;
  std::span<const SampleView> samples;
  // RenderTextHeader(name, help) when the gather has it ready; empty otherwise.
  std::string_view textHeader;
};

struct GatherMemo;  // registry.cpp: the gather's working state

// Owns the samples a gather collected and the views into them; a contiguous
// range of FamilyView, so it converts to std::span<const FamilyView>. Views
// stay valid until the next gather into the same object. Reusing one object
// (one per worker) keeps a scrape free of allocations once warmed up; it is
// used by one thread at a time.
class Gathering {
 public:
  Gathering();
  ~Gathering();
  Gathering(const Gathering&) = delete;
  Gathering& operator=(const Gathering&) = delete;

  // Handed to every collector of the next gathers; not owned.
  void SetCollectorScratch(CollectorScratch* scratch) { sink_.SetScratch(scratch); }

  [[nodiscard]] std::span<const FamilyView> Families() const { return families_; }
  [[nodiscard]] const FamilyView* data() const { return families_.data(); }
  [[nodiscard]] size_t size() const { return families_.size(); }
  [[nodiscard]] const FamilyView* begin() const { return data(); }
  [[nodiscard]] const FamilyView* end() const { return data() + size(); }

 private:
  friend class Registry;

  SampleSink sink_;
  std::vector<LabelRef> labels_;
  std::vector<SampleView> samples_;
  std::vector<FamilyView> families_;
  std::unique_ptr<GatherMemo> memo_;
};

}  // namespace quillon::platform::prom
