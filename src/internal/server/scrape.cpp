#include "internal/server/scrape.h"

namespace quillon::server {

void WriteScrape(const platform::prom::Registry& registry, const platform::http::Request& request,
                 ScrapeState& state, platform::http::ResponseWriter& writer) {
  platform::prom::Reply reply;
  request.HeaderValues("Accept-Encoding", state.acceptEncodings);
  platform::prom::ServeMetrics(registry, request.Header("Accept"), state.acceptEncodings,
                               state.scrape, reply, writer.Body());
  writer.SetHeader("Content-Type", reply.contentType);
  if (!reply.contentEncoding.empty()) writer.SetHeader("Content-Encoding", reply.contentEncoding);
  if (reply.noSniff) writer.SetHeader("X-Content-Type-Options", "nosniff");
  writer.WriteHeader(reply.status);
}

}  // namespace quillon::server
