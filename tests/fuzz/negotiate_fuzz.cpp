// Accept and Accept-Encoding texts through negotiation and one whole scrape
// of the program's registry: gather, encode, compress. Input: the Accept
// value, then one Accept-Encoding value per further line.
#include <string>
#include <vector>

#include "fuzz.h"
#include "internal/exporter/collectors.h"
#include "internal/exporter/registry.h"
#include "platform/prom/exposition.h"
#include "platform/prom/negotiate.h"
#include "platform/prom/registry.h"

namespace prom = quillon::platform::prom;

namespace {

const prom::Registry& Exposition() {
  static prom::Registry* registry = [] {
    auto* r = new prom::Registry();
    if (quillon::exporter::RegisterPrometheus(*r, quillon::exporter::NewCollectors({}, {}).value())) {
      __builtin_trap();
    }
    return r;
  }();
  return *registry;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = FuzzText(data, size);
  size_t line = text.find('\n');
  std::string_view accept = text.substr(0, line);
  std::vector<std::string_view> encodings;
  while (line != std::string_view::npos) {
    size_t next = text.find('\n', line + 1);
    encodings.push_back(text.substr(line + 1, next == std::string_view::npos ? next : next - line - 1));
    line = next;
  }

  prom::Negotiated negotiated = prom::NegotiateFormat(accept);
  FUZZ_CHECK(!prom::ContentType(negotiated).empty());
  prom::Coding coding = prom::NegotiateEncoding(encodings);

  prom::Reply reply;
  std::string body;
  prom::ServeMetrics(Exposition(), accept, encodings, reply, body);
  FUZZ_CHECK(reply.status == 200);
  FUZZ_CHECK(reply.contentType == prom::ContentType(negotiated));
  FUZZ_CHECK(reply.contentEncoding.empty() == (coding == prom::Coding::kIdentity));
  return 0;
}
