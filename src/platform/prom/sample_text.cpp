#include "platform/prom/sample_text.h"

#include <google/protobuf/text_format.h>

#include "platform/prom/proto_metric.h"

namespace quillon::platform::prom {

std::string CompactSampleText(const Sample& sample, std::span<const LabelRef> labels) {
  ::io::prometheus::client::Metric m;
  FillMetric(sample.type, sample.value, sample.timestampMs, labels, m);
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  std::string text;
  printer.PrintToString(m, &text);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
  return text;
}

}  // namespace quillon::platform::prom
