#include "internal/metrics/sockstat_extras.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/exporter/registry.h"
#include "internal/metrics/sockstat.h"
#include "platform/prom/exposition.h"
#include "platform/prom/registry.h"

namespace quillon::metrics {
namespace prom = platform::prom;

using Samples = std::map<std::string, double>;

// A fake procfs: net/ and sys/net/ipv4/ with the files a case writes.
class FakeProc {
 public:
  FakeProc() {
    char pattern[] = "/tmp/quillon-extras-XXXXXX";
    root_ = mkdtemp(pattern);
    std::filesystem::create_directories(root_ + "/net");
    std::filesystem::create_directories(root_ + "/sys/net/ipv4");
  }
  ~FakeProc() { std::filesystem::remove_all(root_); }
  void Write(const std::string& relative, const std::string& content) {
    std::ofstream(root_ + "/" + relative, std::ios::binary) << content;
  }
  const std::string& Root() const { return root_; }

 private:
  std::string root_;
};

// Real files of a 6.x kernel, trimmed to what the extras read.
const std::string kSockstat =
    "sockets: used 13\n"
    "TCP: inuse 1 orphan 0 tw 0 alloc 1 mem 84\n"
    "UDP: inuse 2 mem 3\n"
    "UDPLITE: inuse 4\n"
    "RAW: inuse 0\n"
    "FRAG: inuse 0 memory 0\n";
const std::string kSockstat6 =
    "TCP6: inuse 5\n"
    "UDP6: inuse 6\n"
    "UDPLITE6: inuse 7\n"
    "RAW6: inuse 8\n"
    "FRAG6: inuse 9 memory 2304\n";
const std::string kProtocols =
    "protocol  size sockets  memory press maxhdr  slab module     cl co di ac io in de sh\n"
    "UDPv6     1472      0       0   NI       0   yes  kernel      y  y  y  n  y  y  y  n\n"
    "TCPv6     2432      0      84   yes    192   yes  kernel      y  y  y  y  y  y  y  y\n"
    "UDP       1344      0       0   NI       0   yes  kernel      y  y  y  n  y  y  y  n\n"
    "TCP       2304      1      84   no     192   yes  kernel      y  y  y  y  y  y  y  y\n";

void WriteAll(FakeProc& proc) {
  proc.Write("net/sockstat", kSockstat);
  proc.Write("net/sockstat6", kSockstat6);
  proc.Write("net/protocols", kProtocols);
  proc.Write("sys/net/ipv4/tcp_mem", "287862\t383818\t575724\n");
  proc.Write("sys/net/ipv4/udp_mem", "575727\t767636\t1151454\n");
  proc.Write("sys/net/ipv4/tcp_max_orphans", "131072\n");
}

Samples Collect(const FakeProc& proc, long pageSize, bool withSockstat = true) {
  auto extras = NewSockStatExtras(proc.Root(), pageSize).value();
  std::optional<SockStatTable> table;
  if (withSockstat) {
    auto read = readSockStatAllTags(proc.Root() + "/net/sockstat");
    EXPECT_TRUE(read.has_value());
    if (read) table = std::move(*read);
  }
  prom::SampleSink sink;
  extras->Collect(sink, table ? &*table : nullptr);
  Samples out;
  for (const prom::Sample& s : sink.Samples()) {
    EXPECT_EQ(s.type, prom::MetricType::kGauge);
    EXPECT_TRUE(s.labelValues.empty());
    EXPECT_TRUE(out.emplace(s.desc->FqName(), s.value).second) << "twice: " << s.desc->FqName();
  }
  return out;
}

Samples AllSeries(double page) {
  return {
      {"node_sockstat_udplite_inuse", 4},
      {"node_sockstat_tcp_mem_bytes", 84 * page},
      {"node_sockstat_udp_mem_bytes", 3 * page},
      {"node_sockstat_tcp6_inuse", 5},
      {"node_sockstat_udp6_inuse", 6},
      {"node_sockstat_udplite6_inuse", 7},
      {"node_sockstat_raw6_inuse", 8},
      {"node_sockstat_frag6_inuse", 9},
      {"node_sockstat_frag6_memory_bytes", 2304},
      {"node_sockstat_tcp_mem_limit_min_bytes", 287862 * page},
      {"node_sockstat_tcp_mem_limit_pressure_bytes", 383818 * page},
      {"node_sockstat_tcp_mem_limit_max_bytes", 575724 * page},
      {"node_sockstat_udp_mem_limit_min_bytes", 575727 * page},
      {"node_sockstat_udp_mem_limit_pressure_bytes", 767636 * page},
      {"node_sockstat_udp_mem_limit_max_bytes", 1151454 * page},
      {"node_sockstat_tcp_max_orphans", 131072},
      {"node_sockstat_tcp_memory_pressure", 0},
  };
}

Samples Without(Samples samples, std::initializer_list<const char*> names) {
  for (const char* name : names) EXPECT_EQ(samples.erase(name), 1u) << name;
  return samples;
}

TEST(ParseSysctlValues, Forms) {
  struct Case {
    std::string name;
    std::string text;
    size_t count;
    std::optional<std::vector<double>> want;
  };
  const std::vector<Case> cases = {
      {"tcp_mem", "287862\t383818\t575724\n", 3, std::vector<double>{287862, 383818, 575724}},
      {"spaces and no line feed", " 1  2 3", 3, std::vector<double>{1, 2, 3}},
      {"one value", "131072\n", 1, std::vector<double>{131072}},
      {"too few", "1\t2\n", 3, std::nullopt},
      {"too many", "1 2 3 4\n", 3, std::nullopt},
      {"not a number", "1 x 3\n", 3, std::nullopt},
      {"trailing letters", "12k\n", 1, std::nullopt},
      {"negative", "-1\n", 1, std::nullopt},
      {"exponent", "1e3\n", 1, std::nullopt},
      {"empty", "", 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> values(c.count);
    bool ok = ParseSysctlValues(c.text, values);
    EXPECT_EQ(ok, c.want.has_value());
    if (ok && c.want) {
      EXPECT_EQ(values, *c.want);
    }
  }
}

TEST(ParseMemoryPressure, Column) {
  const std::string heading = "protocol  size sockets  memory press maxhdr\n";
  struct Case {
    std::string name;
    std::string text;
    std::optional<double> tcp;
    std::optional<double> udp;
  };
  const std::vector<Case> cases = {
      {"TCP no, UDP NI; the v6 rows are other protocols", kProtocols, 0, std::nullopt},
      {"both under pressure", heading + "TCP 1 1 1 yes 0\nUDP 1 1 1 yes 0\n", 1, 1},
      {"UDP no", heading + "UDP 1 1 1 no 0\n", std::nullopt, 0},
      {"TCP NI", heading + "TCP 1 1 1 NI 0\n", std::nullopt, std::nullopt},
      {"short row", heading + "TCP 1 1\n", std::nullopt, std::nullopt},
      {"odd word", heading + "TCP 1 1 1 maybe 0\n", std::nullopt, std::nullopt},
      {"no press column", "protocol size sockets memory\nTCP 1 1 1 yes\n", std::nullopt,
       std::nullopt},
      {"press moved", "protocol press\nTCP yes\n", 1, std::nullopt},
      {"lower-case name is not TCP", heading + "tcp 1 1 1 yes 0\n", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryPressure got = ParseMemoryPressure(c.text);
    EXPECT_EQ(got.tcp, c.tcp);
    EXPECT_EQ(got.udp, c.udp);
  }
}

TEST(ReadSockStatAllTags, OtherTagsAsPairs) {
  FakeProc proc;
  proc.Write("net/sockstat", kSockstat +
                                 "TCP6: inuse 5\nFRAG6: inuse 9 memory 2304\nNOCOLON inuse 3\n"
                                 ": inuse 4\nUDPLITE: inuse 1 odd\ntcp: inuse 99\nRaw: inuse 98\n");
  auto table = readSockStatAllTags(proc.Root() + "/net/sockstat");
  ASSERT_TRUE(table.has_value());
  std::map<std::string, double> got(table->Entries().begin(), table->Entries().end());
  const std::map<std::string, double> want = {
      {"sockets_used", 13}, {"tcp_inuse", 1},   {"tcp_orphan", 0},      {"tcp_tw", 0},
      {"tcp_alloc", 1},     {"tcp_mem", 84},    {"udp_inuse", 2},       {"udp_mem", 3},
      {"udplite_inuse", 1}, {"raw_inuse", 0},   {"frag_inuse", 0},      {"frag_memory", 0},
      {"tcp6_inuse", 5},    {"frag6_inuse", 9}, {"frag6_memory", 2304},
  };
  EXPECT_EQ(got, want);
  // The eleven's reader still ignores those lines.
  auto plain = readSockStat(proc.Root() + "/net/sockstat");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->Find("udplite_inuse"), nullptr);
  EXPECT_EQ(plain->Find("tcp6_inuse"), nullptr);
}

TEST(SockStatExtras, SeriesFromFakeProc) {
  struct Case {
    std::string name;
    long pageSize;
    std::map<std::string, std::optional<std::string>> files;  // nullopt: removed
    bool withSockstat;
    Samples want;
  };
  const std::vector<Case> cases = {
      {"every file", 4096, {}, true, AllSeries(4096)},
      {"64 KiB pages", 65536, {}, true, AllSeries(65536)},
      {"IPv6 disabled: no sockstat6",
       4096,
       {{"net/sockstat6", std::nullopt}},
       true,
       Without(AllSeries(4096), {"node_sockstat_tcp6_inuse", "node_sockstat_udp6_inuse",
                                 "node_sockstat_udplite6_inuse", "node_sockstat_raw6_inuse",
                                 "node_sockstat_frag6_inuse", "node_sockstat_frag6_memory_bytes"})},
      {"a namespace without the sysctl files",
       4096,
       {{"sys/net/ipv4/tcp_mem", std::nullopt},
        {"sys/net/ipv4/udp_mem", std::nullopt},
        {"sys/net/ipv4/tcp_max_orphans", std::nullopt}},
       true,
       Without(
           AllSeries(4096),
           {"node_sockstat_tcp_mem_limit_min_bytes", "node_sockstat_tcp_mem_limit_pressure_bytes",
            "node_sockstat_tcp_mem_limit_max_bytes", "node_sockstat_udp_mem_limit_min_bytes",
            "node_sockstat_udp_mem_limit_pressure_bytes", "node_sockstat_udp_mem_limit_max_bytes",
            "node_sockstat_tcp_max_orphans"})},
      {"malformed sysctl values leave only their own series out",
       4096,
       {{"sys/net/ipv4/tcp_mem", "287862 383818\n"}, {"sys/net/ipv4/tcp_max_orphans", "lots\n"}},
       true,
       Without(
           AllSeries(4096),
           {"node_sockstat_tcp_mem_limit_min_bytes", "node_sockstat_tcp_mem_limit_pressure_bytes",
            "node_sockstat_tcp_mem_limit_max_bytes", "node_sockstat_tcp_max_orphans"})},
      {"TCP under pressure, UDP reporting no",
       4096,
       {{"net/protocols", "protocol size sockets memory press\nTCP 1 1 9 yes\nUDP 1 1 0 no\n"}},
       true,
       [] {
         Samples s = AllSeries(4096);
         s["node_sockstat_tcp_memory_pressure"] = 1;
         s["node_sockstat_udp_memory_pressure"] = 0;
         return s;
       }()},
      {"NI for TCP too, and no protocols heading",
       4096,
       {{"net/protocols", "TCP 1 1 9 NI\n"}},
       true,
       Without(AllSeries(4096), {"node_sockstat_tcp_memory_pressure"})},
      {"malformed sockstat6 lines read as the main file's are",
       4096,
       {{"net/sockstat6",
         "TCP6: inuse\nUDP6: inuse x\nRAW6 inuse 3\n  FRAG6: inuse 1 memory 7\r\n"}},
       true,
       Without(
           [] {
             Samples s = AllSeries(4096);
             s["node_sockstat_udp6_inuse"] = 0;
             s["node_sockstat_frag6_inuse"] = 1;
             s["node_sockstat_frag6_memory_bytes"] = 7;
             return s;
           }(),
           {"node_sockstat_tcp6_inuse", "node_sockstat_udplite6_inuse",
            "node_sockstat_raw6_inuse"})},
      {"no UDPLITE line (recent kernels print none): only its series goes",
       4096,
       {{"net/sockstat",
         "sockets: used 13\nTCP: inuse 1 orphan 0 tw 0 alloc 1 mem 84\nUDP: inuse 2 mem 3\n"
         "RAW: inuse 0\nFRAG: inuse 0 memory 0\n"}},
       true,
       Without(AllSeries(4096), {"node_sockstat_udplite_inuse"})},
      {"main file unreadable",
       4096,
       {},
       false,
       Without(AllSeries(4096), {"node_sockstat_udplite_inuse", "node_sockstat_tcp_mem_bytes",
                                 "node_sockstat_udp_mem_bytes"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProc proc;
    WriteAll(proc);
    for (const auto& [path, content] : c.files) {
      std::filesystem::remove(proc.Root() + "/" + path);
      if (content) proc.Write(path, *content);
    }
    EXPECT_EQ(Collect(proc, c.pageSize, c.withSockstat), c.want);
  }
}

// A file that opens but cannot be read (here a folder) is left out like a
// missing one.
TEST(SockStatExtras, UnreadableFileLeavesItsSeriesOut) {
  FakeProc proc;
  WriteAll(proc);
  std::filesystem::remove(proc.Root() + "/net/protocols");
  std::filesystem::create_directory(proc.Root() + "/net/protocols");
  EXPECT_EQ(Collect(proc, 4096), Without(AllSeries(4096), {"node_sockstat_tcp_memory_pressure"}));
}

TEST(SockStatExtras, RunningPageSizeByDefault) {
  FakeProc proc;
  WriteAll(proc);
  Samples got = Collect(proc, 0);
  EXPECT_EQ(got["node_sockstat_tcp_mem_bytes"],
            84.0 * static_cast<double>(::sysconf(_SC_PAGESIZE)));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The whole extended scrape over a fixture procfs, byte for byte: names,
// help texts, types, values in bytes and the order, as the eleven's golden
// body pins theirs.
TEST(SockStatExtras, WorkedExampleExtendedScrapeBody) {
  const std::string root = QUILLON_TEST_DATA "/sockstat/worked_example_extended";
  auto collector =
      NewSockStatCollector(root + "/net/sockstat", NewSockStatExtras(root, 4096).value()).value();
  auto registry = std::make_shared<exporter::Registry>();
  registry->Register(collector);
  prom::Registry promReg;
  ASSERT_FALSE(promReg.Register(registry));
  prom::Reply reply;
  std::string body;
  prom::ServeMetrics(promReg, "", {}, reply, body);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(body, ReadFile(QUILLON_TEST_DATA "/sockstat/worked_example_extended.prom"));
}

// Extended, the collector reads the main file once for both sets, and the
// eleven come out as they do unextended.
TEST(SockStatExtras, ExtendedCollectorKeepsTheEleven) {
  FakeProc proc;
  WriteAll(proc);
  auto plain = NewSockStatCollector(proc.Root() + "/net/sockstat").value();
  auto extendedCollector =
      NewSockStatCollector(proc.Root() + "/net/sockstat", NewSockStatExtras(proc.Root(), 4096).value())
          .value();
  auto sampleMap = [&](const SockStatCollector& collector, CollectScratch* scratch) {
    prom::SampleSink sink;
    sink.SetScratch(scratch);
    collector.Collect(sink);
    Samples out;
    for (const prom::Sample& s : sink.Samples()) out[s.desc->FqName()] = s.value;
    return out;
  };
  Samples eleven = sampleMap(*plain, nullptr);
  ASSERT_EQ(eleven.size(), 11u);
  Samples want = eleven;
  want.merge(AllSeries(4096));
  EXPECT_EQ(sampleMap(*extendedCollector, nullptr), want);

  // Concurrent scrapes, each worker with its scratch kept from one scrape to
  // the next, each get the whole set.
  std::vector<size_t> wrong(4, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&, t] {
      CollectScratch scratch;
      for (int i = 0; i < 100; ++i) {
        if (sampleMap(*extendedCollector, &scratch) != want) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<size_t>(4, 0));
}

// One scratch serving extras over two roots, one after the other (a
// collector made where a dead one was would be no different): each reads
// its own files, none is read through the other's descriptors.
TEST(SockStatExtras, ScratchFollowsTheRoot) {
  FakeProc first, second;
  WriteAll(first);
  WriteAll(second);
  second.Write("sys/net/ipv4/tcp_max_orphans", "7\n");
  auto a = NewSockStatExtras(first.Root(), 4096).value();
  auto b = NewSockStatExtras(second.Root(), 4096).value();
  CollectScratch scratch;
  auto orphans = [&](const SockStatExtras& extras) {
    prom::SampleSink sink;
    sink.SetScratch(&scratch);
    extras.Collect(sink, nullptr);
    for (const prom::Sample& s : sink.Samples()) {
      if (s.desc->FqName() == "node_sockstat_tcp_max_orphans") return s.value;
    }
    return -1.0;
  };
  double fromFirst = orphans(*a);
  EXPECT_NE(fromFirst, 7);
  EXPECT_EQ(orphans(*b), 7);
  EXPECT_EQ(orphans(*a), fromFirst);
  EXPECT_EQ(scratch.extrasFiles.root, first.Root());
}

// The kept files belong to the scratch: they stay open from one collect to
// the next and close with it (a worker's, when the worker stops).
TEST(SockStatExtras, KeptFilesCloseWithTheScratch) {
  FakeProc proc;
  WriteAll(proc);
  auto extras = NewSockStatExtras(proc.Root(), 4096).value();
  auto openFiles = [] {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      (void)entry;
      ++n;
    }
    return n;
  };
  size_t before = openFiles();
  {
    CollectScratch scratch;
    for (int i = 0; i < 3; ++i) {
      prom::SampleSink sink;
      sink.SetScratch(&scratch);
      extras->Collect(sink, nullptr);
    }
    EXPECT_EQ(openFiles(), before + SockStatExtras::kFileCount) << "kept, not reopened";
  }
  EXPECT_EQ(openFiles(), before);
  // Without a scratch a collect keeps nothing.
  prom::SampleSink sink;
  extras->Collect(sink, nullptr);
  EXPECT_EQ(openFiles(), before);
}

}  // namespace quillon::metrics
