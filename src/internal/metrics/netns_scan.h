// Finds the host's network namespaces through /proc and reads each one's
// socket statistics, without privilege: stat() of /proc/PID/net/sockstat
// names the namespace of PID by the file's inode, which the kernel gives
// every namespace's proc tree while the namespace lives (and reuses at once
// after). Only /proc/PID/net/sockstat{,6} and /proc/PID/cgroup are read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/metrics/netns_cgroup.h"
#include "internal/metrics/netns_fields.h"
#include "platform/errors/error.h"

namespace quillon::metrics {

// One series of a scan: the namespaces of one owner summed; the empty owner
// holds the namespaces that have none and those beyond the limit.
struct NetnsSeries {
  NamespaceOwner owner;
  NetnsValues values;
};

struct NetnsScan {
  std::vector<NetnsSeries> series;  // sorted by owner, each owner once
  size_t seen = 0;                  // namespaces read, the scanner's own not counted
  size_t leftOut = 0;               // of those, summed into the empty owner by the limit
};

// Keeps, across scans, each pid's namespace and owner, keyed by the pid and
// the inode of its /proc directory entry (which a new process under a reused
// pid does not share). A scan checks again the pids that are new or whose
// entry changed, those first seen at the scan before in the scanner's own
// namespace (a process mostly enters another just after its fork), and
// every pid once in
// `recheckEvery` scans, which finds a process that moved later. When the last pid handed out
// (loadavg's last field) has not changed since the last scan, no process was
// created, and the scan skips listing the root: it only re-checks the pids
// due and those whose read failed. The namespace identity itself is
// never kept as truth: every read opens the member's sockstat, checks the
// open file's inode against the one its pid was seen with and closes it,
// falling back to another member when the pid exited or moved. Nothing stays
// open between scans.
//
// Not thread-safe: one Scan at a time.
class NamespaceScanner {
 public:
  // `procRoot` is "/proc" or a fixture tree with the same layout (a "self"
  // entry for the scanner's own namespace). At most `maxServed` owners get
  // a series of their own; 0 means none does.
  NamespaceScanner(std::string procRoot, size_t maxServed, unsigned recheckEvery = 64);

  // Fails only when the root cannot be listed.
  Result<NetnsScan> Scan();

  // How many pids the cache holds now.
  size_t CachedPids() const { return pids_.size(); }

 private:
  struct NamespaceId {
    uint64_t dev = 0;
    uint64_t ino = 0;
    auto operator<=>(const NamespaceId&) const = default;
  };
  struct PidEntry {
    uint64_t dirIno = 0;  // 0: check again at the next scan
    NamespaceId ns;
    uint64_t seenScan = 0;
    bool young = false;  // new in the scanner's namespace: check at the next scan
    bool ownerRead = false;
    NamespaceOwner owner;
  };
  enum class ReadOutcome { kRead, kMoved, kGone };

  // Lists the root and brings every entry up to date; fails on the listing.
  // Lists nothing when no pid was handed out since the last scan.
  Error refreshPids(int rootFd);
  [[nodiscard]] bool nothingForked(int rootFd);
  // Stats the pid's sockstat; `fresh`: a new entry, whose owner is unknown.
  void checkEntry(int rootFd, int32_t pid, PidEntry& known, uint64_t dirIno, bool fresh);
  [[nodiscard]] bool statNamespace(int rootFd, int32_t pid, NamespaceId& id);
  NamespaceOwner ownerOf(int rootFd, size_t first, size_t last);
  ReadOutcome readMember(int rootFd, int32_t pid, const NamespaceId& id, NetnsValues& values);
  // Reads the file at `path` below `rootFd` into readBuffer_; the open
  // descriptor is handed to `check` first, which may refuse it.
  template <class Check>
  [[nodiscard]] bool readFile(int rootFd, const char* path, Check check);

  std::string procRoot_;
  size_t maxServed_;
  unsigned recheckEvery_;
  uint64_t scan_ = 0;
  NamespaceId self_;                // the scanner's own namespace, at this scan
  std::optional<int64_t> lastPid_;  // from loadavg at the last scan
  std::unordered_map<int32_t, PidEntry> pids_;
  // Reused from scan to scan.
  std::vector<char> direntBuffer_;
  std::string readBuffer_;
  std::vector<std::pair<NamespaceId, int32_t>> members_;
  std::vector<NetnsSeries> namespaces_;
};

}  // namespace quillon::metrics
