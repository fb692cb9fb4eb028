/*
 * Exercises the metrics path end to end: samples put by a collector are checked, merged and sorted
 * by Registry::Gather into a Gathering, rendered as text or protobuf, optionally compressed, and
 * handed back by ServeMetrics as a Reply and a body. FixedCollector and SequenceCollector supply
 * the samples, and RegistryWith wraps the first in a Registry. Tables pin the value notation, the
 * choice of format and coding, and the exact error texts. WorkedSamples and kWorkedText are an
 * input and its expected text, so they have to change together. Gunzip and Unzstd undo the codings
 * with zlib and zstd directly.
 */
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/delimited_message_util.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#define ZSTD_STATIC_LINKING_ONLY  // frame header inspection
#include <zstd.h>

#include "platform/prom/compress.h"
#include "platform/prom/exposition.h"
#include "platform/prom/metrics.pb.h"
#include "platform/prom/model.h"
#include "platform/prom/negotiate.h"
#include "platform/prom/registry.h"
#include "platform/prom/text_format.h"

namespace quillon::platform::prom {
namespace {

// Puts a fixed list of samples; describes nothing, like the exporter's own
// registry.
class FixedCollector final : public Collector {
 public:
  explicit FixedCollector(std::vector<Sample> samples) : samples_(std::move(samples)) {}
  // With no descriptor to look at, Register has nothing to refuse, so even a sample with an
  // invalid descriptor gets as far as Gather, which is where these tests want it judged.
  void Describe(std::vector<std::shared_ptr<const MetricDescriptor>>&) const override {}
  void Collect(SampleSink& sink) const override {
    for (const Sample& s : samples_) sink.Put(s);
  }

 private:
  std::vector<Sample> samples_;
};

// Puts the next list at each collect, and the last list once they run out,
// so what one gather sees can differ from what the one before it saw.
class SequenceCollector final : public Collector {
 public:
  explicit SequenceCollector(std::vector<std::vector<Sample>> gathers)
      : gathers_(std::move(gathers)) {}
  void Describe(std::vector<std::shared_ptr<const MetricDescriptor>>&) const override {}
  void Collect(SampleSink& sink) const override {
    // The index stops at the last list: with two lists, successive collects use 0, 1, 1, 1. At
    // least one list must be given, since size() - 1 would wrap around for an empty outer vector.
    for (const Sample& s : gathers_[std::min(next_, gathers_.size() - 1)]) sink.Put(s);
    ++next_;
  }

