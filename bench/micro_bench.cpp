// Microbenchmarks of one scrape's stages: reading the kernel file, the
// gather, the encoders, the compressors, and the whole body as the metrics
// handler builds it. Each reports time per call and, through the counting
// operator new of alloc_count.cpp, heap allocations and bytes per call.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "alloc_count.h"
#include "internal/exporter/collectors.h"
#include "internal/exporter/registry.h"
#include "internal/metrics/sockstat.h"
#include "internal/server/scrape.h"
#include "internal/server/scrape_state.h"
#include "platform/http/message.h"
#include "platform/prom/compress.h"
#include "platform/prom/exposition.h"
#include "platform/prom/proto_format.h"
#include "platform/prom/registry.h"
#include "platform/prom/text_format.h"

namespace {

namespace prom = quillon::platform::prom;
using quillon::bench::AllocCounts;
using quillon::bench::CurrentAllocs;

constexpr std::string_view kSockStat =
    "sockets: used 296\n"
    "TCP: inuse 12 orphan 0 tw 4 alloc 18 mem 3\n"
    "UDP: inuse 6 mem 2\n"
    "UDPLITE: inuse 0\n"
    "RAW: inuse 0\n"
    "FRAG: inuse 0 memory 0\n";
constexpr const char* kProcSockStat = "/proc/net/sockstat";

// A copy of the kernel file's worked example, so the reader can be timed
// without the kernel's own formatting cost.
const std::string& FixturePath() {
  static const std::string path = [] {
    char name[] = "/tmp/quillon-bench-sockstat-XXXXXX";
    int fd = ::mkstemp(name);
    if (fd < 0 || ::write(fd, kSockStat.data(), kSockStat.size()) !=
                      static_cast<ssize_t>(kSockStat.size())) {
      std::perror("bench fixture");
      std::exit(1);
    }
    ::close(fd);
    std::atexit([] { ::unlink(FixturePath().c_str()); });
    return std::string(name);
  }();
  return path;
}

// The registries as the process builds them from its settings: the
// collectors in the exporter's registry, which is the exposition registry's
// one collector.
prom::Registry* NewExposition(bool extended) {
  quillon::config::Settings settings;
  settings.ExtendedSockstat = extended;
  auto* r = new prom::Registry();
  if (quillon::Error err = quillon::exporter::RegisterPrometheus(
          *r, quillon::exporter::NewCollectors(settings).value())) {
    std::fprintf(stderr, "bench: %s\n", std::string(err.Message()).c_str());
    std::exit(1);
  }
  return r;
}

prom::Registry& Exposition() {
  static prom::Registry* registry = NewExposition(false);
  return *registry;
}

prom::Registry& ExtendedExposition() {
  static prom::Registry* registry = NewExposition(true);
  return *registry;
}

const prom::Gathering& Gathered() {
  static prom::Gathering* gathering = [] {
    auto* g = new prom::Gathering();
    if (quillon::Error err = Exposition().Gather(*g)) std::exit(1);
    return g;
  }();
  return *gathering;
}

const std::string& TextBody() {
  static const std::string body = [] {
    std::string out;
    prom::AppendText(Gathered(), out);
    return out;
  }();
  return body;
}

// Reports the allocations between its construction and destruction as
// averages per iteration. Construct it after the warm-up call, just before
// the timed loop.
class AllocMeter {
 public:
  explicit AllocMeter(benchmark::State& state) : state_(state), start_(CurrentAllocs()) {}
  ~AllocMeter() {
    AllocCounts end = CurrentAllocs();
    state_.counters["allocs"] = benchmark::Counter(static_cast<double>(end.calls - start_.calls),
                                                   benchmark::Counter::kAvgIterations);
    state_.counters["alloc_bytes"] = benchmark::Counter(
        static_cast<double>(end.bytes - start_.bytes), benchmark::Counter::kAvgIterations);
  }
  AllocMeter(const AllocMeter&) = delete;
  AllocMeter& operator=(const AllocMeter&) = delete;

