#include "internal/metrics/sockstat_extras.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>

#include "platform/base/ascii.h"
#include "platform/base/fd.h"

namespace quillon::metrics {

namespace {

namespace prom = platform::prom;

constexpr size_t kFileBuffer = kReadBufferSize;
// Asked for per read. A sysctl file's handler zeroes a kernel buffer of the
// size asked for before it formats the value: 64 KiB cost 4.2 us a read,
// 4 KiB 1.5 us. A seq file hands out at most a page per read anyway.
constexpr size_t kReadChunk = 4096;

constexpr auto kRetryOpenAfter = std::chrono::seconds(1);

// The whole file in `buffer`, valid until its next use; nullopt when it
// cannot be opened or read, or does not fit.
// `oneRead`: the kernel hands the file out whole in the first read (a sysctl
// value, or a seq file that prints all of it in one show call, as sockstat6
// does), so a read that leaves room in the buffer is the end. Otherwise
// (net/protocols gives at most a page per read) reads go on until one
// returns nothing.
std::optional<std::string_view> ReadKept(KeptFiles& files, ReadBuffer& buffer, size_t index,
                                         const std::string& path, bool oneRead) {
  char* storage = buffer.Get().data();
  platform::base::UniqueFd& file = files.fds[index];
  if (!file.Valid()) {
    auto now = std::chrono::steady_clock::now();
    if (now < files.retryAt[index]) return std::nullopt;
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      files.retryAt[index] = now + kRetryOpenAfter;
      return std::nullopt;
    }
    file.Reset(fd);
  }
  size_t size = 0;
  while (size < kFileBuffer) {
    size_t chunk = std::min(kReadChunk, kFileBuffer - size);
    ssize_t n = ::pread(file.Get(), storage + size, chunk, static_cast<off_t>(size));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Gone (its namespace or module) or broken: open it again next time.
      file.Reset();
      return std::nullopt;
    }
    if (n == 0) break;
    size += static_cast<size_t>(n);
    if (oneRead && static_cast<size_t>(n) < chunk) break;
  }
  if (size == kFileBuffer) return std::nullopt;
  return std::string_view(storage, size);
}

// The next field of `text` split at ASCII white space, or an empty view.
std::string_view NextField(std::string_view& text) {
  size_t start = 0;
  while (start < text.size() && platform::base::IsSpace(text[start])) ++start;
  size_t end = start;
  while (end < text.size() && !platform::base::IsSpace(text[end])) ++end;
  std::string_view field = text.substr(start, end - start);
  text.remove_prefix(end);
  return field;
}

struct Row {
  std::string_view name;
  std::string_view help;
};

// A series that is a known key of the socket files, as their table names it.
constexpr Row FromKey(SockStatKey key) {
  const SockStatKeyRow& row = kSockStatKeys[static_cast<size_t>(key)];
  return {row.metric, row.help};
}

// In the order of SockStatExtras::Series.
constexpr Row kSeries[] = {
    FromKey(SockStatKey::kUdpliteInuse),
    {"node_sockstat_tcp_mem_bytes", "Memory used by TCP sockets (in bytes)"},
    {"node_sockstat_udp_mem_bytes", "Memory used by UDP sockets (in bytes)"},
    FromKey(SockStatKey::kTcp6Inuse),
    FromKey(SockStatKey::kUdp6Inuse),
    FromKey(SockStatKey::kUdplite6Inuse),
    FromKey(SockStatKey::kRaw6Inuse),
    FromKey(SockStatKey::kFrag6Inuse),
    FromKey(SockStatKey::kFrag6Memory),
    {"node_sockstat_tcp_mem_limit_min_bytes",
     "TCP memory below which the kernel does not limit TCP sockets (in bytes)"},
    {"node_sockstat_tcp_mem_limit_pressure_bytes",
     "TCP memory above which the kernel puts TCP sockets under memory pressure (in bytes)"},
    {"node_sockstat_tcp_mem_limit_max_bytes",
     "Most memory the kernel allows TCP sockets (in bytes)"},
    {"node_sockstat_udp_mem_limit_min_bytes",
     "UDP memory below which the kernel does not limit UDP sockets (in bytes)"},
    {"node_sockstat_udp_mem_limit_pressure_bytes",
     "UDP memory above which the kernel puts UDP sockets under memory pressure (in bytes)"},
    {"node_sockstat_udp_mem_limit_max_bytes",
     "Most memory the kernel allows UDP sockets (in bytes)"},
    {"node_sockstat_tcp_max_orphans", "Maximum number of orphaned TCP sockets the kernel allows"},
    {"node_sockstat_tcp_memory_pressure",
     "Whether TCP sockets are under memory pressure (1) or not (0)"},
    {"node_sockstat_udp_memory_pressure",
     "Whether UDP sockets are under memory pressure (1) or not (0)"},
};

