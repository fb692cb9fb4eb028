/*
 * Checks how socket counters are read from text laid out like the kernel's sockstat file, and how
 * they become gauges in a scrape. A typical test writes some content into a temporary directory,
 * reads it through readSockStat or a collector, and compares the result with a map of expected
 * keys and values. The reader can split a line in two ways and can keep either all keys or only
 * the known ones, so several tests put the same content through more than one path and require
 * agreement. Later tests move up a layer, from a collector's samples to the status, headers and
 * body of a scrape reply.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/exporter/registry.h"
#include "internal/metrics/sockstat.h"
#include "platform/prom/exposition.h"
#include "platform/prom/registry.h"

namespace quillon::metrics {
namespace prom = platform::prom;

// A directory of fixture files, removed with its contents afterwards.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the six X's, so the pattern has to be a writable array
    // and not a string literal.
    char pattern[] = "/tmp/quillon-metrics-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() {
    // The files go first because rmdir removes only an empty directory. A file put there other
    // than through Write would keep the directory from going.
    for (const std::string& f : files_) ::unlink(f.c_str());
    ::rmdir(path_.c_str());
  }
  std::string Write(const std::string& content) {
    // The name comes from the number of files so far (f0, then f1), so a later call leaves earlier
    // files alone and a test can write one file per case.
    std::string file = path_ + "/f" + std::to_string(files_.size());
    // The stream is a temporary that closes at the end of this statement, so the content is
    // flushed before the caller gets the path to read.
    std::ofstream(file, std::ios::binary) << content;
    files_.push_back(file);
    return file;
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

// A file that cannot be opened comes back as an empty string and not as an error, so a wrong data
// path shows up as failed comparisons in the tests that use the content.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::string kWorkedExample = ReadFile(QUILLON_TEST_DATA "/sockstat/worked_example");

using Table = std::map<std::string, double>;

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Copying into a map drops the table's own order. With equal sizes and each wanted key found,
// there is no room for an extra key. ASSERT leaves only this helper, so the calling test goes on
// after a failure.
void ExpectTable(const SockStatTable& got, const Table& want) {
  Table sorted(got.Entries().begin(), got.Entries().end());
  ASSERT_EQ(sorted.size(), want.size());
  for (const auto& [key, value] : want) {
    auto it = sorted.find(key);
    ASSERT_NE(it, sorted.end()) << key;
    // NaN is unequal to itself, so EXPECT_EQ could not pass for it.
    if (std::isnan(value)) {
      EXPECT_TRUE(std::isnan(it->second)) << key;
    } else {
      EXPECT_EQ(it->second, value) << key;
    }
  }
}

// The entries of `table` whose keys the scrape's read keeps.
Table KnownOnly(const Table& table) {
  Table known;
  // The cast relies on the key enumeration running from 0 to kSockStatKeyCount - 1 without gaps. A
  // known key that the table lacks is skipped, not added as 0.
  for (size_t i = 0; i < kSockStatKeyCount; ++i) {
    std::string key(SockStatKeyName(static_cast<SockStatKey>(i)));
    if (auto it = table.find(key); it != table.end()) known.insert(*it);
  }
  return known;
}

// What the worked_example file must give. GaugesFromFile builds its expected metric names from
// these keys, so a change here reaches the collector tests too.
const Table kWorkedTable = {
    {"sockets_used", 296}, {"tcp_inuse", 12}, {"tcp_orphan", 0},  {"tcp_tw", 4},
    {"tcp_alloc", 18},     {"tcp_mem", 3},    {"udp_inuse", 6},   {"udp_mem", 2},
    {"raw_inuse", 0},      {"frag_inuse", 0}, {"frag_memory", 0},
};

TEST(ReadSockStat, Lines) {
  struct Case {
    std::string name;
    std::string content;
    Table want;
  };
  // After a known tag come name and value fields. A name without a value is dropped, while a value
  // that is no number counts as 0: "TCP: inuse 12 orphan" gives only tcp_inuse 12, but "TCP: inuse
  // 12k" gives tcp_inuse 0. The sockets and RAW lines yield only their first pair, and only under
  // the name used or inuse.
  const std::vector<Case> cases = {
      {"worked example", kWorkedExample, kWorkedTable},
      {"empty file", "", {}},
      {"only line feeds", "\n\n\r\n", {}},
      {"sockets: used (two fields)", "sockets: used\n", {}},
      {"sockets: inuse 5", "sockets: inuse 5\n", {}},
      {"sockets: extra fields ignored", "sockets: used 7 foo 9\n", {{"sockets_used", 7}}},
      {"RAW: inuse 3 drops 9", "RAW: inuse 3 drops 9\n", {{"raw_inuse", 3}}},
      {"RAW: wrong second field", "RAW: drops 3\n", {}},
      {"TCP: inuse 12 orphan", "TCP: inuse 12 orphan\n", {{"tcp_inuse", 12}}},
      {"TCP: inuse (two fields)", "TCP: inuse\n", {}},
      {"TCP: inuse abc", "TCP: inuse abc\n", {{"tcp_inuse", 0}}},
      {"TCP: inuse 12k", "TCP: inuse 12k\n", {{"tcp_inuse", 0}}},
      {"UDP: inuse 1e400", "UDP: inuse 1e400\n", {{"udp_inuse", kInf}}},
      {"UDP: inuse -1e400", "UDP: inuse -1e400\n", {{"udp_inuse", -kInf}}},
      {"any pair name", "TCP: inuse 5 foo 7\n", {{"tcp_inuse", 5}, {"tcp_foo", 7}}},
      {"FRAG pairs", "FRAG: inuse 1 memory 2\n", {{"frag_inuse", 1}, {"frag_memory", 2}}},
      {"two TCP lines, second wins",
       "TCP: inuse 1 orphan 2\nTCP: inuse 3 tw 4\n",
       {{"tcp_inuse", 3}, {"tcp_orphan", 2}, {"tcp_tw", 4}}},
      {"same key twice on a line", "UDP: mem 1 mem 2\n", {{"udp_mem", 2}}},
      {"lower-case tag", "tcp: inuse 5\n", {}},
      {"no blank after the colon", "TCP:inuse 5\n", {}},
      {"UDPLITE sets nothing", "UDPLITE: inuse 3\n", {}},
      {"leading blanks and tabs, CRLF",
       " \tsockets: used 296\r\n\tTCP: inuse 12 orphan 0 tw 4 alloc 18 mem 3\r\n  UDP: inuse 6 "
       "mem 2\r\nUDPLITE: inuse 0\r\nRAW: inuse 0\r\nFRAG: inuse 0 memory 0\r\n",
       kWorkedTable},
      {"runs of mixed ASCII white space", "TCP:\v inuse\f\f5\t \r\n", {{"tcp_inuse", 5}}},
      {"last line without line feed",
       "UDP: inuse 6\nRAW: inuse 9",
       {{"udp_inuse", 6}, {"raw_inuse", 9}}},
      {"last line ending in CR", "RAW: inuse 9\r", {{"raw_inuse", 9}}},
      {"no-break space splits a UTF-8 line", "TCP:\u00a0inuse\u00a05\n", {{"tcp_inuse", 5}}},
      {"em space and ideographic space", "TCP:\u2003inuse\u30005\n", {{"tcp_inuse", 5}}},
      {"next line (U+0085) splits", "UDP:\u0085mem 2\n", {{"udp_mem", 2}}},
      {"invalid UTF-8 byte is not space", "TCP: in\xa0use 5\n", {{"tcp_in\xa0use", 5}}},
      {"non-space non-ASCII kept in names", "TCP: caf\u00e9 1\n", {{"tcp_caf\u00e9", 1}}},
      {"zero width space is not white space", "TCP: a\u200bb 1\n", {{"tcp_a\u200bb", 1}}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Write(c.content);
    auto table = readSockStat(path);
    ASSERT_TRUE(table.has_value()) << table.error().Message();
    ExpectTable(*table, c.want);
    // The scrape's read gives the same values for the keys it knows, and
    // nothing else.
    auto known = readSockStat(path, SockStatKeys::kKnown);
    ASSERT_TRUE(known.has_value()) << known.error().Message();
    ExpectTable(*known, KnownOnly(c.want));
  }
}

// ASCII lines are split a word (eight bytes) at a time where a word fits;
// every white-space byte must end a field wherever it falls in a word or the
// line, and the bytes beside them in the code table never do. The same line
// with a Unicode space in it takes the rune-by-rune split and must agree.
TEST(ReadSockStat, AsciiFieldBoundaries) {
  // Line feed is left out, since it would end the line and not just a field.
  const std::string spaces = " \t\v\f\r";
  // The length is passed because the first byte is NUL, where a constructor taking only the
  // literal would stop and leave the string empty.
  const std::string others("\x00\x08\x0e\x1f\x21\x7f", 6);
  // Up to 17 bytes covers names shorter than a word, names of exactly one and two words, and one
  // byte beyond two.
  for (size_t length = 1; length <= 17; ++length) {
    for (char space : spaces) {
      for (char other : others) {
        for (bool more : {false, true}) {
          std::string name(length, 'n');
          // At length 1 the name is this byte alone; at length 17 it sits at index 8 with eight
          // n's on either side.
          name[length / 2] = other;
          std::string line = "TCP:" + std::string(1, space) + name + space + "7";
          Table want = {{"tcp_" + name, 7}};
          if (more) {
            line += std::string(1, space) + "tw" + space + "1";
            want["tcp_tw"] = 1;
          }
          SCOPED_TRACE(testing::Message() << "length " << length << ", space " << int(space)
                                          << ", other " << int(other) << ", more " << more);
          SockStatTable ascii;
          parseSockStatAllTags(line + "\n", ascii);
          ExpectTable(ascii, want);
          // A separate table keeps keys from the first parse from standing in for ones this parse
          // missed.
          SockStatTable unicode;
          parseSockStatAllTags(line + "\u00a0mem\u00a02\n", unicode);
          want["tcp_mem"] = 2;
          ExpectTable(unicode, want);
        }
      }
    }
  }
}

// A line with a byte past ASCII takes the rune-by-rune split, wherever that
// byte is: in the first word, in the middle, or in the bytes after the last
// whole word. A Unicode space anywhere must split the line just as an ASCII
// space in its place does.
TEST(ReadSockStat, UnicodeSpaceAtEveryPositionAgreesWithAscii) {
  // The lengths fall differently against eight-byte words: 42 is five words and two bytes, 23 is
  // two words and seven bytes, 10 is one word and two bytes.
  const std::vector<std::string> lines = {
      "TCP: inuse 12 orphan 0 tw 4 alloc 18 mem 3",  // 42 bytes
      "FRAG: inuse 1 memory 22",                     // 23
      "sockets: used 296",                           // 17
      "UDP: inuse 6 mem 2",                          // 18
      "RAW: inuse 9",                                // 12
      "UDP: mem 2",                                  // 10
  };
  // In UTF-8 the first two take two bytes and the last two take three, so the rest of the line
  // shifts by different amounts against the words.
  const std::vector<std::string> spaces = {"\u00a0", "\u0085", "\u2003", "\u3000"};
  TempDir dir;
  // One file is rewritten for each reading, so the many positions do not each leave a file behind.
  // Going through Write once gets the path removed at the end.
  const std::string path = dir.Write("");
  auto read = [&](const std::string& content, SockStatKeys keys) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    auto table = readSockStat(path, keys);
    // ASSERT cannot be used here: it returns without a value, and this lambda returns a table.
    EXPECT_TRUE(table.has_value());
    return table ? Table(table->Entries().begin(), table->Entries().end()) : Table{};
  };
  for (const std::string& line : lines) {
    // The last position puts the space after the final byte, just before the line feed.
    for (size_t at = 0; at <= line.size(); ++at) {
      std::string ascii = line;
      ascii.insert(at, " ");
      for (SockStatKeys keys : {SockStatKeys::kAll, SockStatKeys::kKnown}) {
        // The ASCII reading is the expectation, whatever it gives, because the space can land
        // inside a word. "UDP: mem 2" with a space at 7 becomes "UDP: me m 2": with all keys kept,
        // the name me gets the value m, which is no number and so 0, and the 2 is a name without a
        // value and is dropped.
        Table want = read(ascii + "\n", keys);
        for (const std::string& space : spaces) {
          std::string unicode = line;
          unicode.insert(at, space);
          SCOPED_TRACE(testing::Message()
                       << "\"" << unicode << "\", known only " << (keys == SockStatKeys::kKnown));
          EXPECT_EQ(read(unicode + "\n", keys), want);
        }
      }
    }
  }
}

// Keys past the flat list's reach go through the table's hash index; a
// repeated key must still replace its value there, and long names still fit.
TEST(ReadSockStat, ManyKeysAndLongNames) {
  std::string line = "TCP:";
  Table want;
  for (int i = 0; i < 100; ++i) {
    line += " k" + std::to_string(i) + " " + std::to_string(i);
    want["tcp_k" + std::to_string(i)] = i;
  }
  // Repeating k5 and k70 tries replacement both near the start and well into the table. The UDP
  // line uses the name k5 again to show that the tag is part of the key: udp_k5 must leave tcp_k5
  // at 555.
  line += " k5 555 k70 700 " + std::string(100, 'n') + " 9\nUDP: k5 1\n";
  want["tcp_k5"] = 555;
  want["tcp_k70"] = 700;
  want["tcp_" + std::string(100, 'n')] = 9;
  want["udp_k5"] = 1;
  TempDir dir;
  auto table = readSockStat(dir.Write(line));
  ASSERT_TRUE(table.has_value()) << table.error().Message();
  ExpectTable(*table, want);
  const double* k70 = table->Find("tcp_k70");
  ASSERT_NE(k70, nullptr);
  EXPECT_EQ(*k70, 700);
  // The names stop at k99, so this key must not be found, even though tcp_k10 is a prefix of it.
  EXPECT_EQ(table->Find("tcp_k100"), nullptr);
}

TEST(ReadSockStat, ValueRule) {
  struct Case {
    std::string field;
    double want;
  };
  // A field must match the number grammar as a whole or it counts as 0. Hexadecimal needs a p
  // exponent: "0X1.8P1" is 1.5 times 2, so 3, but "0x10" is 0. A sign is allowed before inf but
  // not before nan. Too large gives infinity and too small gives 0. "12345678901234567" lies
  // halfway between two doubles, as they are 2 apart at that size, and rounds to the even one,
  // which ends in 568.
  const std::vector<Case> cases = {
      {"296", 296},
      {"+7", 7},
      {"-3.5", -3.5},
      {".5", 0.5},
      {"5.", 5},
      {"1e5", 1e5},
      {"1E-2", 0.01},
      {"0x1p4", 16},
      {"0X1.8P1", 3},
      {"-0x.8p0", -0.5},
      {"0x10", 0},
      {"inf", kInf},
      {"-Infinity", -kInf},
      {"+INF", kInf},
      {"infin", 0},
      {"nan", kNaN},
      {"NaN", kNaN},
      {"+nan", 0},
      {"1_000", 0},
      {"12k", 0},
      {"0x1p99999", kInf},
      {"1e", 0},
      {"-", 0},
      {"1e-400", 0},
      {"00012", 12},
      // Plain digits up to 15 are read directly; longer runs, and digits
      // followed by anything else, by the full grammar.
      {"999999999999999", 999999999999999},
      {"0000000000000001", 1},
      {"12345678901234567", 12345678901234568.0},
      {"18446744073709551617", 18446744073709551617.0},
      {"99999999999999999999", 1e20},
      {"12a", 0},
      {"1.", 1},
      {"1-", 0},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    // The field last on the line and followed by a pair; in an ASCII line
    // and in one split at Unicode spaces.
    for (std::string line : {"UDP: inuse " + c.field + "\n", "UDP: inuse " + c.field + " mem 2\n",
                             "UDP:\u00a0inuse\u2003" + c.field + "\u3000mem 2\n"}) {
      auto table = readSockStat(dir.Write(line));
      ASSERT_TRUE(table.has_value());
      Table want = {{"udp_inuse", c.want}};
      // Only the first of the three lines lacks the mem pair, and no field under test contains
      // that text.
      if (line.find("mem") != std::string::npos) want["udp_mem"] = 2;
      ExpectTable(*table, want);
    }
  }
}

TEST(ReadSockStat, LineLengthLimit) {
  const std::string good = "RAW: inuse 1\n";
  // A line of `length` bytes before its end, padded after a valid pair.
  auto line = [](size_t length) {
    // The prefix is 13 bytes, so line(65535) adds 65,522 x's. A length below 13 would wrap the
    // unsigned subtraction.
    std::string l = "TCP: inuse 5 ";
    l.append(length - l.size(), 'x');
    return l;
  };
  struct Case {
    std::string name;
    std::string content;
    bool ok;
  };
  // The limit is 65,535 bytes before the line feed, and a carriage return counts: 65,534 bytes and
  // CR pass, 65,535 bytes and CR do not. One line over the limit fails the whole read, even when
  // good lines came before it.
  const std::vector<Case> cases = {
      {"65,535 bytes and a line feed", good + line(65535) + "\n" + good, true},
      {"65,534 bytes, CR and LF", good + line(65534) + "\r\n", true},
      {"65,535 bytes without a line feed at the end", good + line(65535), true},
      {"65,536 bytes and a line feed", good + line(65536) + "\n", false},
      {"65,535 bytes, CR and LF", good + line(65535) + "\r\n", false},
      {"65,536 bytes at the end without a line feed", good + line(65536), false},
      {"a huge line after good ones", good + good + line(300000) + "\n" + good, false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = readSockStat(dir.Write(c.content));
    EXPECT_EQ(table.has_value(), c.ok);
    if (table) {
      const double* raw = table->Find("raw_inuse");
      ASSERT_NE(raw, nullptr);
      EXPECT_EQ(*raw, 1);
    }
  }
}

TEST(ReadSockStat, OpenErrors) {
  TempDir dir;
  auto missing = readSockStat(dir.Path() + "/absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "open " + dir.Path() + "/absent: no such file or directory");
  // A directory can be opened for reading and fails only at the first read, so its message starts
  // with "read" and not "open".
  auto directory = readSockStat(dir.Path());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().Message(), "read " + dir.Path() + ": is a directory");
}

class SockStatCollectorTest : public ::testing::Test {
 protected:
  static std::map<std::string, double> Samples(const prom::SampleSink& sink) {
    std::map<std::string, double> out;
    for (const prom::Sample& s : sink.Samples()) {
      EXPECT_EQ(s.type, prom::MetricType::kGauge);
      EXPECT_TRUE(s.labelValues.empty());
      // emplace refuses a name already in the map, so a gauge emitted twice fails here and is not
      // silently merged.
      EXPECT_TRUE(out.emplace(s.desc->FqName(), s.value).second) << "twice: " << s.desc->FqName();
    }
    return out;
  }
};

TEST_F(SockStatCollectorTest, GaugesFromFile) {
  std::map<std::string, double> worked;
  for (const auto& [key, value] : kWorkedTable) worked["node_sockstat_" + key] = value;
  std::map<std::string, double> noFrag = worked;
  noFrag.erase("node_sockstat_frag_inuse");
  noFrag.erase("node_sockstat_frag_memory");
  struct Case {
    std::string name;
    std::string content;
    std::map<std::string, double> want;
  };
  const std::vector<Case> cases = {
      {"worked example: all eleven", kWorkedExample, worked},
      {"no FRAG line: nine",
       "sockets: used 296\nTCP: inuse 12 orphan 0 tw 4 alloc 18 mem 3\nUDP: inuse 6 mem 2\n"
       "RAW: inuse 0\n",
       noFrag},
      {"unknown pair yields no gauge",
       "TCP: inuse 5 synrecv 3 tw 1\n",
       {{"node_sockstat_tcp_inuse", 5}, {"node_sockstat_tcp_tw", 1}}},
      {"value that is not a number", "UDP: mem none\n", {{"node_sockstat_udp_mem", 0}}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prom::SampleSink sink;
    NewSockStatCollector(dir.Write(c.content)).value()->Collect(sink);
    EXPECT_EQ(Samples(sink), c.want);
  }
}

TEST_F(SockStatCollectorTest, MissingFileGivesNothing) {
  TempDir dir;
  prom::SampleSink sink;
  // Making the collector succeeds for an absent path. The failure belongs to Collect, which leaves
  // the sink empty.
  NewSockStatCollector(dir.Path() + "/absent").value()->Collect(sink);
  EXPECT_TRUE(sink.Samples().empty());
}

TEST_F(SockStatCollectorTest, ConcurrentCollectsEachGetAllSamples) {
  TempDir dir;
  auto collector = NewSockStatCollector(dir.Write(kWorkedExample)).value();
  // Each thread counts in its own element, so no lock is needed, and the counts are read only
  // after the joins.
  std::vector<size_t> incomplete(4, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < incomplete.size(); ++t) {
    // The index is captured by value because the loop changes t while earlier threads still run.
    threads.emplace_back([&, t] {
      // Even threads each a worker with its scratch, odd ones without.
      CollectScratch scratch;
      for (int i = 0; i < 200; ++i) {
        prom::SampleSink sink;
        // The scratch is declared outside the loop, so it outlives each sink that points to it and
        // is reused over the 200 rounds.
        if (t % 2 == 0) sink.SetScratch(&scratch);
        collector->Collect(sink);
        if (sink.Samples().size() != 11) ++incomplete[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(incomplete, std::vector<size_t>(4, 0));
}

// A broken descriptor is refused when the entry is made, so a bad gauge
// table fails the start; a sample of a good entry with label values that do
// not fit goes to the gather, which refuses it, and the process carries on.
TEST(BaseMetrics, DescriptorCheckedWhenMade) {
  struct Case {
    std::string name;
    std::shared_ptr<const prom::MetricDescriptor> desc;
    std::string wantError;  // empty: accepted
  };
  // MetricDescriptor::New hands back a descriptor even for a bad name or label; the error comes
  // out when baseMetrics::New is given it.
  const std::vector<Case> cases = {
      {"valid", prom::MetricDescriptor::New("node_sockstat_x", "help"), ""},
      {"invalid name", prom::MetricDescriptor::New("node sockstat", "help"),
       "\"node sockstat\" is not a valid metric name"},
      {"invalid label", prom::MetricDescriptor::New("m", "help", {"__x"}),
       "\"__x\" is not a valid label name for metric \"m\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<baseMetrics> entry = baseMetrics::New(c.desc);
    if (c.wantError.empty()) {
      ASSERT_TRUE(entry.has_value());
      EXPECT_EQ(entry->Desc().FqName(), c.desc->FqName());
    } else {
      ASSERT_FALSE(entry.has_value());
      EXPECT_EQ(entry.error().Message(), c.wantError);
    }
  }
}

TEST(BaseMetrics, MismatchedLabelValuesFailTheScrapeNotTheProcess) {
  class Collector final : public prom::Collector {
   public:
    // Describing nothing lets the registration below succeed, so the mismatch first comes up while
    // collecting.
    void Describe(std::vector<std::shared_ptr<const prom::MetricDescriptor>>&) const override {}
    void Collect(prom::SampleSink& sink) const override {
      // The descriptor has no variable labels, yet one label value is passed: the 1 and the 0 in
      // the message expected below.
      baseMetrics::New(prom::MetricDescriptor::New("m", "help")).value().collect(sink, {"x"}, 1);
    }
  };
  prom::Registry promReg;
  ASSERT_FALSE(promReg.Register(std::make_shared<Collector>()));
  prom::Reply reply;
  std::string body;
  prom::ServeMetrics(promReg, "", {}, reply, body);
  EXPECT_EQ(reply.status, 500);
  EXPECT_NE(body.find("collected metric \"m\" has 1 label values for 0 variable labels"),
            std::string::npos)
      << body;
}

// The whole scrape path over a fixture: collector, the exporter's registry,
// the exposition registry and the text encoder, byte for byte.
TEST_F(SockStatCollectorTest, WorkedExampleScrapeBody) {
  TempDir dir;
  // The exporter's registry is itself registered as a collector with the exposition registry, so
  // the sample passes through both.
  auto registry = std::make_shared<exporter::Registry>();
  registry->Register(NewSockStatCollector(dir.Write(kWorkedExample)).value());
  prom::Registry promReg;
  // Register returns an error, so false means it was accepted.
  ASSERT_FALSE(promReg.Register(registry));
  prom::Reply reply;
  std::string body;
  prom::ServeMetrics(promReg, "", {}, reply, body);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.contentType, "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  EXPECT_EQ(reply.contentEncoding, "");
  // The comparison is exact, so a change in the order of the metrics or in how a number is printed
  // fails here until the expected file matches.
  EXPECT_EQ(body, ReadFile(QUILLON_TEST_DATA "/sockstat/worked_example.prom"));
}

}  // namespace quillon::metrics
