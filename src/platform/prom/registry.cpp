#include "platform/prom/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "platform/prom/proto_format.h"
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

Error Registry::Gather(Gathering& out) const {
  // Reused per thread: the snapshot costs no allocation once warmed up, and
  // collectors run without the lock held.
  thread_local std::vector<std::shared_ptr<const Collector>> snapshot;
  snapshot.clear();
  {
    std::shared_lock lock(mu_);
    snapshot.assign(collectors_.begin(), collectors_.end());
  }
  out.sink_.Clear();
  out.labels_.clear();
  out.labelBegin_.clear();
  out.sorted_.clear();
  out.order_.clear();
  out.families_.clear();
  out.errors_.clear();
  if (snapshot.empty()) return Error();

  for (const auto& c : snapshot) c->Collect(out.sink_);
  snapshot.clear();

  const std::vector<Sample>& samples = out.sink_.Samples();
  const auto n = static_cast<uint32_t>(samples.size());

  // Label pairs of every sample, sorted by name, in one flat array.
  std::vector<uint8_t>& preFailed = out.preFailed_;
  preFailed.assign(n, 0);
  for (uint32_t i = 0; i < n; ++i) {
    out.labelBegin_.push_back(static_cast<uint32_t>(out.labels_.size()));
    const Sample& s = samples[i];
    if (PreError(s)) {
      preFailed[i] = 1;
      continue;
    }
    size_t first = out.labels_.size();
    for (const LabelPair& l : s.desc->ConstLabels()) out.labels_.push_back({l.name, l.value});
    const std::vector<std::string>& names = s.desc->VariableLabels();
    for (size_t k = 0; k < names.size(); ++k) out.labels_.push_back({names[k], s.labelValues[k]});
    std::stable_sort(out.labels_.begin() + static_cast<ptrdiff_t>(first), out.labels_.end(),
                     [](const LabelRef& a, const LabelRef& b) { return a.name < b.name; });
  }
  out.labelBegin_.push_back(static_cast<uint32_t>(out.labels_.size()));

  auto nameOf = [&](uint32_t i) -> std::string_view {
    return samples[i].desc ? std::string_view(samples[i].desc->FqName()) : std::string_view();
  };
  // Same key as the one duplicates are judged by: name, label values and
  // timestamp; samples with a timestamp sort before those without.
  auto compareKey = [&](uint32_t a, uint32_t b) -> int {
    if (int c = nameOf(a).compare(nameOf(b)); c != 0) return c;
    auto la = out.labelsOf(a), lb = out.labelsOf(b);
    if (la.size() != lb.size()) return la.size() < lb.size() ? -1 : 1;
    for (size_t k = 0; k < la.size(); ++k) {
      if (int c = la[k].value.compare(lb[k].value); c != 0) return c;
    }
    const auto& ta = samples[a].timestampMs;
    const auto& tb = samples[b].timestampMs;
    if (ta.has_value() != tb.has_value()) return ta.has_value() ? -1 : 1;
    if (ta && *ta != *tb) return *ta < *tb ? -1 : 1;
    return 0;
  };
  for (uint32_t i = 0; i < n; ++i) out.sorted_.push_back(i);
  std::sort(out.sorted_.begin(), out.sorted_.end(), [&](uint32_t a, uint32_t b) {
    int c = compareKey(a, b);
    return c != 0 ? c < 0 : a < b;  // equal keys keep arrival order
  });

  auto sampleText = [&](uint32_t i) { return CompactSampleText(samples[i], out.labelsOf(i)); };

  for (size_t g = 0; g < n;) {
    size_t end = g;
    while (end < n && nameOf(out.sorted_[end]) == nameOf(out.sorted_[g])) ++end;
    // The family takes its help and type from the first sample of its name
    // to arrive with a usable descriptor.
    int64_t founder = -1;
    for (size_t p = g; p < end; ++p) {
      uint32_t i = out.sorted_[p];
      if (!preFailed[i] && (founder < 0 || i < founder)) founder = i;
    }
    Gathering::Family family{};
    if (founder >= 0) {
      const Sample& f = samples[static_cast<uint32_t>(founder)];
      family = {f.desc->FqName(), f.desc->Help(), f.type, 0, 0};
    }
    family.begin = static_cast<uint32_t>(out.order_.size());
    int64_t lastKept = -1;
    for (size_t p = g; p < end; ++p) {
      uint32_t i = out.sorted_[p];
      const Sample& s = samples[i];
      if (preFailed[i]) {
        out.errors_.emplace_back(i, std::string(PreError(s).Message()));
        continue;
      }
      std::string_view name = family.name;
      if (s.desc->Help() != family.help) {
        out.errors_.emplace_back(
            i, fmt::format("collected metric {} {} has help {} but should have {}", name,
                           sampleText(i), Quote(s.desc->Help()), Quote(family.help)));
        continue;
      }
      if (s.type != family.type) {
        out.errors_.emplace_back(i, fmt::format("collected metric {} {} {}", name, sampleText(i),
                                                TypeMismatchText(family.type)));
        continue;
      }
      std::string labelError;
      std::string_view previous;
      for (const LabelRef& l : out.labelsOf(i)) {
        if (l.name == previous) {
          labelError = fmt::format(
              "collected metric {} {{ {}}} has two or more labels with the same name: {}",
              Quote(name), sampleText(i), l.name);
        } else if (!IsValidLabelName(l.name)) {
          labelError =
              fmt::format("collected metric {} {{ {}}} has a label with an invalid name: {}",
                          Quote(name), sampleText(i), l.name);
        } else if (!IsValidUtf8(l.value)) {
          labelError = fmt::format(
              "collected metric {} {{ {}}} has a label named {} whose value is not utf8: {}",
              Quote(name), sampleText(i), Quote(l.name), Quote(l.value));
        }
        if (!labelError.empty()) break;
        previous = l.name;
      }
      if (!labelError.empty()) {
        out.errors_.emplace_back(i, std::move(labelError));
        continue;
      }
      if (lastKept >= 0 && compareKey(static_cast<uint32_t>(lastKept), i) == 0) {
        out.errors_.emplace_back(
            i, fmt::format("collected metric {} {{ {}}} was collected before with the same name "
                           "and label values",
                           Quote(name), sampleText(i)));
        continue;
      }
      lastKept = i;
      out.order_.push_back(i);
    }
    family.end = static_cast<uint32_t>(out.order_.size());
    if (family.end > family.begin) out.families_.push_back(family);
    g = end;
  }

  if (out.errors_.empty()) return Error();
  std::sort(out.errors_.begin(), out.errors_.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  if (out.errors_.size() == 1) return Error(std::move(out.errors_.front().second));
  std::string text = fmt::format("{} error(s) occurred:", out.errors_.size());
  for (const auto& e : out.errors_) {
    text += "\n* ";
    text += e.second;
  }
  return Error(std::move(text));
}

}  // namespace quillon::platform::prom
