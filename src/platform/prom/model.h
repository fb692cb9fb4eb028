// The Prometheus metric model shared by collectors and the exposition:
// descriptors, constant samples, the sink a gather hands to collectors, and
// the two collector interfaces.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"

namespace quillon::platform::prom {

struct LabelPair {
  std::string name;
  std::string value;
};

// Letters, digits, "_" and ":", not starting with a digit.
bool IsValidMetricName(std::string_view name);
// Letters, digits and "_", not starting with a digit nor with "__".
bool IsValidLabelName(std::string_view name);
bool IsValidUtf8(std::string_view text);

// The description of one metric. Built once and shared by all its samples.
// Construction never fails: an invalid name, an invalid or repeated label
// name, or a constant label value that is not UTF-8 is kept in Err(), and
// every sample built from the descriptor then fails with that error.
class MetricDescriptor {
 public:
  static std::shared_ptr<const MetricDescriptor> New(std::string fqName, std::string help,
                                                     std::vector<std::string> variableLabels = {},
                                                     std::vector<LabelPair> constLabels = {});

  [[nodiscard]] const std::string& FqName() const { return fqName_; }
  [[nodiscard]] const std::string& Help() const { return help_; }
  // Sorted by name.
  [[nodiscard]] const std::vector<LabelPair>& ConstLabels() const { return constLabels_; }
  // In the order samples give their values.
  [[nodiscard]] const std::vector<std::string>& VariableLabels() const { return variableLabels_; }
  [[nodiscard]] const Error& Err() const { return err_; }
  // The text format's "# HELP <name> <escaped help>\n# TYPE <name> ", which
  // the type word and a line feed complete.
  [[nodiscard]] const std::string& TextHeader() const { return textHeader_; }

 private:
  MetricDescriptor() = default;
  std::string fqName_;
  std::string help_;
  // Rendered once: nothing in a descriptor changes after New.
  std::string textHeader_;
  std::vector<LabelPair> constLabels_;
  std::vector<std::string> variableLabels_;
  Error err_;
};

// The kinds of constant sample the model carries; the numbers are those of
// io.prometheus.client.MetricType.
enum class MetricType : uint8_t { kCounter = 0, kGauge = 1, kUntyped = 3 };

// One constant sample: immutable once built, no timestamp unless set.
// NewGaugeSample is the normal way to build one; a Sample assembled by hand
// is accepted too, and the gather checks what the constructor would have.
struct Sample {
  std::shared_ptr<const MetricDescriptor> desc;
  MetricType type = MetricType::kGauge;
  std::vector<std::string> labelValues;  // one per VariableLabels() entry
  double value = 0;
  std::optional<int64_t> timestampMs;
};

// A gauge sample of `desc`. Fails with the descriptor's construction error,
// or when the label values do not match the descriptor's variable labels in
// number or are not valid UTF-8.
Result<Sample> NewGaugeSample(std::shared_ptr<const MetricDescriptor> desc, double value,
                              std::vector<std::string> labelValues = {});
// The same for any constant sample type.
Result<Sample> NewConstSample(std::shared_ptr<const MetricDescriptor> desc, MetricType type,
                              double value, std::vector<std::string> labelValues = {});

// What collectors keep from one collect to the next on one worker (read
// buffers, open files): made and owned by whoever owns the gathering, handed
// to every collector through the sink. The collectors' own module defines
// the concrete type; a collector that finds none (or another type) works
// with what it makes for that one call.
class CollectorScratch {
 public:
  virtual ~CollectorScratch() = default;
};

// Receives the samples of one gather. Collectors only put; the gather owns
// the sink and reads it after every collector has returned. Backed by a
// vector the gather reuses, so a put never waits and, once the vector has
// grown to a scrape's size, never allocates.
class SampleSink {
 public:
  void Put(Sample sample) { samples_.push_back(std::move(sample)); }
  // Builds the sample in place from Sample's members, in their order.
  template <typename... Members>
  void Emplace(Members&&... members) {
    samples_.emplace_back(std::forward<Members>(members)...);
  }

  std::vector<Sample>& Samples() { return samples_; }
  [[nodiscard]] const std::vector<Sample>& Samples() const { return samples_; }
  void Clear() { samples_.clear(); }

  // The collectors' scratch of the worker gathering into this sink; null
  // when the owner set none.
  [[nodiscard]] CollectorScratch* Scratch() const { return scratch_; }
  void SetScratch(CollectorScratch* scratch) { scratch_ = scratch; }

 private:
  std::vector<Sample> samples_;
  CollectorScratch* scratch_ = nullptr;
};

// A collector of the exporter's own registry: puts its current samples into
// the sink before returning. May be called from several threads at once.
class Metric {
 public:
  virtual ~Metric() = default;
  virtual void Collect(SampleSink& sink) const = 0;
};

// A collector of the exposition registry. One that describes nothing is
// unchecked: registration accepts it as it is and only the per-sample checks
// of the gather apply to what it collects.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual void Describe(std::vector<std::shared_ptr<const MetricDescriptor>>& out) const = 0;
  virtual void Collect(SampleSink& sink) const = 0;
};

}  // namespace quillon::platform::prom
