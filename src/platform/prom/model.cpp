#include "platform/prom/model.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/base/ascii.h"
#include "platform/prom/text_format.h"
#include "platform/strconv/quote.h"

namespace quillon::platform::prom {
namespace {

using strconv::Quote;

using base::IsDigit;
using base::IsLetter;

// ["a" "b"], the way a list of texts is quoted in our error texts.
std::string QuoteList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    strconv::AppendQuoted(out, items[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace

bool IsValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (IsLetter(c) || c == '_' || c == ':' || (i > 0 && IsDigit(c))) continue;
    return false;
  }
  return true;
}

bool IsValidLabelName(std::string_view name) {
  if (name.empty() || name.starts_with("__")) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (IsLetter(c) || c == '_' || (i > 0 && IsDigit(c))) continue;
    return false;
  }
  return true;
}

bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    strconv::DecodedRune r = strconv::DecodeRune(text.substr(i));
    // DecodeRune reports bad input as U+FFFD of length 1; a real U+FFFD is 3.
    if (r.rune == 0xFFFD && r.size == 1) return false;
    i += r.size;
  }
  return true;
}

std::shared_ptr<const MetricDescriptor> MetricDescriptor::New(
    std::string fqName, std::string help, std::vector<std::string> variableLabels,
    std::vector<LabelPair> constLabels) {
  std::shared_ptr<MetricDescriptor> d(new MetricDescriptor());
  d->fqName_ = std::move(fqName);
  d->help_ = std::move(help);
  d->variableLabels_ = std::move(variableLabels);
  d->constLabels_ = std::move(constLabels);
  std::sort(d->constLabels_.begin(), d->constLabels_.end(),
            [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
  d->textHeader_ = RenderTextHeader(d->fqName_, d->help_);

  if (!IsValidMetricName(d->fqName_)) {
    d->err_ = Error(fmt::format("{} is not a valid metric name", Quote(d->fqName_)));
    return d;
  }
  std::vector<std::string_view> names;
  for (const LabelPair& l : d->constLabels_) {
    if (!IsValidLabelName(l.name)) {
      d->err_ = Error(fmt::format("{} is not a valid label name for metric {}", Quote(l.name),
                                  Quote(d->fqName_)));
      return d;
    }
    if (!IsValidUtf8(l.value)) {
      d->err_ = Error(fmt::format("label value {} is not valid UTF-8", Quote(l.value)));
      return d;
    }
    names.push_back(l.name);
  }
  for (const std::string& name : d->variableLabels_) {
    if (!IsValidLabelName(name)) {
      d->err_ = Error(fmt::format("{} is not a valid label name for metric {}", Quote(name),
                                  Quote(d->fqName_)));
      return d;
    }
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  if (std::adjacent_find(names.begin(), names.end()) != names.end()) {
    d->err_ = Error(fmt::format(
        "duplicate label names in constant and variable labels for metric {}", Quote(d->fqName_)));
  }
  return d;
}

Result<Sample> NewConstSample(std::shared_ptr<const MetricDescriptor> desc, MetricType type,
                              double value, std::vector<std::string> labelValues) {
  if (desc->Err()) return std::unexpected(desc->Err());
  const std::vector<std::string>& names = desc->VariableLabels();
  if (labelValues.size() != names.size()) {
    return std::unexpected(Error(fmt::format(
        "inconsistent label cardinality: {} has {} variable labels named {} but {} values {} "
        "were provided",
        Quote(desc->FqName()), names.size(), QuoteList(names), labelValues.size(),
        QuoteList(labelValues))));
  }
  for (const std::string& v : labelValues) {
    if (!IsValidUtf8(v)) {
      return std::unexpected(Error(fmt::format("label value {} is not valid UTF-8", Quote(v))));
    }
  }
  return Sample{std::move(desc), type, std::move(labelValues), value, std::nullopt};
}

Result<Sample> NewGaugeSample(std::shared_ptr<const MetricDescriptor> desc, double value,
                              std::vector<std::string> labelValues) {
  return NewConstSample(std::move(desc), MetricType::kGauge, value, std::move(labelValues));
}

}  // namespace quillon::platform::prom
