#include "internal/metrics/netns_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <tuple>

#include "platform/base/fd.h"

namespace quillon::metrics {
namespace {

using platform::base::UniqueFd;

// The getdents64 record (glibc 2.36 has no wrapper): d_ino at 0, d_off at
// 8, d_reclen at 16, d_type at 18, the name from 19 on, NUL-terminated.
constexpr size_t kDirentIno = 0;
constexpr size_t kDirentReclen = 16;
constexpr size_t kDirentName = 19;

bool parsePid(const char* name, int32_t& pid) {
  std::string_view text(name);
  if (text.empty() || text[0] < '1' || text[0] > '9') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  return ec == std::errc() && end == text.data() + text.size();
}

// "PID/<rest>" into `out`, which holds 64 bytes.
const char* pidPath(char* out, int32_t pid, std::string_view rest) {
  auto [end, ec] = std::to_chars(out, out + 16, pid);
  *end++ = '/';
  std::copy(rest.begin(), rest.end(), end);
  end[rest.size()] = '\0';
  return out;
}

constexpr size_t kPathSize = 64;

}  // namespace

NamespaceScanner::NamespaceScanner(std::string procRoot, size_t maxServed, unsigned recheckEvery)
    : procRoot_(std::move(procRoot)),
      maxServed_(maxServed),
      recheckEvery_(recheckEvery == 0 ? 1 : recheckEvery),
      direntBuffer_(size_t{32} * 1024) {}

bool NamespaceScanner::statNamespace(int rootFd, int32_t pid, NamespaceId& id) {
  char path[kPathSize];
  struct stat st {};
  if (::fstatat(rootFd, pidPath(path, pid, "net/sockstat"), &st, 0) != 0) return false;
  id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return true;
}

bool NamespaceScanner::nothingForked(int rootFd) {
  // The last field of loadavg is the pid last handed out in the reader's pid
  // namespace: while it stays, no process or thread has been created, so no
  // pid is new or reused and the listing would find nothing new.
  if (!readFile(rootFd, "loadavg", [](int) { return true; })) {
    lastPid_.reset();
    return false;
  }
  std::string_view text(readBuffer_);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  size_t blank = text.rfind(' ');
  int64_t last_pid = 0;
  std::string_view field = text.substr(blank == std::string_view::npos ? 0 : blank + 1);
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), last_pid);
  if (ec != std::errc() || end != field.data() + field.size() || blank == std::string_view::npos) {
    lastPid_.reset();
    return false;
  }
  bool same = lastPid_ == last_pid;
  lastPid_ = last_pid;
  return same;
}

void NamespaceScanner::checkEntry(int rootFd, int32_t pid, PidEntry& known, uint64_t dirIno,
                                  bool fresh) {
  NamespaceId id;
  // Exited, or a zombie, whose namespace is gone from its /proc: kept
  // without one, so a zombie that stays costs no stat per scrape.
  if (!statNamespace(rootFd, pid, id)) id = {};
  bool moved = fresh || id != known.ns;
  if (moved) {
    known.ownerRead = false;
    known.owner = {};
  }
  // A process that enters a namespace (unshare, setns) mostly does so just
  // after it was forked from one on the host's side (a runtime, a CNI
  // plugin): one more look at the next scan finds it.
  known.young = moved && (id == self_ || id == NamespaceId{});
  known.dirIno = dirIno;
  known.ns = id;
}

Error NamespaceScanner::refreshPids(int rootFd) {
  ++scan_;
  auto periodic = [this](int32_t pid) {
    return (static_cast<uint64_t>(pid) + scan_) % recheckEvery_ == 0;
  };
  if (nothingForked(rootFd)) {
    for (auto& [pid, known] : pids_) {
      // A member that failed a read, or whose turn it is; its entry's inode
      // is then unknown (1), so the next listing looks at it again.
      if (known.dirIno == 0 || known.young || periodic(pid))
        checkEntry(rootFd, pid, known, known.dirIno == 0 ? 1 : known.dirIno, false);
    }
    return Error();
  }
  for (;;) {
    long got = ::syscall(SYS_getdents64, rootFd, direntBuffer_.data(), direntBuffer_.size());
    if (got < 0) return SystemError("getdents64", procRoot_, errno);
    if (got == 0) break;
    for (long at = 0; at < got;) {
      const char* record = direntBuffer_.data() + at;
      uint64_t dir_ino = 0;
      unsigned short length = 0;
      std::memcpy(&dir_ino, record + kDirentIno, sizeof dir_ino);
      std::memcpy(&length, record + kDirentReclen, sizeof length);
      at += length;
      int32_t pid = 0;
      if (!parsePid(record + kDirentName, pid)) continue;
      auto [it, added] = pids_.try_emplace(pid);
      PidEntry& known = it->second;
      // A reused pid comes with a new directory entry; a process that moved
      // keeps its entry and is found by the periodic check.
      bool changed = added || known.dirIno != dir_ino;
      if (changed || known.young || periodic(pid)) checkEntry(rootFd, pid, known, dir_ino, changed);
      known.seenScan = scan_;
    }
  }
  std::erase_if(pids_, [this](const auto& item) { return item.second.seenScan != scan_; });
  return Error();
}