 private:
  std::vector<std::vector<Sample>> gathers_;
  // Mutable because Collect is const yet has to advance. It is a plain counter without a lock, so
  // gathers that reach the same SequenceCollector must not overlap.
  mutable size_t next_ = 0;
};

// Goes through NewGaugeSample, so the descriptor is checked here, unlike in Raw. Pass only valid
// names: EXPECT_TRUE records a failure but does not return, and the sample is dereferenced right
// after.
Sample Gauge(const std::string& name, const std::string& help, double value) {
  auto sample = NewGaugeSample(MetricDescriptor::New(name, help), value);
  EXPECT_TRUE(sample.has_value());
  return *sample;
}

std::shared_ptr<Registry> RegistryWith(std::vector<Sample> samples) {
  auto registry = std::make_shared<Registry>();
  // An Error converts to true when there is one, so EXPECT_FALSE reads as "registered without
  // error". The same reading applies to Register and Gather throughout these tests.
  EXPECT_FALSE(registry->Register(std::make_shared<FixedCollector>(std::move(samples))));
  return registry;
}

std::string Gunzip(const std::string& in) {
  z_stream z{};
  // 15 is zlib's largest window, and adding 16 makes it accept a gzip wrapper only. A bare deflate
  // or zlib stream under the name gzip therefore fails here instead of being decoded by accident.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buffer[4096];
  int rc;
  // Each turn offers a fresh 4096-byte buffer and keeps the part that was filled, so 10000 bytes
  // of output arrive as 4096, 4096 and 1808. The append comes before the test of rc because the
  // call that returns Z_STREAM_END can also deliver data. Cut-off input ends the loop too, as
  // inflate stops returning Z_OK once it can make no progress, and the check after the loop
  // reports it.
  do {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the gzip stream";
  inflateEnd(&z);
  return out;
}

std::string Unzstd(const std::string& in) {
  ZSTD_DCtx* d = ZSTD_createDCtx();
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  std::string out;
  char buffer[4096];
  // Starts nonzero so that an empty input, for which the loop never runs, fails the final check:
  // no bytes at all are not a zstd frame. After a call, 0 means a frame was decoded and flushed to
  // its end, and another value that is not an error means more is expected.
  size_t rc = 1;
  while (input.pos < input.size) {
    ZSTD_outBuffer output{buffer, sizeof buffer, 0};
    rc = ZSTD_decompressStream(d, &output, &input);
    EXPECT_FALSE(ZSTD_isError(rc)) << ZSTD_getErrorName(rc);
    if (ZSTD_isError(rc)) break;
    out.append(buffer, output.pos);
  }
  EXPECT_EQ(rc, 0u) << "frame not complete";
  ZSTD_freeDCtx(d);
  return out;
}

TEST(ValueNotation, Table) {
  struct Case {
    double value;
    std::string want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The rows sit on both sides of each switch of notation. Plain digits hold below a magnitude of
  // one million, so 999999.5 stays as it is and 1000000 becomes 1e+06; at the small end 0.0001 is
  // plain and 0.00001 becomes 1e-05. Digits are the fewest that read back as the same double,
  // hence 0.1 but 0.30000000000000004. Exponents have a sign and at least two digits, and negative
  // zero loses its sign.
  const std::vector<Case> cases = {
      {296, "296"},
      {999999, "999999"},
      {1000000, "1e+06"},
      {1234567, "1.234567e+06"},
      {-2500000, "-2.5e+06"},
      {12.75, "12.75"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1, "1"},
      {0, "0"},
      {-0.0, "0"},
      {-1, "-1"},
      {std::nan(""), "NaN"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
      {0.1, "0.1"},
      {100, "100"},
      {123456.5, "123456.5"},
      {-0.00012, "-0.00012"},
      {1e21, "1e+21"},
      {1e-300, "1e-300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
      {2, "2"},
      {-12, "-12"},
      {-999999, "-999999"},
      {-1000000, "-1e+06"},
      {999999.5, "999999.5"},
      {-0.5, "-0.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // Declared inside the loop because AppendValue adds to what the string already holds.
    std::string out;
    AppendValue(out, c.value);
    EXPECT_EQ(out, c.want);
  }
}

TEST(NegotiateFormat, Table) {
  const std::string underscores = "; escaping=underscores";
  const std::string text = "text/plain; version=0.0.4; charset=utf-8";
  const std::string proto =
      "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=";
  struct Case {
    std::string name;
    std::string accept;
    std::string want;
  };
  // Clauses are tried by falling weight, ties in header order, and the first usable one decides;
  // if none is, the answer is text 0.0.4. A clause without q outranks one with 0.8. Escaping
  // follows a different rule: it is also taken from clauses that were tried and passed over. With
  // openmetrics;escaping=allow-utf-8;q=0.5 and text;q=0.3, text is chosen but keeps allow-utf-8. A
  // clause with two slashes is dropped before that, so its escaping is lost, while the one of
  // TEXT/PLAIN still counts.
  const std::vector<Case> cases = {
      {"absent", "", text + underscores},
      {"delimited",
       "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited",
       proto + "delimited" + underscores},
      {"proto text",
       "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text",
       proto + "text" + underscores},
      {"compact text",
       "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=compact-text",
       proto + "compact-text" + underscores},
      {"proto without encoding falls back",
       "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily",
       text + underscores},
      {"proto of another message",
       "application/vnd.google.protobuf;proto=other.Message;encoding=delimited",
       text + underscores},
      {"openmetrics", "application/openmetrics-text;version=1.0.0", text + underscores},
      {"text 1.0.0 by the fallback", "text/plain;version=1.0.0", text + underscores},
      {"text of another version is skipped for a later protobuf clause",
       "text/plain;version=1.0.0, application/vnd.google.protobuf;proto=io.prometheus.client."
       "MetricFamily;encoding=delimited;q=0.5",
       proto + "delimited" + underscores},
      {"text of another version is skipped for a later escaping clause",
       "text/plain;version=1.0.0, text/plain;escaping=allow-utf-8;q=0.5",
       text + "; escaping=allow-utf-8"},
      {"allow-utf-8", "text/plain;version=0.0.4;escaping=allow-utf-8",
       text + "; escaping=allow-utf-8"},
      {"dots", "text/plain;escaping=dots", text + "; escaping=dots"},
      {"values", "text/plain;escaping=values", text + "; escaping=values"},
      {"unknown escaping", "text/plain;escaping=fancy", text + underscores},
      {"escaping of an unchosen clause counts",
       "application/openmetrics-text;version=1.0.0;escaping=allow-utf-8;q=0.5,text/plain;"
       "version=0.0.4;q=0.3",
       text + "; escaping=allow-utf-8"},
      {"escaping after the choice does not count",
       "text/plain;q=0.9,application/openmetrics-text;escaping=dots;q=0.5", text + underscores},
      {"weight 0 still chosen",
       "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding="
       "delimited;q=0",
       proto + "delimited" + underscores},
      {"higher weight first",
       "text/plain;q=0.3,application/vnd.google.protobuf;proto=io.prometheus.client."
       "MetricFamily;encoding=delimited;q=0.7",
       proto + "delimited" + underscores},
      {"equal weights keep header order",
       "text/plain,application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=delimited",
       text + underscores},
      {"non-numeric weight is 0",
       "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding="
       "delimited;q=high,text/plain;q=0.1",
       text + underscores},
      {"Prometheus 2.42 with native histograms",
       "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding="
       "delimited,application/openmetrics-text;version=1.0.0;q=0.8,application/"
       "openmetrics-text;version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       proto + "delimited" + underscores},
      {"weighted protobuf first",
       "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding="
       "delimited;q=0.7,text/plain;version=0.0.4;q=0.3,*/*;q=0.2",
       proto + "delimited" + underscores},
      {"Prometheus default",
       "application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
       "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       text + underscores},
      {"spaces around pieces",
       " application/vnd.google.protobuf ; proto=io.prometheus.client.MetricFamily ; "
       "encoding=delimited ",
       proto + "delimited" + underscores},
      {"clause with two slashes skipped", "text/plain/x;escaping=dots", text + underscores},
      {"media type is case-sensitive",
       "TEXT/PLAIN,application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=delimited",
       proto + "delimited" + underscores},
      {"escaping of a skipped clause counts", "TEXT/PLAIN;escaping=dots", text + "; escaping=dots"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ContentType spells out both the format and the escaping, so one string comparison covers
    // everything that NegotiateFormat decided.
    EXPECT_EQ(ContentType(NegotiateFormat(c.accept)), c.want);
  }
}

TEST(NegotiateEncoding, Table) {
  struct Case {
    std::string name;
    // One entry per header line. The lines are weighed together, so "br" followed by "zstd" gives
    // zstd.
    std::vector<std::string_view> lines;
    Coding want;
  };
  // Only gzip and zstd are ever picked, by exact lower-case name; "*" and br lead to no
  // compression. The higher weight wins, and "gzip, zstd" at equal weight gives gzip. A malformed
  // item ends its line but leaves the items before it in force: "zstd, gzip;q=2" still gives zstd,
  // whereas "gzip;level=1, zstd" gives identity because the bad item comes first. Weights above 1
  // and weights without a leading digit count as malformed; a long row of decimals does not.
  const std::vector<Case> cases = {
      {"absent", {}, Coding::kIdentity},
      {"star", {"*"}, Coding::kIdentity},
      {"br", {"br"}, Coding::kIdentity},
      {"gzip", {"gzip"}, Coding::kGzip},
      {"gzip, zstd", {"gzip, zstd"}, Coding::kGzip},
      {"zstd", {"zstd"}, Coding::kZstd},
      {"gzip;q=0.5, zstd", {"gzip;q=0.5, zstd"}, Coding::kZstd},
      {"gzip;q=0", {"gzip;q=0"}, Coding::kIdentity},
      {"GZIP", {"GZIP"}, Coding::kIdentity},
      {"identity lowered", {"identity;q=0.1, zstd;q=0.2"}, Coding::kZstd},
      {"two lines", {"br", "zstd"}, Coding::kZstd},
      {"bad parameter stops the line", {"gzip;level=1, zstd"}, Coding::kIdentity},
      {"items before a bad one count", {"zstd, gzip;q=2"}, Coding::kZstd},
      {"bad weight form", {"gzip;q=.5"}, Coding::kIdentity},
      {"weight with many digits", {"gzip;q=0.50000000000000000000001, zstd;q=0.5"}, Coding::kGzip},
      {"blanks", {"  gzip ; q=0.4 ,\tzstd;q=0.3"}, Coding::kGzip},
      {"star with weight 0", {"*;q=0"}, Coding::kIdentity},
      {"star then gzip", {"*;q=0.5, gzip;q=1.0"}, Coding::kGzip},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NegotiateEncoding(c.lines), c.want);
  }
}

TEST(Descriptor, ConstructionErrors) {
  struct Case {
    std::string name;
    std::shared_ptr<const MetricDescriptor> desc;
    std::string want;  // empty: valid
  };
  // New returns a descriptor even for bad input and keeps the problem in Err(), which is why these
  // can be built inside the table. Constant and variable labels share one set of names, so "a" in
  // both is a duplicate.
  const std::vector<Case> cases = {
      {"valid", MetricDescriptor::New("a:b_c9", "h", {"x"}, {{"y", "z"}}), ""},
      {"leading digit", MetricDescriptor::New("9a", "h"), "\"9a\" is not a valid metric name"},
      {"dash", MetricDescriptor::New("a-b", "h"), "\"a-b\" is not a valid metric name"},
      {"empty", MetricDescriptor::New("", "h"), "\"\" is not a valid metric name"},
      {"reserved label", MetricDescriptor::New("m", "h", {"__x"}),
       "\"__x\" is not a valid label name for metric \"m\""},
      {"label with colon", MetricDescriptor::New("m", "h", {}, {{"a:b", "v"}}),
       "\"a:b\" is not a valid label name for metric \"m\""},
      {"duplicate labels", MetricDescriptor::New("m", "h", {"a"}, {{"a", "v"}}),
       "duplicate label names in constant and variable labels for metric \"m\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.desc->Err().Message(), c.want);
    // No case has more than one variable label, so a single "v" or nothing gives the right number
    // of values. That leaves the descriptor's own error as the only reason for NewGaugeSample to
    // fail, and it has to come through with the same text.
    auto sample = NewGaugeSample(c.desc, 1,
                                 c.desc->VariableLabels().empty() ? std::vector<std::string>{}
                                                                  : std::vector<std::string>{"v"});
    EXPECT_EQ(sample.has_value(), c.want.empty());
    if (!sample) {
      EXPECT_EQ(sample.error().Message(), c.want);
    }
  }
  // The descriptor is valid here; only the count is off, two labels against one value, so this
  // error belongs to the sample and not to the descriptor.
  auto desc = MetricDescriptor::New("m", "h", {"a", "b"});
  auto mismatch = NewGaugeSample(desc, 1, {"x"});
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().Message(),
            "inconsistent label cardinality: \"m\" has 2 variable labels named [\"a\" \"b\"] but "
            "1 values [\"x\"] were provided");
}

// Builds a sample without the constructor's checks, so the gather's own
// checks are what stands between it and the scrape.
Sample Raw(std::shared_ptr<const MetricDescriptor> desc, MetricType type, double value,
           std::vector<std::string> labels = {}) {
  // Fields in order: descriptor, type, label values, value, and no timestamp. The number of label
  // values is not compared with the descriptor, which SecondGatherSeesWhatChanged uses to send one
  // value too many.
  return Sample{std::move(desc), type, std::move(labels), value, std::nullopt};
}

TEST(Gather, Checks) {
  auto a = MetricDescriptor::New("a", "help a");
  auto aOtherHelp = MetricDescriptor::New("a", "other help");
  auto labelled = MetricDescriptor::New("l", "help l", {"x", "y"});
  auto bad = MetricDescriptor::New("1bad", "h");
  struct Case {
    std::string name;
    std::vector<Sample> samples;
    std::string want;  // the whole error text; empty for none
    size_t families;
  };
  // The first sample of a name fixes the family's help and type; a later one that disagrees is
  // reported and left out, while the family stays with what it had. That is why most error rows
  // still expect one family. Where the only sample is refused, as with the bad descriptor or the
  // bad UTF-8, no empty family is left behind and the count is 0. In "two errors" the first sample
  // is kept, the other two are reported in order of arrival, and the text gains a heading with the
  // count, which a single error does not have.
  const std::vector<Case> cases = {
      {"no collector output", {}, "", 0},
      {"duplicate gauge",
       {Raw(a, MetricType::kGauge, 1), Raw(a, MetricType::kGauge, 2)},
       "collected metric \"a\" { gauge { value: 2 }} was collected before with the same name and "
       "label values",
       1},
      {"help differs",
       {Raw(a, MetricType::kGauge, 1), Raw(aOtherHelp, MetricType::kGauge, 2)},
       "collected metric a gauge { value: 2 } has help \"other help\" but should have \"help a\"",
       1},
      {"gauge where a counter was",
       {Raw(a, MetricType::kCounter, 1), Raw(a, MetricType::kGauge, 2)},
       "collected metric a gauge { value: 2 } should be a Counter",
       1},
      {"counter where a gauge was",
       {Raw(a, MetricType::kGauge, 1), Raw(a, MetricType::kCounter, 2)},
       "collected metric a counter { value: 2 } should be a Gauge",
       1},
      {"untyped family",
       {Raw(a, MetricType::kUntyped, 1), Raw(a, MetricType::kGauge, 2)},
       "collected metric a gauge { value: 2 } should be Untyped",
       1},
      {"descriptor error",
       {Raw(bad, MetricType::kGauge, 1)},
       "\"1bad\" is not a valid metric name",
       0},
      {"label value not utf8",
       {Raw(labelled, MetricType::kGauge, 1, {"ok", "\xff"})},
       "collected metric \"l\" { label { name: \"x\" value: \"ok\" } label { name: \"y\" value: "
       "\"\\377\" } gauge { value: 1 }} has a label named \"y\" whose value is not utf8: "
       "\"\\xff\"",
       0},
      {"same values, different order is fine",
       {Raw(labelled, MetricType::kGauge, 1, {"p", "q"}),
        Raw(labelled, MetricType::kGauge, 2, {"q", "p"})},
       "",
       1},
      {"two errors",
       {Raw(a, MetricType::kGauge, 1), Raw(bad, MetricType::kGauge, 1),
        Raw(a, MetricType::kGauge, 1)},
       "2 error(s) occurred:\n* \"1bad\" is not a valid metric name\n* collected metric \"a\" { "
       "gauge { value: 1 }} was collected before with the same name and label values",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto registry = RegistryWith(c.samples);
    Gathering g;
    Error err = registry->Gather(g);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(g.Families().size(), c.families);
  }
}

TEST(Gather, SortsFamiliesAndSamples) {
  auto z = MetricDescriptor::New("z", "hz");
  auto l = MetricDescriptor::New("l", "hl", {"k"});
  // The constant labels are given as b, a on purpose: the output must list them by name as
  // a="1",b="2".
  auto c = MetricDescriptor::New("c", "hc", {}, {{"b", "2"}, {"a", "1"}});
  // Arrival order is z, l, c, l. The families must come out as c, l, z, and the two samples of l
  // must be brought together and ordered by label value, "a" before "b".
  auto registry = RegistryWith({
      Raw(z, MetricType::kGauge, 3),
      Raw(l, MetricType::kGauge, 2, {"b"}),
      Raw(c, MetricType::kCounter, 1),
      Raw(l, MetricType::kGauge, 1, {"a"}),
  });
  Gathering g;
  ASSERT_FALSE(registry->Gather(g));
  std::string text;
  AppendText(g, text);
  EXPECT_EQ(text,
            "# HELP c hc\n# TYPE c counter\nc{a=\"1\",b=\"2\"} 1\n"
            "# HELP l hl\n# TYPE l gauge\nl{k=\"a\"} 1\nl{k=\"b\"} 2\n"
            "# HELP z hz\n# TYPE z gauge\nz 3\n");
}

// A gather that repeats the previous one into the same Gathering in
// descriptors and types reuses its checks and order; each case changes
// something those read between two gathers into one Gathering.
TEST(Gather, SecondGatherSeesWhatChanged) {
  auto a = MetricDescriptor::New("a", "help a");
  auto aOther = MetricDescriptor::New("a", "other help");
  auto b = MetricDescriptor::New("b", "help b");
  auto l = MetricDescriptor::New("l", "hl", {"k"});
  const MetricType gauge = MetricType::kGauge;
  const std::string textA = "# HELP a help a\n# TYPE a gauge\n";
  const std::string textB = "# HELP b help b\n# TYPE b gauge\n";
  struct Case {
    std::string name;
    std::vector<Sample> first, second;
    std::string wantError, wantText;  // of the second gather
  };
  // Each pair aims at one thing that a reused result could get wrong. "Other arrival order" swaps
  // two samples, so remembered positions would print b's value under a. "Label values swapped"
  // keeps descriptors, types and count, yet the output order has to flip, giving a 2 and b 1.
  // "Label value where the descriptor has no label" changes nothing but the length of the label
  // list. The last two rows make sure that neither families nor errors of the first gather survive
  // an empty second one.
  const std::vector<Case> cases = {
      {"same samples, new values",
       {Raw(b, gauge, 2), Raw(a, gauge, 1)},
       {Raw(b, gauge, 4), Raw(a, gauge, 3)},
       "",
       textA + "a 3\n" + textB + "b 4\n"},
      {"other arrival order",
       {Raw(b, gauge, 2), Raw(a, gauge, 1)},
       {Raw(a, gauge, 3), Raw(b, gauge, 4)},
       "",
       textA + "a 3\n" + textB + "b 4\n"},
      {"type changed",
       {Raw(a, gauge, 1)},
       {Raw(a, MetricType::kCounter, 1)},
       "",
       "# HELP a help a\n# TYPE a counter\na 1\n"},
      {"same name, other descriptor",
       {Raw(a, gauge, 1)},
       {Raw(aOther, gauge, 1)},
       "",
       "# HELP a other help\n# TYPE a gauge\na 1\n"},
      {"duplicate added",
       {Raw(a, gauge, 1)},
       {Raw(a, gauge, 1), Raw(a, gauge, 2)},
       "collected metric \"a\" { gauge { value: 2 }} was collected before with the same name and "
       "label values",
       textA + "a 1\n"},
      {"help clash added",
       {Raw(a, gauge, 1)},
       {Raw(a, gauge, 1), Raw(aOther, gauge, 2)},
       "collected metric a gauge { value: 2 } has help \"other help\" but should have \"help a\"",
       textA + "a 1\n"},
      {"error gone", {Raw(a, gauge, 1), Raw(a, gauge, 1)}, {Raw(a, gauge, 5)}, "", textA + "a 5\n"},
      {"label value where the descriptor has no label",
       {Raw(a, gauge, 1)},
       {Raw(a, gauge, 1, {"x"})},
       "collected metric \"a\" has 1 label values for 0 variable labels",
       ""},
      {"labels added",
       {Raw(a, gauge, 1)},
       {Raw(a, gauge, 1), Raw(l, gauge, 2, {"x"})},
       "",
       textA + "a 1\n# HELP l hl\n# TYPE l gauge\nl{k=\"x\"} 2\n"},
      {"label values swapped",
       {Raw(l, gauge, 1, {"a"}), Raw(l, gauge, 2, {"b"})},
       {Raw(l, gauge, 1, {"b"}), Raw(l, gauge, 2, {"a"})},
       "",
       "# HELP l hl\n# TYPE l gauge\nl{k=\"a\"} 2\nl{k=\"b\"} 1\n"},
      {"timestamp added",
       {Raw(a, gauge, 1)},
       {Sample{a, gauge, {}, 1, 1700}},
       "",
       textA + "a 1 1700\n"},
      {"nothing the second time", {Raw(a, gauge, 1)}, {}, "", ""},
      {"nothing after an error", {Raw(a, gauge, 1), Raw(a, gauge, 1)}, {}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Registry registry;
    ASSERT_FALSE(registry.Register(
        std::make_shared<SequenceCollector>(std::vector<std::vector<Sample>>{c.first, c.second})));
    // Both gathers must fill this one object, because reuse is tied to the Gathering. The result
    // of the first is ignored, as some cases, such as "error gone", start with a gather that
    // fails.
    Gathering g;
    (void)registry.Gather(g);
    Error err = registry.Gather(g);
    EXPECT_EQ(static_cast<bool>(err), !c.wantError.empty());
    EXPECT_EQ(err.Message(), c.wantError);
    std::string text;
    AppendText(g, text);
    EXPECT_EQ(text, c.wantText);
  }
}

// Gathers on one thread share their working state and remember the last
// clean one; whatever came between, each gather must say what it saw.
TEST(Gather, MemoAcrossManyGathers) {
  auto a = MetricDescriptor::New("a", "help a");
  auto aOther = MetricDescriptor::New("a", "other help");
  auto b = MetricDescriptor::New("b", "help b");
  auto l = MetricDescriptor::New("l", "hl", {"k"});
  const MetricType gauge = MetricType::kGauge;
  const std::string textA = "# HELP a help a\n# TYPE a gauge\n";
  const std::string textB = "# HELP b help b\n# TYPE b gauge\n";
  // Names value 2, so every gather that expects this text has to put the repeated sample of a with
  // the value 2.
  const std::string duplicate =
      "collected metric \"a\" { gauge { value: 2 }} was collected before with the same name and "
      "label values";
  struct Gather {
    std::vector<Sample> samples;
    std::string wantError, wantText;
  };
  struct Case {
    std::string name;
    std::vector<Gather> gathers;
  };
  // The middle gathers try to spoil what was remembered. In "error of the same size" b is replaced
  // by a second a, so both gathers have two samples and a comparison of counts alone would miss
  // the change. After each failure a clean set follows, which must show neither the old error nor
  // the values from before it. "One set, another, the first again" returns to an earlier set and
  // then repeats it, so both a rebuilt and a repeated result are checked.
  const std::vector<Case> cases = {
      {"clean, duplicate, clean",
       {{{Raw(a, gauge, 1)}, "", textA + "a 1\n"},
        {{Raw(a, gauge, 1), Raw(a, gauge, 2)}, duplicate, textA + "a 1\n"},
        {{Raw(a, gauge, 3)}, "", textA + "a 3\n"},
        {{Raw(a, gauge, 4)}, "", textA + "a 4\n"}}},
      {"clean, help clash, clean",
       {{{Raw(a, gauge, 1), Raw(b, gauge, 2)}, "", textA + "a 1\n" + textB + "b 2\n"},
        {{Raw(a, gauge, 1), Raw(aOther, gauge, 2)},
         "collected metric a gauge { value: 2 } has help \"other help\" but should have \"help "
         "a\"",
         textA + "a 1\n"},
        {{Raw(a, gauge, 5), Raw(b, gauge, 6)}, "", textA + "a 5\n" + textB + "b 6\n"}}},
      {"clean, error of the same size, clean",
       {{{Raw(a, gauge, 1), Raw(b, gauge, 2)}, "", textA + "a 1\n" + textB + "b 2\n"},
        {{Raw(a, gauge, 1), Raw(a, gauge, 2)}, duplicate, textA + "a 1\n"},
        {{Raw(a, gauge, 7), Raw(b, gauge, 8)}, "", textA + "a 7\n" + textB + "b 8\n"}}},
      {"clean, labels, clean",
       {{{Raw(a, gauge, 1)}, "", textA + "a 1\n"},
        {{Raw(l, gauge, 2, {"x"})}, "", "# HELP l hl\n# TYPE l gauge\nl{k=\"x\"} 2\n"},
        {{Raw(a, gauge, 3)}, "", textA + "a 3\n"}}},
      {"one set, another, the first again",
       {{{Raw(a, gauge, 1), Raw(b, gauge, 2)}, "", textA + "a 1\n" + textB + "b 2\n"},
        {{Raw(b, gauge, 3)}, "", textB + "b 3\n"},
        {{Raw(a, gauge, 4), Raw(b, gauge, 5)}, "", textA + "a 4\n" + textB + "b 5\n"},
        {{Raw(a, gauge, 6), Raw(b, gauge, 7)}, "", textA + "a 6\n" + textB + "b 7\n"}}},
      {"error, clean, error, clean",
       {{{Raw(a, gauge, 1), Raw(a, gauge, 2)}, duplicate, textA + "a 1\n"},
        {{Raw(a, gauge, 3)}, "", textA + "a 3\n"},
        {{Raw(a, gauge, 1), Raw(a, gauge, 2)}, duplicate, textA + "a 1\n"},
        {{Raw(a, gauge, 4)}, "", textA + "a 4\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<Sample>> sequence;
    // One list per expected gather, in the same order, so the collector's n-th collect supplies
    // exactly the samples that the n-th expectation describes.
    for (const Gather& g : c.gathers) sequence.push_back(g.samples);
    Registry registry;
    ASSERT_FALSE(registry.Register(std::make_shared<SequenceCollector>(sequence)));
    // Lives outside the loop so that each gather meets the state left by the one before; a fresh
    // Gathering per turn would leave that reuse untested.
    Gathering gathering;
    for (size_t i = 0; i < c.gathers.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "gather " << i + 1);
      Error err = registry.Gather(gathering);
      EXPECT_EQ(static_cast<bool>(err), !c.gathers[i].wantError.empty());
      EXPECT_EQ(err.Message(), c.gathers[i].wantError);
      std::string text;
      AppendText(gathering, text);
      EXPECT_EQ(text, c.gathers[i].wantText);
    }
  }
}

// After the sample set changes once, tens of thousands of gathers of the new
// set must hold no more memory than the first few did.
TEST(Gather, MemoryFlatAfterTheSampleSetChanges) {
  std::vector<Sample> before, after;
  for (int i = 0; i < 11; ++i) {
    auto desc = MetricDescriptor::New("m" + std::to_string(i), "help");
    before.push_back(Raw(desc, MetricType::kGauge, i));
    // The second set lacks m4 but shares the other ten descriptors with the first, so the change
    // is a removal from the middle and not a wholly new set.
    if (i != 4) after.push_back(Raw(desc, MetricType::kGauge, i));
  }
  Registry registry;
  ASSERT_FALSE(registry.Register(
      std::make_shared<SequenceCollector>(std::vector<std::vector<Sample>>{before, after})));
  Gathering gathering;
  std::string text;
  auto gather = [&] {
    EXPECT_FALSE(registry.Gather(gathering));
    // Clearing keeps the string's storage, so after the warm-up the text itself adds nothing to
    // the memory being measured.
    text.clear();
    AppendText(gathering, text);
  };
  // The first of these sees the eleven samples and the other 99 see ten, since the collector goes
  // on repeating its last list. Scratch space and the switch to the new set are thus paid for
  // before the baseline is read.
  for (int i = 0; i < 100; ++i) gather();
  size_t warmed = ::mallinfo2().uordblks;
  for (int i = 0; i < 40000; ++i) gather();
  // Both numbers are unsigned, so the baseline is capped at the current figure: with 5000 before
  // and 4000 now this gives 0 and not a huge wrapped number, and with 6000 now it gives 1000.
  size_t grown = ::mallinfo2().uordblks - std::min(warmed, ::mallinfo2().uordblks);
  // Spread over 40000 gathers, 64 KiB is about 1.6 bytes each, so even two bytes kept per gather
  // would fail, while a one-time allocation of moderate size passes.
  EXPECT_LT(grown, 64u * 1024) << "bytes in use grew from " << warmed;
  // Ten families with a HELP line, a TYPE line and one sample line each. This confirms that the
  // gathers measured were of the smaller set and produced their full text.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 30);
}

TEST(TextFormat, Escaping) {
  // Help escapes backslash and line feed; a label value also the double
  // quote. Each character alone too, since a text without any is copied whole.
  struct Case {
    // help and value are the raw strings and want is the whole output. A quote shows the
    // difference between the two: it stays bare in the HELP line but becomes \" inside v="...".
    // The rows with a backslash or line feed at the very end check that the last character is
    // escaped as well.
    std::string help, value, want;
  } cases[] = {
      {"back\\slash\nnew \"quote\"", "a\\b\n\"c\"",
       "# HELP m back\\\\slash\\nnew \"quote\"\n# TYPE m untyped\n"
       "m{v=\"a\\\\b\\n\\\"c\\\"\"} 1.5\n"},
      {"plain", "plain", "# HELP m plain\n# TYPE m untyped\nm{v=\"plain\"} 1.5\n"},
      {"only \"quotes\"", "\"", "# HELP m only \"quotes\"\n# TYPE m untyped\nm{v=\"\\\"\"} 1.5\n"},
      {"end\\", "end\\", "# HELP m end\\\\\n# TYPE m untyped\nm{v=\"end\\\\\"} 1.5\n"},
      {"\n", "\n", "# HELP m \\n\n# TYPE m untyped\nm{v=\"\\n\"} 1.5\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.help);
    auto d = MetricDescriptor::New("m", c.help, {"v"});
    auto registry = RegistryWith({Raw(d, MetricType::kUntyped, 1.5, {c.value})});
    Gathering g;
    ASSERT_FALSE(registry->Gather(g));
    std::string text;
    AppendText(g, text);
    EXPECT_EQ(text, c.want);
    // Families built by hand carry no rendered header; theirs is made anew.
    std::vector<FamilyView> bare(g.begin(), g.end());
    for (FamilyView& f : bare) f.textHeader = {};
    // The expected text is the same as above, so the header made during the gather and the one
    // made here must escape the help alike.
    std::string rendered;
    AppendText(bare, rendered);
    EXPECT_EQ(rendered, c.want);
  }
}

// The values also reach into the notation rules: 0 must still be printed, and 1000000 must come
// out as 1e+06. DelimitedRoundTrip keeps its own list of these names and values, which has to
// follow any change made here.
std::vector<Sample> WorkedSamples() {
  // Arrival order deliberately differs from name order.
  return {
      Gauge("node_sockstat_tcp_inuse", "Number of TCP sockets in use", 12),
      Gauge("node_sockstat_sockets_used", "Total number of used sockets", 296),
      Gauge("node_sockstat_frag_inuse", "Number of FRAG sockets in use", 0),
      Gauge("node_sockstat_udp_mem", "Memory used by UDP sockets (in pages)", 1000000),
  };
}

// The families are in name order, frag, sockets, tcp, udp, with a line feed after the last line
// too. Tests compare the whole text, so a single changed space fails them.
const char kWorkedText[] =
    "# HELP node_sockstat_frag_inuse Number of FRAG sockets in use\n"
    "# TYPE node_sockstat_frag_inuse gauge\n"
    "node_sockstat_frag_inuse 0\n"
    "# HELP node_sockstat_sockets_used Total number of used sockets\n"
    "# TYPE node_sockstat_sockets_used gauge\n"
    "node_sockstat_sockets_used 296\n"
    "# HELP node_sockstat_tcp_inuse Number of TCP sockets in use\n"
    "# TYPE node_sockstat_tcp_inuse gauge\n"
    "node_sockstat_tcp_inuse 12\n"
    "# HELP node_sockstat_udp_mem Memory used by UDP sockets (in pages)\n"
    "# TYPE node_sockstat_udp_mem gauge\n"
    "node_sockstat_udp_mem 1e+06\n";

TEST(ServeMetrics, ReplyByNegotiation) {
  auto registry = RegistryWith(WorkedSamples());
  struct Case {
    std::string name;
    std::string accept;
    std::vector<std::string_view> encodings;
    std::string wantType;
    std::string wantEncoding;
  };
  const std::string text = "text/plain; version=0.0.4; charset=utf-8; escaping=underscores";
  const std::vector<Case> cases = {
      {"plain", "", {}, text, ""},
      {"gzip", "", {"gzip"}, text, "gzip"},
      {"zstd", "", {"zstd"}, text, "zstd"},
      {"gzip refused", "", {"gzip;q=0"}, text, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply;
    // Starts filled to show that ServeMetrics replaces the body. Had it appended, the plain reply
    // would begin with these words and the compressed ones would not decode.
    std::string body = "left over";
    ServeMetrics(*registry, c.accept, c.encodings, reply, body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.contentType, c.wantType);
    EXPECT_EQ(reply.contentEncoding, c.wantEncoding);
    EXPECT_FALSE(reply.noSniff);
    // The body is decoded by the coding that the case expects, after that expectation was checked
    // against the reply. Whatever the coding, the same text must appear.
    std::string plain = c.wantEncoding == "gzip"   ? Gunzip(body)
                        : c.wantEncoding == "zstd" ? Unzstd(body)
                                                   : body;
    EXPECT_EQ(plain, kWorkedText);
  }
}

TEST(ServeMetrics, EmptyRegistriesGiveEmptyBodies) {
  Registry none;  // no collector at all
  // A collector that puts no samples, as opposed to no collector; both must count as success with
  // nothing to show, not as an error.
  auto silent = RegistryWith({});
  for (const Registry* r : {&none, silent.get()}) {
    for (std::string_view coding : {"identity", "gzip", "zstd"}) {
      SCOPED_TRACE(coding);
      Reply reply;
      std::string body;
      std::vector<std::string_view> encodings = {coding};
      ServeMetrics(*r, "", encodings, reply, body);
      EXPECT_EQ(reply.status, 200);
      if (coding == "gzip") {
        EXPECT_EQ(reply.contentEncoding, "gzip");
        // A reply marked as gzip or zstd needs a complete stream even when there is nothing in it,
        // because zero bytes are not valid in either coding. So the compressed body must have a
        // length, and decoding it must give the empty string.
        EXPECT_FALSE(body.empty());
        EXPECT_EQ(Gunzip(body), "");
      } else if (coding == "zstd") {
        EXPECT_EQ(reply.contentEncoding, "zstd");
        EXPECT_FALSE(body.empty());
        EXPECT_EQ(Unzstd(body), "");
      } else {
        EXPECT_EQ(body, "");
      }
    }
  }
}

TEST(ServeMetrics, GatherErrorIs500Uncompressed) {
  auto sample = Gauge("dup", "h", 1);
  // Each sample is valid by itself; the clash appears only when Gather meets the second one.
  auto registry = RegistryWith({sample, sample});
  Reply reply;
  std::string body;
  std::vector<std::string_view> encodings = {"gzip"};
  ServeMetrics(*registry, "", encodings, reply, body);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(reply.contentEncoding, "");
  EXPECT_TRUE(reply.noSniff);
  // The body holds the error alone. Gather keeps the first of two duplicates, as the table in
  // Gather.Checks shows, but none of that may reach the client next to a status of 500.
  EXPECT_EQ(body,
            "An error has occurred while serving metrics:\n\ncollected metric \"dup\" { gauge { "
            "value: 1 }} was collected before with the same name and label values\n");
}

TEST(ServeMetrics, DelimitedRoundTrip) {
  auto registry = RegistryWith(WorkedSamples());
  Reply reply;
  std::string body;
  ServeMetrics(*registry,
               "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
               "encoding=delimited",
               {}, reply, body);
  EXPECT_EQ(reply.contentType,
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=delimited; escaping=underscores");
  // One stream serves all the parses below. Each takes a length prefix and its message and leaves
  // the stream at the next one, so the loop depends on the families being in name order.
  google::protobuf::io::ArrayInputStream stream(body.data(), static_cast<int>(body.size()));
  struct Want {
    std::string name;
    double value;
  };
  const std::vector<Want> want = {{"node_sockstat_frag_inuse", 0},
                                  {"node_sockstat_sockets_used", 296},
                                  {"node_sockstat_tcp_inuse", 12},
                                  {"node_sockstat_udp_mem", 1000000}};
  for (const Want& w : want) {
    SCOPED_TRACE(w.name);
    io::prometheus::client::MetricFamily family;
    bool clean_eof = false;
    // ASSERT and not EXPECT, because after a failed parse the stream's position means nothing and
    // the remaining families could not be read.
    ASSERT_TRUE(
        google::protobuf::util::ParseDelimitedFromZeroCopyStream(&family, &stream, &clean_eof));
    EXPECT_EQ(family.name(), w.name);
    EXPECT_EQ(family.type(), io::prometheus::client::GAUGE);
    ASSERT_EQ(family.metric_size(), 1);
    const auto& m = family.metric(0);
    EXPECT_EQ(m.label_size(), 0);
    EXPECT_FALSE(m.has_timestamp_ms());
    ASSERT_TRUE(m.has_gauge());
    // proto2 keeps an explicit 0 on the wire.
    EXPECT_TRUE(m.gauge().has_value());
    EXPECT_EQ(m.gauge().value(), w.value);
  }
  io::prometheus::client::MetricFamily extra;
  bool clean_eof = false;
  // A fifth parse must fail for the right reason: clean_eof is set only if the stream ended
  // exactly between two messages. Stray or missing bytes at the end would fail the parse as well
  // but leave it false.
  EXPECT_FALSE(
      google::protobuf::util::ParseDelimitedFromZeroCopyStream(&extra, &stream, &clean_eof));
  EXPECT_TRUE(clean_eof);
}

// Written from the wire format, not from the schema file: a wrong field number,
// wire type or length prefix in metrics.proto or the encoder shows here.
TEST(ServeMetrics, ProtobufBodiesMatchTheWireFormat) {
  // A length above 127 no longer fits the single byte that a varint uses for small numbers, so a
  // help of 150 characters exercises the longer form of the prefix, which the short families never
  // reach.
  const std::string long_help(150, 'x');
  auto labelled = MetricDescriptor::New("c", "h", {"k"});
  auto registry = RegistryWith({Gauge("z", long_help, 1.5), Raw(labelled, MetricType::kCounter, 2, {"v"}),
                                Gauge("a", "h", 0)});
  // Takes ints and casts each one, since values above 0x7F in a list of char would be a narrowing
  // error where char is signed. Building a string from a length-counted list also keeps zero
  // bytes, at which a string literal passed as a pointer would stop.
  auto bytes = [](std::initializer_list<int> list) {
    std::string out;
    for (int b : list) out.push_back(static_cast<char>(b));
    return out;
  };
  const std::string gauge_zero = bytes({0x22, 0x0B, 0x12, 0x09, 0x09, 0, 0, 0, 0, 0, 0, 0, 0});
  const std::string gauge_one_and_a_half =
      bytes({0x22, 0x0B, 0x12, 0x09, 0x09, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F});
  const std::string want_delimited =
      // a: name, help, type GAUGE (1), metric { gauge { value 0 } }; 21 bytes.
      bytes({0x15, 0x0A, 0x01, 'a', 0x12, 0x01, 'h', 0x18, 0x01}) + gauge_zero +
      // c: type COUNTER (0) still written; metric { label { k v } counter { value 2 } }.
      bytes({0x1D, 0x0A, 0x01, 'c', 0x12, 0x01, 'h', 0x18, 0x00, 0x22, 0x13, 0x0A, 0x06, 0x0A,
             0x01, 'k', 0x12, 0x01, 'v', 0x1A, 0x09, 0x09, 0, 0, 0, 0, 0, 0, 0, 0x40}) +
      // z: 171 bytes, so the length prefix and the help's length take two bytes.
      bytes({0xAB, 0x01, 0x0A, 0x01, 'z', 0x12, 0x96, 0x01}) + long_help + bytes({0x18, 0x01}) +
      gauge_one_and_a_half;
  // One family per line, in the same a, c, z order as the delimited form. The zero value and the
  // COUNTER type must be written out here too, though both are the zero of their kind.
  const std::string want_compact =
      "name: \"a\" help: \"h\" type: GAUGE metric { gauge { value: 0 } }\n"
      "name: \"c\" help: \"h\" type: COUNTER metric { label { name: \"k\" value: \"v\" } "
      "counter { value: 2 } }\n"
      "name: \"z\" help: \"" + long_help + "\" type: GAUGE metric { gauge { value: 1.5 } }\n";
  struct Case {
    std::string encoding;
    std::string want;
  };
  const std::vector<Case> cases = {{"delimited", want_delimited}, {"compact-text", want_compact}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding);
    Reply reply;
    std::string body;
    ServeMetrics(*registry,
                 "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                 "encoding=" + c.encoding,
                 {}, reply, body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(body, c.want);
  }
}

TEST(ServeMetrics, ProtoTextForms) {
  auto registry = RegistryWith({Gauge("g", "help", 2)});
  struct Case {
    std::string encoding;
    std::string want;
  };
  // The same family in both textual forms: compact-text puts it on one line with single spaces,
  // text gives each field its own line and indents by two spaces per level.
  const std::vector<Case> cases = {
      {"compact-text", "name: \"g\" help: \"help\" type: GAUGE metric { gauge { value: 2 } }\n"},
      {"text",
       "name: \"g\"\nhelp: \"help\"\ntype: GAUGE\nmetric {\n  gauge {\n    value: 2\n  }\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding);
    Reply reply;
    std::string body;
    ServeMetrics(*registry,
                 "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                 "encoding=" +
                     c.encoding,
                 {}, reply, body);
    EXPECT_EQ(body, c.want);
  }
}

TEST(ServeMetrics, ConcurrentScrapesGetWholeBodies) {
  auto registry = RegistryWith(WorkedSamples());
  // The empty list stands for a client that names no coding; the verification below uses that
  // emptiness to tell that the body is plain.
  const std::vector<std::string_view> codings[] = {{}, {"gzip"}, {"zstd"}};
  // One counter per thread. Each thread writes only its own element, so no lock is needed, and the
  // vector is never resized while they run.
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < wrong.size(); ++t) {
    // t is captured by value because the loop changes it while the threads run. Everything else is
    // captured by reference and outlives them, as they are joined before the end of the test.
    threads.emplace_back([&, t] {
      // Each thread a worker: its scratch reused from scrape to scrape.
      ScrapeScratch scratch;
      for (int i = 0; i < 100; ++i) {
        // Thread 0 starts plain, thread 1 with gzip, thread 2 with zstd and thread 3 plain again,
        // and each moves on by one coding per scrape. So a scratch is handed from one coding to
        // the next on every turn, and different codings are likely to run side by side.
        const auto& coding = codings[(t + i) % 3];
        Reply reply;
        std::string body;
        ServeMetrics(*registry, "", coding, scratch, reply, body);
        std::string plain = coding.empty()        ? body
                            : coding[0] == "gzip" ? Gunzip(body)
                                                  : Unzstd(body);
        if (reply.status != 200 || plain != kWorkedText) ++wrong[t];
      }
    });
  }
  // The joins must come before the comparison: they make each thread's final count visible here
  // and end all access to the registry and the counters.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

TEST(Compress, ReusedContextsMatchFreshOnes) {
  std::string large;
  // Comes to 588890 bytes: 25 fixed characters on each of 20000 lines, plus 88890 digits.
  for (int i = 0; i < 20000; ++i) large += "node_sockstat_tcp_inuse " + std::to_string(i) + "\n";
  ASSERT_GT(large.size(), 3u * 64 * 1024);  // several zstd blocks
  // Goes up in size and back down, so anything left from the large input, such as history, tables
  // or a recorded size, would show when the small and the empty one are compressed again.
  const std::vector<std::string> inputs = {"", kWorkedText, large, kWorkedText, ""};
  Compressors reused;
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(i);
    std::string freshGzip, reusedGzip, freshZstd, reusedZstd;
    ASSERT_TRUE(GzipCompressor().Append(inputs[i], freshGzip));
    ASSERT_TRUE(reused.AppendGzip(inputs[i], reusedGzip));
    ASSERT_TRUE(ZstdCompressor().Append(inputs[i], freshZstd));
    ASSERT_TRUE(reused.AppendZstd(inputs[i], reusedZstd));
    // Equal bytes show that a reused context carries nothing over. That alone would also pass if
    // both were wrong in the same way, so the results are decoded as well.
    EXPECT_EQ(freshGzip, reusedGzip);
    EXPECT_EQ(freshZstd, reusedZstd);
    EXPECT_EQ(Gunzip(reusedGzip), inputs[i]);
    EXPECT_EQ(Unzstd(reusedZstd), inputs[i]);
  }
}

// The gzip coding compresses like zlib's default level: the body is at most
// 5 % larger than zlib's at level 6.
TEST(Compress, GzipSizeIsWithinFivePercentOfZlibsDefault) {
  for (const std::string& body : {std::string(kWorkedText), std::string(kWorkedText) + kWorkedText}) {
    z_stream z{};
    // The reference uses the same gzip wrapper as our side, so header and trailer weigh equally in
    // both sizes. That matters for bodies this short, where they are a noticeable share of the
    // total.
    ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound gives an upper limit for the output, so a single deflate call with Z_FINISH has
    // room to complete, and the assertion on Z_STREAM_END can hold without a loop.
    std::string zlib(deflateBound(&z, body.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    z.avail_in = static_cast<uInt>(body.size());
    z.next_out = reinterpret_cast<Bytef*>(zlib.data());
    z.avail_out = static_cast<uInt>(zlib.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    size_t zlib_size = zlib.size() - z.avail_out;
    deflateEnd(&z);
    std::string ours;
    ASSERT_TRUE(GzipCompressor().Append(body, ours));
    EXPECT_EQ(Gunzip(ours), body);
    // Integer arithmetic rounds the limit down: 200 bytes from zlib allow 210, and 199 allow 208.
    EXPECT_LE(ours.size(), zlib_size * 105 / 100) << "zlib: " << zlib_size;
  }
}

TEST(Compress, ZstdFrameParameters) {
  std::string large(200 * 1024, 'x');
  // Every seventh byte becomes a letter that runs through the alphabet, so the data is not one
  // single repeated byte but still compresses well.
  for (size_t i = 0; i < large.size(); i += 7) large[i] = static_cast<char>('a' + i % 26);
  std::string frame;
  ASSERT_TRUE(ZstdCompressor().Append(large, frame));
  ZSTD_frameHeader header;
  ASSERT_EQ(ZSTD_getFrameHeader(&header, frame.data(), frame.size()), 0u);
  EXPECT_EQ(header.checksumFlag, 1u);
  // The frame must declare a window of 4 MiB, although the input is only 200 KiB; a decoder sizes
  // its buffer from this field.
  EXPECT_EQ(header.windowSize, 4u << 20);
  // Walk the blocks: 200 KiB in pieces of at most 64 KiB takes at least four.
  size_t at = header.headerSize;
  bool last = false;
  int blocks = 0;
  // Three bytes must remain for a block header to be read. If the frame breaks off early the loop
  // ends with last still false, and the check after it fails.
  while (!last && at + 3 <= frame.size()) {
    // A block header is three bytes, lowest first: bit 0 marks the last block, bits 1 and 2 give
    // the type, and the rest is the size. The value 805 would be a last block of type 2 with size
    // 100. The casts to uint8_t keep a char above 0x7F from being sign-extended over the other
    // bits.
    uint32_t h = static_cast<uint8_t>(frame[at]) | static_cast<uint8_t>(frame[at + 1]) << 8 |
                 static_cast<uint8_t>(frame[at + 2]) << 16;
    last = h & 1;
    uint32_t type = (h >> 1) & 3;
    uint32_t size = h >> 3;
    if (type == 1) {  // RLE: the size is the regenerated size
      EXPECT_LE(size, 64u * 1024);
      // An RLE block stores just the one repeated byte after its three-byte header, however large
      // the size it declares.
      at += 4;
    } else {
      // For other types the size is the number of bytes stored, which is what the walk has to
      // skip. For a compressed block that says nothing about how much it expands to, so the 64 KiB
      // limit is checked through the number of blocks.
      at += 3 + size;
    }
    ++blocks;
  }
  EXPECT_TRUE(last);
  EXPECT_GE(blocks, 4);
  EXPECT_EQ(Unzstd(frame), large);
}

TEST(Registry, RegisterChecks) {
  // Unlike the two collectors above, this one announces a descriptor, which is what gives Register
  // something to check. Collect stays empty because this test never gathers.
  class Describing final : public Collector {
   public:
    explicit Describing(std::shared_ptr<const MetricDescriptor> d) : d_(std::move(d)) {}
    void Describe(std::vector<std::shared_ptr<const MetricDescriptor>>& out) const override {
      out.push_back(d_);
    }
    void Collect(SampleSink&) const override {}

   private:
    std::shared_ptr<const MetricDescriptor> d_;
  };
  Registry r;
  auto unchecked = std::make_shared<FixedCollector>(std::vector<Sample>{});
  EXPECT_FALSE(r.Register(unchecked));
  EXPECT_FALSE(r.Register(unchecked)) << "unchecked collectors are accepted twice";
  auto good = std::make_shared<Describing>(MetricDescriptor::New("m", "h"));
  EXPECT_FALSE(r.Register(good));
  // The same object again: what is refused is a second collector describing "m", and the message
  // names the metric.
  EXPECT_EQ(r.Register(good).Message(),
            "a collector describing metric \"m\" is already registered");
  // A described descriptor is checked when it is registered, with its own error quoted after the
  // prefix. The same fault in a collector that describes nothing surfaces only in Gather.
  EXPECT_EQ(r.Register(std::make_shared<Describing>(MetricDescriptor::New("0m", "h"))).Message(),
            "descriptor \"0m\" is invalid: \"0m\" is not a valid metric name");
}

}  // namespace
}  // namespace quillon::platform::prom
