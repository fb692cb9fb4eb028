// The Protocol Buffers encodings of io.prometheus.client.MetricFamily.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "platform/prom/gathered.h"

namespace quillon::platform::prom {

// The message a worker fills family after family. Clearing a protobuf
// message keeps its sub-messages, so a warm encoding builds its families
// without touching the heap.
class ProtoScratch {
 public:
  ProtoScratch();
  ~ProtoScratch();
  ProtoScratch(const ProtoScratch&) = delete;
  ProtoScratch& operator=(const ProtoScratch&) = delete;

  struct Message;  // proto_format.cpp

 private:
  friend struct ProtoAccess;
  std::unique_ptr<Message> message_;
};

// Each family as a varint length followed by the binary message.
void AppendDelimited(std::span<const FamilyView> families, ProtoScratch& scratch,
                     std::string& out);
void AppendDelimited(std::span<const FamilyView> families, std::string& out);

// Each family in the Protocol Buffers text format, multi-line or on one line,
// followed by one line feed.
void AppendProtoText(std::span<const FamilyView> families, bool compact, ProtoScratch& scratch,
                     std::string& out);
void AppendProtoText(std::span<const FamilyView> families, bool compact, std::string& out);

}  // namespace quillon::platform::prom
