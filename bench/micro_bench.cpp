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

#include "alloc_count.h"
#include "internal/exporter/registry.h"
#include "internal/metrics/sockstat.h"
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

// The registries as the process builds them: the socket collector in the
// exporter's registry, which is the exposition registry's one collector.
prom::Registry& Exposition() {
  static prom::Registry* registry = [] {
    auto members = std::make_shared<quillon::exporter::Registry>();
    members->Register(quillon::metrics::NewSockStatCollector().value());
    auto* r = new prom::Registry();
    if (quillon::Error err = r->Register(members)) {
      std::fprintf(stderr, "bench: %s\n", std::string(err.Message()).c_str());
      std::exit(1);
    }
    return r;
  }();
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
  if (!quillon::metrics::readSockStat(path)) state.SkipWithError("unreadable");
  AllocMeter meter(state);
  for (auto _ : state) {
    auto table = quillon::metrics::readSockStat(path);
    benchmark::DoNotOptimize(table);
  }
}
BENCHMARK_CAPTURE(BM_ReadSockStat, fixture, FixturePath());
BENCHMARK_CAPTURE(BM_ReadSockStat, proc, std::string(kProcSockStat));

void BM_Gather(benchmark::State& state) {
  prom::Gathering gathering;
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
  prom::AppendDelimited(Gathered(), out);
  AllocMeter meter(state);
  for (auto _ : state) {
    out.clear();
    prom::AppendDelimited(Gathered(), out);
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

// Through the thread's compressor, reset between bodies.
void BM_Compress(benchmark::State& state, bool (*append)(std::string_view, std::string&)) {
  MeasureCompress(state, append);
}
BENCHMARK_CAPTURE(BM_Compress, gzip_reused, &prom::AppendGzip);
BENCHMARK_CAPTURE(BM_Compress, zstd_reused, &prom::AppendZstd);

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
  prom::ServeMetrics(Exposition(), "", headers, reply, body);
  if (reply.status != 200) state.SkipWithError("scrape failed");
  AllocMeter meter(state);
  for (auto _ : state) {
    prom::ServeMetrics(Exposition(), "", headers, reply, body);
    benchmark::DoNotOptimize(body.data());
  }
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK_CAPTURE(BM_ServeMetrics, identity, std::string_view());
BENCHMARK_CAPTURE(BM_ServeMetrics, gzip, std::string_view("gzip"));
BENCHMARK_CAPTURE(BM_ServeMetrics, zstd, std::string_view("zstd"));

}  // namespace

BENCHMARK_MAIN();
