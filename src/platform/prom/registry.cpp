#include "platform/prom/registry.h"

#include <fmt/format.h>

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <mutex>
#include <numeric>

#include "platform/prom/sample_text.h"
#include "platform/strconv/quote.h"

namespace quillon::platform::prom {
namespace {

using strconv::Quote;

std::string_view TypeMismatchText(MetricType familyType) {
  switch (familyType) {
    case MetricType::kCounter:
      return "should be a Counter";
    case MetricType::kGauge:
      return "should be a Gauge";
    case MetricType::kUntyped:
      return "should be Untyped";
  }
  return "should be Untyped";
}

// The error a sample carries before any family exists for it: a broken
// descriptor, or label values that do not match the descriptor's labels.
Error PreError(const Sample& s) {
  if (!s.desc) return Error("collected sample without a descriptor");
  if (s.desc->Err()) return s.desc->Err();
  if (s.labelValues.size() != s.desc->VariableLabels().size()) {
    return Error(fmt::format("collected metric {} has {} label values for {} variable labels",
                             Quote(s.desc->FqName()), s.labelValues.size(),
                             s.desc->VariableLabels().size()));
  }
  return Error();
}

}  // namespace

// The working state of the gathers into one Gathering, reused so a warmed-up
// scrape does not allocate.
struct GatherMemo {
  std::vector<uint32_t> labelBegin;  // per sample, plus one past the end
  std::vector<uint8_t> preFailed;    // per sample: broken before any check
  std::vector<uint32_t> sorted;      // every sample, in family and sample order
  std::vector<uint32_t> kept;        // the samples that passed the checks
  struct Family {
    const MetricDescriptor* desc;  // the founder's
    MetricType type;
    uint32_t begin;  // positions [begin, end) in kept
    uint32_t end;
  };
  std::vector<Family> families;
  std::vector<std::pair<uint32_t, std::string>> errors;  // by sample index

  // The descriptors and types of the last gather into this Gathering when it
  // found no error and no sample had labels; empty otherwise. Invariant: when
  // not empty, kept, families and errors are what that gather left, which is
  // what a gather of samples that repeat these descriptors and types would
  // make. Held as shared_ptr, so no other descriptor can take one's address
  // while it is remembered.
  std::vector<std::shared_ptr<const MetricDescriptor>> cleanDescs;
  std::vector<MetricType> cleanTypes;

  // Forgets the clean gather too: the state it described is about to change.
  void Clear() {
    kept.clear();
    families.clear();
    errors.clear();
    cleanDescs.clear();
    cleanTypes.clear();
  }

  // Whether `samples` repeat the remembered gather sample by sample in
  // descriptor, type and (no) labels. A descriptor never changes, so the
  // state above, left as that gather made it, is then what this one would
  // make: without labels and errors every name was distinct, so timestamps
  // decide nothing, and values and timestamps are read only when publishing.
  [[nodiscard]] bool RepeatsClean(const std::vector<Sample>& samples) const {
    if (samples.empty() || samples.size() != cleanDescs.size()) return false;
    for (size_t i = 0; i < samples.size(); ++i) {
      const Sample& s = samples[i];
      if (s.desc != cleanDescs[i] || s.type != cleanTypes[i] || !s.labelValues.empty()) {
        return false;
      }
    }
    return true;
  }

  void RememberIfClean(const std::vector<Sample>& samples, bool anyLabels) {
    if (!errors.empty() || anyLabels) return;
    for (const Sample& s : samples) {
      cleanDescs.push_back(s.desc);
      cleanTypes.push_back(s.type);
    }
  }
};

namespace {

using GatherScratch = GatherMemo;

// The collected samples and their flattened label pairs, addressed by the
// sample's index in arrival order.
struct Collected {
  const std::vector<Sample>& samples;
  const std::vector<LabelRef>& labels;
  const std::vector<uint32_t>& labelBegin;