 private:
  benchmark::State& state_;
  AllocCounts start_;
};

void BM_ReadSockStat(benchmark::State& state, std::string path) {
  using quillon::metrics::SockStatKeys;
  quillon::metrics::ReadBuffer buffer;
  if (!quillon::metrics::readSockStat(path, SockStatKeys::kAll, buffer)) {
    state.SkipWithError("unreadable");
  }
  AllocMeter meter(state);
  for (auto _ : state) {
    auto table = quillon::metrics::readSockStat(path, SockStatKeys::kAll, buffer);
    benchmark::DoNotOptimize(table);
  }
}
BENCHMARK_CAPTURE(BM_ReadSockStat, fixture, FixturePath());
BENCHMARK_CAPTURE(BM_ReadSockStat, proc, std::string(kProcSockStat));

void BM_Gather(benchmark::State& state) {
  quillon::metrics::CollectScratch collect;
  prom::Gathering gathering;
  gathering.SetCollectorScratch(&collect);
  (void)Exposition().Gather(gathering);
  AllocMeter meter(state);
  for (auto _ : state) {
    quillon::Error err = Exposition().Gather(gathering);
    benchmark::DoNotOptimize(err);
  }
  state.counters["families"] = static_cast<double>(gathering.Families().size());
}
BENCHMARK(BM_Gather);

void BM_AppendText(benchmark::State& state) {
  std::string out;
  prom::AppendText(Gathered(), out);
  AllocMeter meter(state);
  for (auto _ : state) {
    out.clear();
    prom::AppendText(Gathered(), out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["body_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_AppendText);

void BM_AppendDelimited(benchmark::State& state) {
  std::string out;
  prom::ProtoScratch scratch;
  prom::AppendDelimited(Gathered(), scratch, out);
  AllocMeter meter(state);
  for (auto _ : state) {
    out.clear();
    prom::AppendDelimited(Gathered(), scratch, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["body_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_AppendDelimited);

// The text body through `compress`.
template <typename Compress>
void MeasureCompress(benchmark::State& state, Compress compress) {
  const std::string& in = TextBody();
  std::string out;
  if (!compress(in, out)) state.SkipWithError("compressor did not start");
  AllocMeter meter(state);
  for (auto _ : state) {
    out.clear();
    compress(in, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["in_bytes"] = static_cast<double>(in.size());
  state.counters["out_bytes"] = static_cast<double>(out.size());
}

// Through a worker's compressors, reset between bodies.
void BM_Compress(benchmark::State& state, bool gzip) {
  prom::Compressors compressors;
  MeasureCompress(state, [&](std::string_view in, std::string& out) {
    return gzip ? compressors.AppendGzip(in, out) : compressors.AppendZstd(in, out);
  });
}
BENCHMARK_CAPTURE(BM_Compress, gzip_reused, true);
BENCHMARK_CAPTURE(BM_Compress, zstd_reused, false);

// Through a new compressor per body.
template <typename Compressor>
void BM_CompressFresh(benchmark::State& state) {
  MeasureCompress(
      state, [](std::string_view in, std::string& out) { return Compressor().Append(in, out); });
}
BENCHMARK(BM_CompressFresh<prom::GzipCompressor>)->Name("BM_Compress/gzip_fresh");
BENCHMARK(BM_CompressFresh<prom::ZstdCompressor>)->Name("BM_Compress/zstd_fresh");

// One whole scrape body: gather (reading the kernel file), negotiate,
// encode, compress, as the metrics handler does it per request.
void BM_ServeMetrics(benchmark::State& state, std::string_view acceptEncoding) {
  std::array<std::string_view, 1> encodings{acceptEncoding};
  std::span<const std::string_view> headers(encodings.data(), acceptEncoding.empty() ? 0 : 1);
  prom::Reply reply;
  std::string body;
  quillon::server::ScrapeState scratch;
  prom::ServeMetrics(Exposition(), "", headers, scratch.scrape, reply, body);
  if (reply.status != 200) state.SkipWithError("scrape failed");
  AllocMeter meter(state);
  for (auto _ : state) {
    prom::ServeMetrics(Exposition(), "", headers, scratch.scrape, reply, body);
    benchmark::DoNotOptimize(body.data());
  }
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK_CAPTURE(BM_ServeMetrics, identity, std::string_view());
BENCHMARK_CAPTURE(BM_ServeMetrics, gzip, std::string_view("gzip"));
BENCHMARK_CAPTURE(BM_ServeMetrics, zstd, std::string_view("zstd"));

// The request heads of the scrapers the route must serve without touching
// the heap once warm: curl, and Prometheus 2.x and 3.x as they send them.
using Head = std::vector<quillon::platform::http::HeaderField>;
const Head kCurl = {{"Host", "127.0.0.1:8080"}, {"User-Agent", "curl/7.88.1"}, {"Accept", "*/*"}};
const Head kPrometheus2 = {
    {"Host", "127.0.0.1:8080"},
    {"User-Agent", "Prometheus/2.45.0"},
    {"Accept",
     "application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
     "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1"},
    {"Accept-Encoding", "gzip"},
    {"X-Prometheus-Scrape-Timeout-Seconds", "10"}};
const Head kPrometheus3 = {
    {"Host", "127.0.0.1:8080"},
    {"User-Agent", "Prometheus/3.1.0"},
    {"Accept",
     "application/openmetrics-text;version=1.0.0;escaping=allow-utf-8;q=0.5,"
     "application/openmetrics-text;version=0.0.1;q=0.4,text/plain;version=1.0.0;"
     "escaping=allow-utf-8;q=0.3,text/plain;version=0.0.4;q=0.2,*/*;q=0.1"},
    {"Accept-Encoding", "gzip"},
    {"X-Prometheus-Scrape-Timeout-Seconds", "10"}};

// Prometheus with native histograms on asks for the delimited protobuf first.
const Head kProtobuf = {
    {"Host", "127.0.0.1:8080"},
    {"User-Agent", "Prometheus/3.1.0"},
    {"Accept",
     "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
     "encoding=delimited;q=0.6,application/openmetrics-text;version=1.0.0;q=0.5,"
     "text/plain;version=0.0.4;q=0.2,*/*;q=0.1"},
    {"Accept-Encoding", "gzip"}};

Head Plain(Head head) {
  std::erase_if(head, [](const auto& f) { return f.name == "Accept-Encoding"; });
  return head;
}

// The metrics route after its middlewares, as a worker runs it: the request
// carries the worker's state; the writer is reset between requests as the
// connection does. `allocs` counts every allocation of the call, including
// those of the HTTP module's ResponseWriter headers.
void BM_ScrapeRoute(benchmark::State& state, Head head, bool extended) {
  quillon::platform::http::Request request("GET", "/metrics", std::move(head));
  quillon::server::ScrapeState scratch;
  request.SetWorkerState(&scratch);
  quillon::platform::http::ResponseWriter writer;
  const prom::Registry& registry = extended ? ExtendedExposition() : Exposition();
  for (int i = 0; i < 3; ++i) {
    writer.Reset();
    quillon::server::WriteScrape(registry, request, scratch, writer);
  }
  if (writer.Status() != 200) state.SkipWithError("scrape failed");
  AllocMeter meter(state);
  for (auto _ : state) {
    writer.Reset();
    quillon::server::WriteScrape(registry, request, scratch, writer);
    benchmark::DoNotOptimize(writer.Body().data());
  }
  state.counters["body_bytes"] = static_cast<double>(writer.Body().size());
}
// The same route without the ResponseWriter's headers (the HTTP module's):
// the header lookups, the negotiation, the gather, the encoding and the
// compression into the body, which must allocate nothing once warm.
void BM_ScrapeBody(benchmark::State& state, Head head, bool extended) {
  quillon::platform::http::Request request("GET", "/metrics", std::move(head));
  quillon::server::ScrapeState scratch;
  const prom::Registry& registry = extended ? ExtendedExposition() : Exposition();
  prom::Reply reply;
  std::string body;
  auto scrape = [&] {
    request.HeaderValues("Accept-Encoding", scratch.acceptEncodings);
    prom::ServeMetrics(registry, request.Header("Accept"), scratch.acceptEncodings,
                       scratch.scrape, reply, body);
  };
  for (int i = 0; i < 3; ++i) scrape();
  if (reply.status != 200) state.SkipWithError("scrape failed");
  AllocMeter meter(state);
  for (auto _ : state) {
    scrape();
    benchmark::DoNotOptimize(body.data());
  }
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK_CAPTURE(BM_ScrapeBody, curl, kCurl, false);
BENCHMARK_CAPTURE(BM_ScrapeBody, prometheus2_plain, Plain(kPrometheus2), false);
BENCHMARK_CAPTURE(BM_ScrapeBody, prometheus2_gzip, kPrometheus2, false);
BENCHMARK_CAPTURE(BM_ScrapeBody, prometheus3_plain, Plain(kPrometheus3), false);
BENCHMARK_CAPTURE(BM_ScrapeBody, prometheus3_gzip, kPrometheus3, false);
BENCHMARK_CAPTURE(BM_ScrapeBody, prometheus3_gzip_extended, kPrometheus3, true);
BENCHMARK_CAPTURE(BM_ScrapeBody, protobuf_delimited, kProtobuf, false);

BENCHMARK_CAPTURE(BM_ScrapeRoute, curl, kCurl, false);
BENCHMARK_CAPTURE(BM_ScrapeRoute, prometheus2_plain, Plain(kPrometheus2), false);
BENCHMARK_CAPTURE(BM_ScrapeRoute, prometheus2_gzip, kPrometheus2, false);
BENCHMARK_CAPTURE(BM_ScrapeRoute, prometheus3_plain, Plain(kPrometheus3), false);
BENCHMARK_CAPTURE(BM_ScrapeRoute, prometheus3_gzip, kPrometheus3, false);
BENCHMARK_CAPTURE(BM_ScrapeRoute, prometheus3_gzip_extended, kPrometheus3, true);

}  // namespace

BENCHMARK_MAIN();