// Keys of sockstat6 as readSockStatAllTags names them, with their series.
struct Sockstat6Key {
  SockStatKey key;
  size_t series;
};

}  // namespace

bool ParseSysctlValues(std::string_view text, std::span<double> values) {
  for (double& value : values) {
    std::string_view field = NextField(text);
    if (field.empty()) return false;
    uint64_t number = 0;
    auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), number);
    if (error != std::errc() || end != field.data() + field.size()) return false;
    value = static_cast<double>(number);
  }
  return NextField(text).empty();
}

MemoryPressure ParseMemoryPressure(std::string_view text) {
  MemoryPressure pressure;
  std::string_view heading = text.substr(0, text.find('\n'));
  text.remove_prefix(std::min(text.size(), heading.size() + 1));
  size_t column = 0;
  for (std::string_view field = NextField(heading);; field = NextField(heading), ++column) {
    if (field.empty()) return pressure;
    if (field == "press") break;
  }
  while (!text.empty()) {
    std::string_view line = text.substr(0, text.find('\n'));
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    std::string_view protocol = NextField(line);
    std::optional<double>* target = protocol == "TCP"   ? &pressure.tcp
                                    : protocol == "UDP" ? &pressure.udp
                                                        : nullptr;
    if (target == nullptr) continue;
    std::string_view field;
    for (size_t i = 1; i <= column; ++i) field = NextField(line);
    if (field == "yes") {
      *target = 1;
    } else if (field == "no") {
      *target = 0;
    } else {
      target->reset();
    }
  }
  return pressure;
}

// procRoot_ is declared, so initialised, before the paths built from it.
SockStatExtras::SockStatExtras(std::string procRoot, double pageSize)
    : procRoot_(std::move(procRoot)),
      sockstat6Path_(procRoot_ + "/net/sockstat6"),
      protocolsPath_(procRoot_ + "/net/protocols"),
      tcpMemPath_(procRoot_ + "/sys/net/ipv4/tcp_mem"),
      udpMemPath_(procRoot_ + "/sys/net/ipv4/udp_mem"),
      tcpMaxOrphansPath_(procRoot_ + "/sys/net/ipv4/tcp_max_orphans"),
      pageSize_(pageSize) {
  static_assert(std::size(kSeries) == kSeriesCount);
  static_assert(KeptFiles::kCount == kFileCount);
}

Error SockStatExtras::init() {
  series_.reserve(kSeriesCount);
  for (const Row& row : kSeries) {
    Result<baseMetrics> entry = baseMetrics::New(
        prom::MetricDescriptor::New(std::string(row.name), std::string(row.help)));
    if (!entry) return entry.error();
    series_.push_back(std::move(*entry));
  }
  return Error();
}

void SockStatExtras::put(prom::SampleSink& sink, Series series, double value) const {
  series_[series].collect(sink, {}, value);
}