  [[nodiscard]] std::string_view NameOf(uint32_t i) const {
    return samples[i].desc ? std::string_view(samples[i].desc->FqName()) : std::string_view();
  }
  [[nodiscard]] std::span<const LabelRef> LabelsOf(uint32_t i) const {
    return std::span<const LabelRef>(labels).subspan(labelBegin[i],
                                                     labelBegin[i + 1] - labelBegin[i]);
  }
  // The key samples are sorted and judged duplicate by: name, label values
  // and timestamp; samples with a timestamp sort before those without.
  [[nodiscard]] int Compare(uint32_t a, uint32_t b) const {
    if (int c = NameOf(a).compare(NameOf(b)); c != 0) return c;
    auto la = LabelsOf(a), lb = LabelsOf(b);
    if (la.size() != lb.size()) return la.size() < lb.size() ? -1 : 1;
    for (size_t k = 0; k < la.size(); ++k) {
      if (int c = la[k].value.compare(lb[k].value); c != 0) return c;
    }
    const auto& ta = samples[a].timestampMs;
    const auto& tb = samples[b].timestampMs;
    if (ta.has_value() != tb.has_value()) return ta.has_value() ? -1 : 1;
    if (ta && *ta != *tb) return *ta < *tb ? -1 : 1;
    return 0;
  }
  [[nodiscard]] std::string SampleText(uint32_t i) const {
    return CompactSampleText(samples[i], LabelsOf(i));
  }
};

// Stage 1: the label pairs of every sample, constant and variable, sorted by
// name, in one flat array; samples broken before any check are marked.
void FlattenLabels(const std::vector<Sample>& samples, std::vector<LabelRef>& labels,
                   GatherScratch& scratch) {
  const auto n = static_cast<uint32_t>(samples.size());
  scratch.labelBegin.clear();
  scratch.preFailed.assign(n, 0);
  for (uint32_t i = 0; i < n; ++i) {
    scratch.labelBegin.push_back(static_cast<uint32_t>(labels.size()));
    const Sample& s = samples[i];
    if (PreError(s)) {
      scratch.preFailed[i] = 1;
      continue;
    }
    size_t first = labels.size();
    for (const LabelPair& l : s.desc->ConstLabels()) labels.push_back({l.name, l.value});
    const std::vector<std::string>& names = s.desc->VariableLabels();
    for (size_t k = 0; k < names.size(); ++k) labels.push_back({names[k], s.labelValues[k]});
    // An insertion sort: stable like stable_sort, without its buffer, and a
    // sample has a handful of labels.
    for (size_t i = first + 1; i < labels.size(); ++i) {
      LabelRef moving = labels[i];
      size_t j = i;
      for (; j > first && moving.name < labels[j - 1].name; --j) labels[j] = labels[j - 1];
      labels[j] = moving;
    }
  }
  scratch.labelBegin.push_back(static_cast<uint32_t>(labels.size()));
}

// Stage 2: every sample in family and sample order; equal keys keep their
// arrival order. With the arrival index breaking ties the order is total, so
// exactly one permutation passes the check. A collector puts its samples in
// the same order scrape after scrape, so the previous gather's permutation is
// checked first, in O(n), and sorted only when it fails.
void SortSamples(const Collected& collected, GatherScratch& scratch) {
  std::vector<uint32_t>& sorted = scratch.sorted;
  if (sorted.size() != collected.samples.size()) {
    sorted.resize(collected.samples.size());
    std::iota(sorted.begin(), sorted.end(), 0u);
  }
  auto before = [&](uint32_t a, uint32_t b) {
    int c = collected.Compare(a, b);
    return c != 0 ? c < 0 : a < b;
  };
  if (!std::is_sorted(sorted.begin(), sorted.end(), before)) {
    std::sort(sorted.begin(), sorted.end(), before);
  }
}

// The first problem with one sample's labels, or an empty text.
std::string LabelError(const Collected& collected, uint32_t i, std::string_view name) {
  std::string_view previous;
  for (const LabelRef& l : collected.LabelsOf(i)) {
    if (l.name == previous) {
      return fmt::format(
          "collected metric {} {{ {}}} has two or more labels with the same name: {}",
          Quote(name), collected.SampleText(i), l.name);
    }
    if (!IsValidLabelName(l.name)) {
      return fmt::format("collected metric {} {{ {}}} has a label with an invalid name: {}",
                         Quote(name), collected.SampleText(i), l.name);
    }
    if (!IsValidUtf8(l.value)) {
      return fmt::format(
          "collected metric {} {{ {}}} has a label named {} whose value is not utf8: {}",
          Quote(name), collected.SampleText(i), Quote(l.name), Quote(l.value));
    }
    previous = l.name;
  }
  return {};
}

// Stage 3: checks the samples of one name, sorted[begin, end), against the
// family they form; keeps those that pass and records an error for each
// other one.
void CheckFamily(const Collected& collected, size_t begin, size_t end, GatherScratch& scratch) {
  const std::vector<uint32_t>& sorted = scratch.sorted;
  // The family takes its help and type from the first sample of its name to
  // arrive with a usable descriptor.
  int64_t founder = -1;
  for (size_t p = begin; p < end; ++p) {
    uint32_t i = sorted[p];
    if (!scratch.preFailed[i] && (founder < 0 || i < founder)) founder = i;
  }
  GatherScratch::Family family{};
  if (founder >= 0) {
    const Sample& f = collected.samples[static_cast<uint32_t>(founder)];
    family = {f.desc.get(), f.type, 0, 0};
  }
  family.begin = static_cast<uint32_t>(scratch.kept.size());
  int64_t last_kept = -1;
  for (size_t p = begin; p < end; ++p) {
    uint32_t i = sorted[p];
    const Sample& s = collected.samples[i];
    if (scratch.preFailed[i]) {
      scratch.errors.emplace_back(i, std::string(PreError(s).Message()));
      continue;
    }
    std::string_view name = family.desc->FqName();
    const std::string& help = family.desc->Help();
    // A descriptor never changes, so the founder's own samples agree with it.
    if (s.desc.get() != family.desc && s.desc->Help() != help) {
      scratch.errors.emplace_back(
          i, fmt::format("collected metric {} {} has help {} but should have {}", name,
                         collected.SampleText(i), Quote(s.desc->Help()), Quote(help)));
      continue;
    }
    if (s.type != family.type) {
      scratch.errors.emplace_back(i, fmt::format("collected metric {} {} {}", name,
                                                 collected.SampleText(i),
                                                 TypeMismatchText(family.type)));
      continue;
    }
    if (!collected.LabelsOf(i).empty()) {
      if (std::string error = LabelError(collected, i, name); !error.empty()) {
        scratch.errors.emplace_back(i, std::move(error));
        continue;
      }
    }
    if (last_kept >= 0 && collected.Compare(static_cast<uint32_t>(last_kept), i) == 0) {
      scratch.errors.emplace_back(
          i, fmt::format("collected metric {} {{ {}}} was collected before with the same name "
                         "and label values",
                         Quote(name), collected.SampleText(i)));
      continue;
    }
    last_kept = i;
    scratch.kept.push_back(i);
  }
  family.end = static_cast<uint32_t>(scratch.kept.size());
  if (family.end > family.begin) scratch.families.push_back(family);
}

// Stage 4: the kept samples and their families as views; made last, so the
// vectors they point into no longer grow.
void Publish(const Collected& collected, const GatherScratch& scratch,
             std::vector<SampleView>& samples, std::vector<FamilyView>& families) {
  for (uint32_t i : scratch.kept) {
    const Sample& s = collected.samples[i];
    samples.push_back({collected.LabelsOf(i), s.value, s.timestampMs});
  }
  const std::span<const SampleView> all(samples);
  for (const GatherScratch::Family& f : scratch.families) {
    families.push_back({f.desc->FqName(), f.desc->Help(), f.type,
                        all.subspan(f.begin, f.end - f.begin), f.desc->TextHeader()});
  }
}

// Stage 5: the errors in the samples' arrival order, as one error.
Error JoinErrors(std::vector<std::pair<uint32_t, std::string>>& errors) {
  if (errors.empty()) return Error();
  std::sort(errors.begin(), errors.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  if (errors.size() == 1) return Error(std::move(errors.front().second));
  std::string text = fmt::format("{} error(s) occurred:", errors.size());
  for (const auto& e : errors) {
    text += "\n* ";
    text += e.second;
  }
  return Error(std::move(text));
}

}  // namespace

Gathering::Gathering() : memo_(std::make_unique<GatherMemo>()) {}
Gathering::~Gathering() = default;

Error Registry::Register(std::shared_ptr<const Collector> collector) {
  std::vector<std::shared_ptr<const MetricDescriptor>> descs;
  collector->Describe(descs);
  std::unique_lock lock(mu_);
  if (descs.empty()) {
    collectors_.push_back(std::move(collector));
    return Error();
  }
  std::vector<std::string> names;
  for (const auto& d : descs) {
    if (d->Err()) {
      return Error(fmt::format("descriptor {} is invalid: {}", Quote(d->FqName()), d->Err()));
    }
    bool known = std::find(describedNames_.begin(), describedNames_.end(), d->FqName()) !=
                     describedNames_.end() ||
                 std::find(names.begin(), names.end(), d->FqName()) != names.end();
    if (known) {
      return Error(fmt::format("a collector describing metric {} is already registered",
                               Quote(d->FqName())));
    }
    names.push_back(d->FqName());
  }
  describedNames_.insert(describedNames_.end(), names.begin(), names.end());
  collectors_.push_back(std::move(collector));
  return Error();
}

void Registry::collect(SampleSink& sink) const {
  // Collectors run without the lock held, from a copy of the list. A
  // registered collector is never removed and the list's shared_ptrs keep it
  // alive as long as this registry, so plain pointers do, with no count
  // changes; a handful fit on the stack.
  boost::container::small_vector<const Collector*, 8> snapshot;
  {
    std::shared_lock lock(mu_);
    for (const auto& c : collectors_) snapshot.push_back(c.get());
  }
  for (const Collector* c : snapshot) c->Collect(sink);
}

Error Registry::Gather(Gathering& out) const {
  GatherMemo& scratch = *out.memo_;
  out.sink_.Clear();
  out.labels_.clear();
  out.samples_.clear();
  out.families_.clear();
  collect(out.sink_);

  Collected collected{out.sink_.Samples(), out.labels_, scratch.labelBegin};
  // A collector gives the same descriptors in the same order scrape after
  // scrape; checking that is O(n) and spares the checks and the sort.
  if (!scratch.RepeatsClean(collected.samples)) {
    scratch.Clear();
    FlattenLabels(collected.samples, out.labels_, scratch);
    SortSamples(collected, scratch);
    const std::vector<uint32_t>& sorted = scratch.sorted;
    for (size_t begin = 0; begin < sorted.size();) {
      size_t end = begin + 1;
      while (end < sorted.size() &&
             collected.NameOf(sorted[end]) == collected.NameOf(sorted[begin])) {
        ++end;
      }
      CheckFamily(collected, begin, end, scratch);
      begin = end;
    }
    scratch.RememberIfClean(collected.samples, !out.labels_.empty());
  }
  Publish(collected, scratch, out.samples_, out.families_);
  return JoinErrors(scratch.errors);
}

}  // namespace quillon::platform::prom
