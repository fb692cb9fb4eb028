/*
 * Turns the kernel's text files about the running process into six metric series. Each collect
 * reads both stat files anew and takes the boot time first, because the process's start is given
 * relative to boot. It then parses the process line and adds the descriptor figures. A failed read
 * or parse of either file ends the collect with no series, while a missing descriptor figure drops
 * just its own. The collector holds nothing but its metric descriptors, so no reading carries over
 * to the next collect.
 */
#include "internal/metrics/process.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <charconv>

#include "platform/base/file.h"

namespace quillon::metrics {
namespace {

using platform::prom::MetricDescriptor;
using platform::prom::MetricType;
using platform::prom::Sample;

bool ParseNumber(std::string_view text, double& out) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits: "12kB" stops at the "k" and fails, as do an empty text, a minus
  // sign and a value beyond 64 bits. `out` is then left as it was.
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  out = static_cast<double>(value);
  return true;
}

// The entries of the descriptor folder, less the one reading it holds.
std::optional<double> CountOpenFds(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::nullopt;
  double count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Skips "." and "..", which are not descriptors.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  // With descriptors 0, 1 and 2 open, the loop sees four entries and 3 is returned. The test keeps
  // an empty folder from giving -1.
  return count > 0 ? count - 1 : 0;
}

std::optional<double> MaxFds() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  return static_cast<double>(limit.rlim_cur);
}

}  // namespace

Result<ProcessStats> ParseProcessStat(std::string_view stat, double ticksPerSecond, double pageSize,
                                      double bootTimeSeconds) {
  const Error malformed("malformed stat line");
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::unexpected(malformed);
  // Fields from the third (state) on; utime is the 14th, so index 11 here.
  std::array<std::string_view, 22> fields{};
  size_t count = 0;
  size_t at = close + 1;
  // Runs of separators count as one, and reading stops after the 24th field of the line (rss), so
  // later fields are ignored.
  while (count < fields.size()) {
    while (at < stat.size() && (stat[at] == ' ' || stat[at] == '\n')) ++at;
    if (at >= stat.size()) break;
    size_t end = stat.find_first_of(" \n", at);
    if (end == std::string_view::npos) end = stat.size();
    fields[count++] = stat.substr(at, end - at);
    at = end;
  }
  if (count < fields.size()) return std::unexpected(malformed);
  double utime = 0, stime = 0, start = 0, vsize = 0, rss = 0;
  if (!ParseNumber(fields[11], utime) || !ParseNumber(fields[12], stime) ||
      !ParseNumber(fields[19], start) || !ParseNumber(fields[20], vsize) ||
      !ParseNumber(fields[21], rss)) {
    return std::unexpected(malformed);
  }
  ProcessStats stats;
  // Both times are in clock ticks: 250 user and 50 system ticks at 100 a second give 3 seconds.
  stats.cpuSeconds = (utime + stime) / ticksPerSecond;
  // The start is in ticks since boot, so 12345 ticks at 100 a second is 123.45 seconds after the
  // boot time.
  stats.startTimeSeconds = bootTimeSeconds + start / ticksPerSecond;
  stats.virtualBytes = vsize;
  // rss is counted in pages, unlike vsize, which is in bytes already: 500 pages of 4096 bytes are
  // 2048000.
  stats.residentBytes = rss * pageSize;
  return stats;
}

Result<double> ParseBootTime(std::string_view procStat) {
  size_t at = 0;
  while (at < procStat.size()) {
    size_t end = procStat.find('\n', at);
    if (end == std::string_view::npos) end = procStat.size();
    std::string_view line = procStat.substr(at, end - at);
    double value = 0;
    // A btime line whose value does not parse is passed over, and the search goes on.
    if (line.starts_with("btime ") && ParseNumber(line.substr(6), value)) return value;
    at = end + 1;
  }
  return std::unexpected(Error("no btime line"));
}

Result<ProcessStats> ReadProcessStats(const std::string& procRoot) {
  Result<std::string> stat = platform::base::ReadFile(procRoot + "/self/stat");
  if (!stat) return std::unexpected(stat.error());
  Result<std::string> system = platform::base::ReadFile(procRoot + "/stat");
  if (!system) return std::unexpected(system.error());
  Result<double> boot = ParseBootTime(*system);
  if (!boot) return std::unexpected(boot.error());
  Result<ProcessStats> stats =
      ParseProcessStat(*stat, static_cast<double>(::sysconf(_SC_CLK_TCK)),
                       static_cast<double>(::sysconf(_SC_PAGESIZE)), *boot);
  if (!stats) return stats;
  // Set after the parse, and an empty result here does not fail the call.
  stats->openFds = CountOpenFds(procRoot + "/self/fd");
  stats->maxFds = MaxFds();
  return stats;
}

ProcessCollector::ProcessCollector()
    : cpu_(MetricDescriptor::New("process_cpu_seconds_total",
                                 "Total user and system CPU time spent in seconds.")),
      resident_(
          MetricDescriptor::New("process_resident_memory_bytes", "Resident memory size in bytes.")),
      virtual_(
          MetricDescriptor::New("process_virtual_memory_bytes", "Virtual memory size in bytes.")),
      start_(MetricDescriptor::New("process_start_time_seconds",
                                   "Start time of the process since unix epoch in seconds.")),
      openFds_(MetricDescriptor::New("process_open_fds", "Number of open file descriptors.")),
      maxFds_(
          MetricDescriptor::New("process_max_fds", "Maximum number of open file descriptors.")) {}

void ProcessCollector::Collect(platform::prom::SampleSink& sink) const {
  Result<ProcessStats> stats = ReadProcessStats();
  if (!stats) return;
  auto put = [&sink](const std::shared_ptr<const MetricDescriptor>& desc, MetricType type,
                     double value) {
    sink.Put(Sample{desc, type, {}, value, std::nullopt});
  };
  put(cpu_, MetricType::kCounter, stats->cpuSeconds);
  put(resident_, MetricType::kGauge, stats->residentBytes);
  put(virtual_, MetricType::kGauge, stats->virtualBytes);
  put(start_, MetricType::kGauge, stats->startTimeSeconds);
  // An absent figure is left out rather than put as 0, which would read as a real count.
  if (const auto& open_fds = stats->openFds) put(openFds_, MetricType::kGauge, *open_fds);
  if (const auto& max_fds = stats->maxFds) put(maxFds_, MetricType::kGauge, *max_fds);
}

}  // namespace quillon::metrics
