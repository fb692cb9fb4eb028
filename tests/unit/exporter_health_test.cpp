// The exporter's own series: the process figures parsed from procfs texts,
// and the build and web-configuration collectors' samples.
#include "internal/metrics/exporter_health.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "internal/metrics/process.h"
#include "tls_testing.h"

namespace quillon::metrics {
namespace {

// The command name holds a space and a ")" on purpose: fields count from
// the last one.
constexpr const char* kStat =
    "4242 (quil lon) x) S 1 4242 4242 0 -1 4194560 900 0 0 0 250 150 0 0 20 0 17 0 "
    "123400 104857600 2048 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";

TEST(ProcessStat, ParsesTheFields) {
  // The numbers after the text are ticks per second, bytes per page and the boot time. The start
  // is 123400 / 100 = 1234 seconds after boot. Resident memory comes in pages, 2048 * 4096 =
  // 8388608 bytes, while virtual memory is already in bytes.
  Result<ProcessStats> stats = ParseProcessStat(kStat, 100, 4096, 1700000000);
  ASSERT_TRUE(stats) << stats.error().Message();
  EXPECT_DOUBLE_EQ(stats->cpuSeconds, 4.0);  // (250 + 150) ticks
  EXPECT_DOUBLE_EQ(stats->startTimeSeconds, 1700000000 + 1234.0);
  EXPECT_DOUBLE_EQ(stats->virtualBytes, 104857600);
  EXPECT_DOUBLE_EQ(stats->residentBytes, 2048.0 * 4096);
}

TEST(ProcessStat, RefusesBrokenTexts) {
  // The last text reaches past the resident pages, so what refuses it is the x where the first
  // tick count belongs, not its length.
  const char* cases[] = {
      "",
      "4242 quillon S 1",        // no ")"
      "4242 (quillon) S 1 2 3",  // too few fields
      "4242 (quillon) S 1 4242 4242 0 -1 4194560 900 0 0 0 x 150 0 0 20 0 17 0 1 2 3\n",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseProcessStat(text, 100, 4096, 0));
  }
  EXPECT_EQ(*ParseBootTime("cpu  1 2 3\nbtime 1700000000\nprocesses 9\n"), 1700000000);
  EXPECT_FALSE(ParseBootTime("cpu  1 2 3\n"));
}

// Collects once and flattens the samples into a map, keyed by name and labels without quotes, such
// as name{file=/a,kind=b}. Samples with equal keys overwrite each other, so the map's size counts
// distinct series and would not show a duplicate.
std::map<std::string, double> Values(const platform::prom::Metric& metric) {
  platform::prom::SampleSink sink;
  metric.Collect(sink);
  std::map<std::string, double> out;
  for (const platform::prom::Sample& sample : sink.Samples()) {
    std::string key = sample.desc->FqName();
    for (size_t i = 0; i < sample.labelValues.size(); ++i) {
      key += (i == 0 ? "{" : ",") + sample.desc->VariableLabels()[i] + "=" + sample.labelValues[i];
    }
    if (!sample.labelValues.empty()) key += "}";
    out[key] = sample.value;
  }
  return out;
}

TEST(ProcessCollector, ServesTheClientLibrariesSeries) {
  std::map<std::string, double> values = Values(ProcessCollector());
  std::vector<std::string> names;
  for (const auto& [name, value] : values) names.push_back(name);
  // The map iterates in key order, so this list is alphabetical whatever order the collector puts
  // its samples in.
  EXPECT_EQ(names, (std::vector<std::string>{"process_cpu_seconds_total", "process_max_fds",
                                             "process_open_fds", "process_resident_memory_bytes",
                                             "process_start_time_seconds",
                                             "process_virtual_memory_bytes"}));
  // This process's own figures, not constants.
  EXPECT_GT(values["process_resident_memory_bytes"], 0);
  EXPECT_GE(values["process_virtual_memory_bytes"], values["process_resident_memory_bytes"]);
  EXPECT_GE(values["process_open_fds"], 3);  // the standard three at least
  int fd = ::dup(0);
  // A second collect has to see the descriptor opened in between, so the count must be read anew
  // rather than kept. The test needs descriptor 0 to be open, or dup adds nothing.
  EXPECT_EQ(Values(ProcessCollector())["process_open_fds"], values["process_open_fds"] + 1);
  ::close(fd);
  auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch());
  // The start time is the boot time plus ticks; one second of slack allows for rounding. The lower
  // bound assumes that the test process is less than an hour old.
  EXPECT_LE(values["process_start_time_seconds"], now.count() + 1);
  EXPECT_GT(values["process_start_time_seconds"], now.count() - 3600);
}

TEST(BuildInfoCollector, OneSampleOfOne) {
  auto values = Values(BuildInfoCollector({"1.2.3", "abc123", "gcc 12.2.0"}));
  EXPECT_EQ(values,
            (std::map<std::string, double>{
                {"quillon_build_info{version=1.2.3,revision=abc123,compiler=gcc 12.2.0}", 1}}));
}

TEST(WebConfigCollector, ReloadStateAndEachFilesEarliestNotAfter) {
  char pattern[] = "/tmp/quillon-health-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  std::string dir = pattern;
  using testing_tls::Issue;
  testing_tls::Identity ca = Issue("ca", nullptr, "", -3600, 90 * 24 * 3600);
  testing_tls::Identity leaf = Issue("leaf", &ca, "", -3600, 30 * 24 * 3600);
  // The chain file: the leaf expires first, so it sets the file's series.
  std::ofstream(dir + "/server.crt") << leaf.certPem << ca.certPem;
  std::ofstream(dir + "/server.key") << leaf.keyPem;
  std::ofstream(dir + "/ca.crt") << ca.certPem;
  // The names are relative, yet the series below carry full paths under dir in their file label.
  std::ofstream(dir + "/web.yml")
      << "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
         "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.crt\n";
  auto reloader = platform::secure::Reloader::Load(dir + "/web.yml");
  ASSERT_TRUE(reloader) << reloader.error().Message();
  // The collector is built once, before the failed reload, and still reports that failure later,
  // so it must read the reloader's state at collect time. Keep the reloader alive as long as the
  // collector.
  WebConfigCollector collector(**reloader);
  auto values = Values(collector);
  auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch());
  // Two reload series plus one for each certificate file, server.crt and ca.crt; server.crt holds
  // two certificates but gives one series.
  EXPECT_EQ(values.size(), 4u);
  EXPECT_EQ(values["quillon_web_config_last_reload_successful"], 1);
  EXPECT_NEAR(values["quillon_web_config_last_reload_timestamp_seconds"], now.count(), 5);
  EXPECT_NEAR(values["quillon_web_config_certificate_not_after_timestamp_seconds{file=" + dir +
                     "/server.crt}"],
              now.count() + 30 * 24 * 3600, 5);
  EXPECT_NEAR(
      values["quillon_web_config_certificate_not_after_timestamp_seconds{file=" + dir + "/ca.crt}"],
      now.count() + 90 * 24 * 3600, 5);
  // A failed reload shows, and the served certificates stay.
  std::ofstream(dir + "/server.key", std::ios::trunc) << ca.keyPem;
  EXPECT_FALSE((*reloader)->Poll());
  values = Values(collector);
  EXPECT_EQ(values["quillon_web_config_last_reload_successful"], 0);
  EXPECT_EQ(values.size(), 4u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quillon::metrics
