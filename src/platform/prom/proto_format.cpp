#include "platform/prom/proto_format.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/text_format.h>

#include "platform/prom/metrics.pb.h"

namespace quillon::platform::prom {
namespace {

namespace pb = ::io::prometheus::client;

void FillMetric(const Sample& sample, std::span<const LabelRef> labels, pb::Metric& m) {
  for (const LabelRef& l : labels) {
    pb::LabelPair* pair = m.add_label();
    pair->set_name(l.name.data(), l.name.size());
    pair->set_value(l.value.data(), l.value.size());
  }
  switch (sample.type) {
    case MetricType::kCounter:
      m.mutable_counter()->set_value(sample.value);
      break;
    case MetricType::kGauge:
      m.mutable_gauge()->set_value(sample.value);
      break;
    case MetricType::kUntyped:
      m.mutable_untyped()->set_value(sample.value);
      break;
  }
  if (sample.timestampMs) m.set_timestamp_ms(*sample.timestampMs);
}

// One message reused per thread: Clear() keeps the sub-messages allocated, so
// a warmed-up scrape builds its families without touching the heap.
pb::MetricFamily& FillFamily(const Gathering& gathering, const Gathering::Family& family) {
  thread_local pb::MetricFamily message;
  message.Clear();
  message.set_name(family.name.data(), family.name.size());
  message.set_help(family.help.data(), family.help.size());
  message.set_type(static_cast<pb::MetricType>(family.type));
  for (uint32_t p = family.begin; p < family.end; ++p) {
    FillMetric(gathering.SampleAt(p), gathering.LabelsAt(p), *message.add_metric());
  }
  return message;
}

void TrimTrailingBlanks(std::string& text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
}

}  // namespace

void AppendDelimited(const Gathering& gathering, std::string& out) {
  for (const Gathering::Family& family : gathering.Families()) {
    pb::MetricFamily& message = FillFamily(gathering, family);
    size_t size = message.ByteSizeLong();
    size_t start = out.size();
    out.resize(start + google::protobuf::io::CodedOutputStream::VarintSize64(size) + size);
    auto* at = reinterpret_cast<uint8_t*>(out.data() + start);
    at = google::protobuf::io::CodedOutputStream::WriteVarint64ToArray(size, at);
    message.SerializeWithCachedSizesToArray(at);
  }
}

void AppendProtoText(const Gathering& gathering, bool compact, std::string& out) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(compact);
  std::string text;
  for (const Gathering::Family& family : gathering.Families()) {
    text.clear();
    printer.PrintToString(FillFamily(gathering, family), &text);
    TrimTrailingBlanks(text);
    out += text;
    out.push_back('\n');
  }
}

std::string CompactSampleText(const Sample& sample, std::span<const LabelRef> labels) {
  pb::Metric m;
  FillMetric(sample, labels, m);
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  std::string text;
  printer.PrintToString(m, &text);
  TrimTrailingBlanks(text);
  return text;
}

}  // namespace quillon::platform::prom