void SockStatExtras::collectLimits(prom::SampleSink& sink, CollectScratch& scratch, File file,
                                   const std::string& path, Series first) const {
  std::optional<std::string_view> text =
      ReadKept(scratch.extrasFiles, scratch.buffer, file, path, true);
  double pages[3];
  if (!text || !ParseSysctlValues(*text, pages)) return;
  for (size_t i = 0; i < 3; ++i) put(sink, static_cast<Series>(first + i), pages[i] * pageSize_);
}

void SockStatExtras::Collect(prom::SampleSink& sink, const SockStatTable* sockstat) const {
  if (sockstat != nullptr) {
    if (const double* v = sockstat->Find(SockStatKey::kUdpliteInuse)) put(sink, kUdpliteInuse, *v);
    if (const double* v = sockstat->Find(SockStatKey::kTcpMem))
      put(sink, kTcpMemBytes, *v * pageSize_);
    if (const double* v = sockstat->Find(SockStatKey::kUdpMem))
      put(sink, kUdpMemBytes, *v * pageSize_);
  }

  std::optional<CollectScratch> own;
  CollectScratch* scratch = ScratchOf(sink);
  if (scratch == nullptr) scratch = &own.emplace();
  KeptFiles& files = scratch->extrasFiles;
  if (files.root != procRoot_) {
    files = KeptFiles();
    files.root = procRoot_;
  }
  ReadBuffer& buffer = scratch->buffer;
  if (std::optional<std::string_view> text =
          ReadKept(files, buffer, kFileSockstat6, sockstat6Path_, true)) {
    static constexpr Sockstat6Key kKeys[] = {
        {SockStatKey::kTcp6Inuse, kTcp6Inuse},
        {SockStatKey::kUdp6Inuse, kUdp6Inuse},
        {SockStatKey::kUdplite6Inuse, kUdplite6Inuse},
        {SockStatKey::kRaw6Inuse, kRaw6Inuse},
        {SockStatKey::kFrag6Inuse, kFrag6Inuse},
        {SockStatKey::kFrag6Memory, kFrag6MemoryBytes},
    };
    SockStatTable table;
    parseSockStatAllTags(*text, table, SockStatKeys::kKnown);
    for (const Sockstat6Key& key : kKeys) {
      // Fragment memory is bytes in the kernel's file already.
      if (const double* v = table.Find(key.key)) put(sink, static_cast<Series>(key.series), *v);
    }
  }

  collectLimits(sink, *scratch, kFileTcpMem, tcpMemPath_, kTcpMemLimitMin);
  collectLimits(sink, *scratch, kFileUdpMem, udpMemPath_, kUdpMemLimitMin);

  double orphans[1];
  std::optional<std::string_view> text =
      ReadKept(files, buffer, kFileTcpMaxOrphans, tcpMaxOrphansPath_, true);
  if (text && ParseSysctlValues(*text, orphans)) put(sink, kTcpMaxOrphans, orphans[0]);

  text = ReadKept(files, buffer, kFileProtocols, protocolsPath_, false);
  if (text) {
    MemoryPressure pressure = ParseMemoryPressure(*text);
    if (pressure.tcp) put(sink, kTcpMemoryPressure, *pressure.tcp);
    if (pressure.udp) put(sink, kUdpMemoryPressure, *pressure.udp);
  }
}

Result<std::shared_ptr<SockStatExtras>> NewSockStatExtras(std::string procRoot, long pageSize) {
  if (pageSize <= 0) {
    errno = 0;
    pageSize = ::sysconf(_SC_PAGESIZE);
    // Never multiply byte gauges by a failure's -1.
    if (pageSize <= 0) {
      return std::unexpected(Error(
          "extended socket statistics: the page size is unknown: sysconf(_SC_PAGESIZE) failed"));
    }
  }
  std::shared_ptr<SockStatExtras> extras(
      new SockStatExtras(std::move(procRoot), static_cast<double>(pageSize)));
  if (Error error = extras->init()) {
    return std::unexpected(
        Error::Wrap("extended socket statistics: " + std::string(error.Message()), error));
  }
  return extras;
}

}  // namespace quillon::metrics
