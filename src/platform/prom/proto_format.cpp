#include "platform/prom/proto_format.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/text_format.h>

#include "platform/prom/proto_metric.h"

namespace quillon::platform::prom {

namespace pb = ::io::prometheus::client;

void FillMetric(MetricType type, double value, std::optional<int64_t> timestampMs,
                std::span<const LabelRef> labels, pb::Metric& m) {
  for (const LabelRef& l : labels) {
    pb::LabelPair* pair = m.add_label();
    // assign, not set_name: the setters build a temporary std::string each.
    pair->mutable_name()->assign(l.name);
    pair->mutable_value()->assign(l.value);
  }
  switch (type) {
    case MetricType::kCounter:
      m.mutable_counter()->set_value(value);
      break;
    case MetricType::kGauge:
      m.mutable_gauge()->set_value(value);
      break;
    case MetricType::kUntyped:
      m.mutable_untyped()->set_value(value);
      break;
  }
  if (timestampMs) m.set_timestamp_ms(*timestampMs);
}

struct ProtoScratch::Message {
  pb::MetricFamily family;
};

struct ProtoAccess {
  static pb::MetricFamily& Family(ProtoScratch& scratch) { return scratch.message_->family; }
};

ProtoScratch::ProtoScratch() : message_(std::make_unique<Message>()) {}
ProtoScratch::~ProtoScratch() = default;

namespace {

pb::MetricFamily& FillFamily(const FamilyView& family, ProtoScratch& scratch) {
  pb::MetricFamily& message = ProtoAccess::Family(scratch);
  message.Clear();
  // Into the strings the message keeps: the setters would build a
  // temporary std::string per field.
  message.mutable_name()->assign(family.name);
  message.mutable_help()->assign(family.help);
  message.set_type(static_cast<pb::MetricType>(family.type));
  for (const SampleView& sample : family.samples) {
    FillMetric(family.type, sample.value, sample.timestampMs, sample.labels,
               *message.add_metric());
  }
  return message;
}

void TrimTrailingBlanks(std::string& text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
}

}  // namespace

void AppendDelimited(std::span<const FamilyView> families, std::string& out) {
  ProtoScratch scratch;
  AppendDelimited(families, scratch, out);
}

void AppendProtoText(std::span<const FamilyView> families, bool compact, std::string& out) {
  ProtoScratch scratch;
  AppendProtoText(families, compact, scratch, out);
}

void AppendDelimited(std::span<const FamilyView> families, ProtoScratch& scratch,
                     std::string& out) {
  for (const FamilyView& family : families) {
    pb::MetricFamily& message = FillFamily(family, scratch);
    size_t size = message.ByteSizeLong();
    size_t start = out.size();
    out.resize(start + google::protobuf::io::CodedOutputStream::VarintSize64(size) + size);
    auto* at = reinterpret_cast<uint8_t*>(out.data() + start);
    at = google::protobuf::io::CodedOutputStream::WriteVarint64ToArray(size, at);
    message.SerializeWithCachedSizesToArray(at);
  }
}

void AppendProtoText(std::span<const FamilyView> families, bool compact, ProtoScratch& scratch,
                     std::string& out) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(compact);
  std::string text;
  for (const FamilyView& family : families) {
    text.clear();
    printer.PrintToString(FillFamily(family, scratch), &text);
    TrimTrailingBlanks(text);
    out += text;
    out.push_back('\n');
  }
}

}  // namespace quillon::platform::prom
