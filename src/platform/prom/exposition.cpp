#include "platform/prom/exposition.h"

#include "platform/prom/compress.h"
#include "platform/prom/negotiate.h"
#include "platform/prom/proto_format.h"
#include "platform/prom/text_format.h"

namespace quillon::platform::prom {
namespace {

void Encode(std::span<const FamilyView> families, Format format, ProtoScratch& proto,
            std::string& out) {
  switch (format) {
    case Format::kText:
      AppendText(families, out);
      break;
    case Format::kProtoDelimited:
      AppendDelimited(families, proto, out);
      break;
    case Format::kProtoText:
      AppendProtoText(families, false, proto, out);
      break;
    case Format::kProtoCompactText:
      AppendProtoText(families, true, proto, out);
      break;
  }
}

}  // namespace

void ServeMetrics(const Registry& registry, std::string_view accept,
                  std::span<const std::string_view> acceptEncodings, Reply& out,
                  std::string& body) {
  ScrapeScratch scratch;
  ServeMetrics(registry, accept, acceptEncodings, scratch, out, body);
}

void ServeMetrics(const Registry& registry, std::string_view accept,
                  std::span<const std::string_view> acceptEncodings, ScrapeScratch& scratch,
                  Reply& out, std::string& body) {
  Gathering& gathering = scratch.gathering;
  std::string& plain = scratch.plain;
  out = Reply{};
  body.clear();
  if (Error err = registry.Gather(gathering)) {
    out.status = 500;
    out.contentType = "text/plain; charset=utf-8";
    out.noSniff = true;
    body += "An error has occurred while serving metrics:\n\n";
    body += err.Message();
    body.push_back('\n');
    return;
  }

  Negotiated negotiated = NegotiateFormat(accept, scratch.clauses);
  out.contentType = ContentType(negotiated);
  Coding coding = NegotiateEncoding(acceptEncodings);
  if (coding == Coding::kIdentity) {
    Encode(gathering, negotiated.format, scratch.proto, body);
    return;
  }
  plain.clear();
  Encode(gathering, negotiated.format, scratch.proto, plain);
  bool compressed = coding == Coding::kGzip ? scratch.compressors.AppendGzip(plain, body)
                                            : scratch.compressors.AppendZstd(plain, body);
  if (compressed) {
    out.contentEncoding = coding == Coding::kGzip ? "gzip" : "zstd";
  } else {
    body.assign(plain);  // a compressor that cannot start: send it plain
  }
}

}  // namespace quillon::platform::prom
