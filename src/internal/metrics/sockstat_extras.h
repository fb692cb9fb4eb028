// The series beyond the eleven: IPv6 and UDP-Lite sockets, socket memory in
// bytes, the kernel's socket memory limits and whether TCP is under memory
// pressure now.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/metrics/metrics.h"
#include "internal/metrics/scratch.h"
#include "internal/metrics/sockstat.h"
#include "platform/prom/model.h"

namespace quillon::metrics {

// Fills `values` from a sysctl file's text that holds exactly values.size()
// unsigned decimal integers separated by blanks ("287862\t383818\t575724\n").
// False, with `values` unspecified, for any other text.
[[nodiscard]] bool ParseSysctlValues(std::string_view text, std::span<double> values);

// Whether TCP and UDP are under memory pressure, from the "press" column of
// /proc/net/protocols (found by its heading): 1 for "yes", 0 for "no". Absent
// for "NI" (the protocol keeps no such state), for a protocol the file does
// not list, and for every protocol when the heading has no "press" column.
struct MemoryPressure {
  std::optional<double> tcp;
  std::optional<double> udp;
};
MemoryPressure ParseMemoryPressure(std::string_view text);

// Reads the extra files afresh on every Collect: net/sockstat6, net/protocols
// and sys/net/ipv4/{tcp_mem,udp_mem,tcp_max_orphans} under a procfs root.
// The sink's CollectScratch keeps the files open between collects (they are
// read from offset 0, which for a proc file means newly written content);
// without one, a collect opens and closes them itself. A file that is
// missing, unreadable or malformed leaves its own series out and nothing
// else; nothing is logged. A file that could not be opened is tried again a
// second later, so a file that appears (IPv6 loaded) shows from then on.
// Collect may run on several threads at once, each with its own scratch: the
// collector itself is only read.
class SockStatExtras {
 public:
  // The five files, as indexes of KeptFiles' descriptors.
  enum File : size_t {
    kFileSockstat6,
    kFileTcpMem,
    kFileUdpMem,
    kFileTcpMaxOrphans,
    kFileProtocols,
    kFileCount,
  };

  // Puts the series of the extra files, and those computed from `sockstat`
  // (the main file read with readSockStatAllTags; nullptr when it could not
  // be read), into the sink.
  void Collect(platform::prom::SampleSink& sink, const SockStatTable* sockstat) const;

 private:
  friend Result<std::shared_ptr<SockStatExtras>> NewSockStatExtras(std::string procRoot,
                                                                   long pageSize);
  SockStatExtras(std::string procRoot, double pageSize);
  // Fills the series table; fails with the first descriptor that is broken.
  Error init();

  // Tables in the order of kSeries in the source.
  enum Series : size_t {
    kUdpliteInuse,
    kTcpMemBytes,
    kUdpMemBytes,
    kTcp6Inuse,
    kUdp6Inuse,
    kUdplite6Inuse,
    kRaw6Inuse,
    kFrag6Inuse,
    kFrag6MemoryBytes,
    kTcpMemLimitMin,
    kTcpMemLimitPressure,
    kTcpMemLimitMax,
    kUdpMemLimitMin,
    kUdpMemLimitPressure,
    kUdpMemLimitMax,
    kTcpMaxOrphans,
    kTcpMemoryPressure,
    kUdpMemoryPressure,
    kSeriesCount,
  };
  void put(platform::prom::SampleSink& sink, Series series, double value) const;
  // The three thresholds of tcp_mem or udp_mem, from `first` on.
  void collectLimits(platform::prom::SampleSink& sink, CollectScratch& scratch, File file,
                     const std::string& path, Series first) const;

  std::string procRoot_;
  std::string sockstat6Path_;
  std::string protocolsPath_;
  std::string tcpMemPath_;
  std::string udpMemPath_;
  std::string tcpMaxOrphansPath_;
  double pageSize_;  // > 0
  std::vector<baseMetrics> series_;
};

inline constexpr std::string_view kProcRoot = "/proc";

// The extras over the procfs at `procRoot` ("/proc", or a fixture tree in
// tests), with memory pages of `pageSize` bytes; 0, the default, means the
// running system's page size, which is 64 KiB on some arm64 hosts. Fails
// when that page size cannot be had, or when a series of the table has a
// broken descriptor, so either fault ends the start and never reaches a
// scrape.
[[nodiscard]] Result<std::shared_ptr<SockStatExtras>> NewSockStatExtras(
    std::string procRoot = std::string(kProcRoot), long pageSize = 0);

}  // namespace quillon::metrics