template <class Check>
bool NamespaceScanner::readFile(int rootFd, const char* path, Check check) {
  UniqueFd fd(::openat(rootFd, path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.Valid() || !check(fd.Get())) return false;
  readBuffer_.clear();
  for (;;) {
    size_t used = readBuffer_.size();
    if (readBuffer_.capacity() - used < 1024) readBuffer_.reserve(std::max<size_t>(4096, used * 2));
    readBuffer_.resize(readBuffer_.capacity());
    ssize_t got = ::read(fd.Get(), readBuffer_.data() + used, readBuffer_.size() - used);
    if (got < 0 && errno == EINTR) {
      readBuffer_.resize(used);
      continue;
    }
    if (got <= 0) {
      readBuffer_.resize(used);
      return got == 0;
    }
    readBuffer_.resize(used + static_cast<size_t>(got));
  }
}

NamespaceScanner::ReadOutcome NamespaceScanner::readMember(int rootFd, int32_t pid,
                                                           const NamespaceId& id,
                                                           NetnsValues& values) {
  char path[kPathSize];
  bool moved = false;
  bool read = readFile(rootFd, pidPath(path, pid, "net/sockstat"), [&](int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    moved = NamespaceId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)} != id;
    return !moved;
  });
  if (moved) return ReadOutcome::kMoved;
  if (!read) return ReadOutcome::kGone;
  NetnsValues got;
  ParseNetnsSockstat(readBuffer_, got);
  // Missing without IPv6; a member that went since the first read leaves
  // the IPv6 fields out for this scrape only.
  if (readFile(rootFd, pidPath(path, pid, "net/sockstat6"), [](int) { return true; }))
    ParseNetnsSockstat(readBuffer_, got);
  values = got;
  return ReadOutcome::kRead;
}

NamespaceOwner NamespaceScanner::ownerOf(int rootFd, size_t first, size_t last) {
  // A pod's members all name the pod; a member that names nothing (a shell
  // entered from the host) must not hide one that does.
  for (size_t i = first; i < last; ++i) {
    const PidEntry& entry = pids_.at(members_[i].second);
    if (entry.ownerRead && !entry.owner.Empty()) return entry.owner;
  }
  char path[kPathSize];
  for (size_t i = first; i < last; ++i) {
    int32_t pid = members_[i].second;
    PidEntry& entry = pids_.at(pid);
    if (entry.ownerRead) continue;
    if (!readFile(rootFd, pidPath(path, pid, "cgroup"), [](int) { return true; })) continue;
    entry.owner = ParseCgroupFile(readBuffer_);
    entry.ownerRead = true;
    if (!entry.owner.Empty()) return entry.owner;
  }
  return {};
}

Result<NetnsScan> NamespaceScanner::Scan() {
  UniqueFd root(::open(procRoot_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.Valid()) return std::unexpected(SystemError("open", procRoot_, errno));
  {
    struct stat st {};
    bool known = ::fstatat(root.Get(), "self/net/sockstat", &st, 0) == 0;
    self_ = known ? NamespaceId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}
                  : NamespaceId{};
  }
  if (Error error = refreshPids(root.Get())) return std::unexpected(error);
  const NamespaceId self = self_;

  members_.clear();
  for (const auto& [pid, entry] : pids_)
    if (entry.ns != self && entry.ns != NamespaceId{}) members_.emplace_back(entry.ns, pid);
  std::sort(members_.begin(), members_.end());

  NetnsScan scan;
  namespaces_.clear();
  for (size_t first = 0; first < members_.size();) {
    size_t last = first;
    while (last < members_.size() && members_[last].first == members_[first].first) ++last;
    const NamespaceId id = members_[first].first;
    NetnsValues values;
    bool read = false;
    for (size_t i = first; i < last && !read; ++i) {
      int32_t pid = members_[i].second;
      ReadOutcome outcome = readMember(root.Get(), pid, id, values);
      read = outcome == ReadOutcome::kRead;
      // Look at it again next time; the next member may still be inside.
      if (!read) pids_.at(pid).dirIno = 0;
    }
    if (read) {
      namespaces_.push_back({ownerOf(root.Get(), first, last), values});
      ++scan.seen;
    }
    first = last;
  }

  auto by_owner = [](const NetnsSeries& a, const NetnsSeries& b) {
    return std::tie(a.owner.podUid, a.owner.containerId) <
           std::tie(b.owner.podUid, b.owner.containerId);
  };
  std::sort(namespaces_.begin(), namespaces_.end(), by_owner);
  // The empty owner sorts first; its series is there when anything is summed.
  size_t served = 0;
  for (NetnsSeries& ns : namespaces_) {
    if (!scan.series.empty() && scan.series.back().owner == ns.owner) {
      scan.series.back().values.Add(ns.values);
      continue;
    }
    if (!ns.owner.Empty()) {
      if (served == maxServed_) {
        ++scan.leftOut;
        if (scan.series.empty() || !scan.series.front().owner.Empty())
          scan.series.insert(scan.series.begin(), NetnsSeries{});
        scan.series.front().values.Add(ns.values);
        continue;
      }
      ++served;
    }
    scan.series.push_back(std::move(ns));
  }
  return scan;
}

}  // namespace quillon::metrics
