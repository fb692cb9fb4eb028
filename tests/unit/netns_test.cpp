#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/metrics/netns_cgroup.h"
#include "internal/metrics/netns_collector.h"
#include "internal/metrics/netns_fields.h"
#include "internal/metrics/netns_scan.h"

namespace quillon::metrics {
namespace fs = std::filesystem;

const std::string kUid = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const std::string kUidSystemd = "0a1b2c3d_4e5f_4a6b_8c7d_9e0f1a2b3c4d";
const std::string kOtherUid = "ffffffff-0000-4000-8000-000000000002";
const std::string kId = "4d3c2b1a0f9e8d7c6b5a4f3e2d1c0b0a4d3c2b1a0f9e8d7c6b5a4f3e2d1c0b0a";

TEST(CgroupPath, RealShapes) {
  struct Case {
    std::string name, path;
    NamespaceOwner want;
  };
  const std::vector<Case> cases = {
      {"systemd driver, burstable, containerd",
       "/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod" + kUidSystemd +
           ".slice/cri-containerd-" + kId + ".scope",
       {kUid, ""}},
      {"systemd driver, besteffort, CRI-O",
       "/kubepods.slice/kubepods-besteffort.slice/kubepods-besteffort-pod" + kUidSystemd +
           ".slice/crio-" + kId + ".scope",
       {kUid, ""}},
      {"systemd driver, guaranteed",
       "/kubepods.slice/kubepods-pod" + kUidSystemd + ".slice/crio-" + kId + ".scope",
       {kUid, ""}},
      {"systemd driver, pod cgroup itself (the pause process)",
       "/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod" + kUidSystemd + ".slice",
       {kUid, ""}},
      {"cgroupfs driver", "/kubepods/burstable/pod" + kUid + "/" + kId, {kUid, ""}},
      {"cgroupfs driver, guaranteed", "/kubepods/pod" + kUid + "/" + kId, {kUid, ""}},
      {"upper-case UID is lowered",
       "/kubepods/besteffort/pod0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D/x",
       {kUid, ""}},
      {"private cgroup namespace, systemd",
       "/../../kubepods-besteffort-pod" + kUidSystemd + ".slice/cri-containerd-" + kId + ".scope",
       {kUid, ""}},
      {"private cgroup namespace, cgroupfs", "/../../pod" + kUid + "/" + kId, {kUid, ""}},
      {"decoy pod below a pod: the first counts",
       "/kubepods/burstable/pod" + kUid + "/" + kId + "/kubepods/pod" + kOtherUid,
       {kUid, ""}},
      {"decoy systemd pod below a pod",
       "/kubepods.slice/kubepods-pod" + kUidSystemd + ".slice/cri-containerd-" + kId +
           ".scope/kubepods.slice/kubepods-pod" + kOtherUid + ".slice",
       {kUid, ""}},
      {"decoy pod below a Docker container",
       "/system.slice/docker-" + kId + ".scope/kubepods/pod" + kOtherUid,
       {"", kId}},
      {"pod-named cgroup outside kubepods", "/user.slice/pod" + kUid, {}},
      {"Docker, systemd driver", "/system.slice/docker-" + kId + ".scope", {"", kId}},
      {"Docker, cgroupfs driver", "/docker/" + kId, {"", kId}},
      {"Podman", "/machine.slice/libpod-" + kId + ".scope", {"", kId}},
      {"Podman, cgroupfs", "/libpod_parent/libpod-" + kId, {"", kId}},
      {"CRI-O outside Kubernetes", "/system.slice/crio-" + kId + ".scope", {"", kId}},
      {"containerd outside Kubernetes",
       "/system.slice/cri-containerd-" + kId + ".scope",
       {"", kId}},
      {"CRI-O's monitor is no container", "/system.slice/crio-conmon-" + kId + ".scope", {}},
      {"a service", "/system.slice/ssh.service", {}},
      {"root", "/", {}},
      {"empty", "", {}},
      {"UID too short", "/kubepods/burstable/pod0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4", {}},
      {"UID with the wrong joiner", "/kubepods.slice/kubepods-pod" + kUid + ".slice", {}},
      {"container id not hex", "/system.slice/docker-xyz0123456789.scope", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NamespaceOwner got = ParseCgroupPath(c.path);
    EXPECT_EQ(got.podUid, c.want.podUid);
    EXPECT_EQ(got.containerId, c.want.containerId);
  }
}

TEST(CgroupFile, UnifiedLineFirstThenV1) {
  struct Case {
    std::string name, text;
    NamespaceOwner want;
  };
  const std::string pod = "/kubepods/burstable/pod" + kUid + "/" + kId;
  const std::vector<Case> cases = {
      {"unified only", "0::" + pod + "\n", {kUid, ""}},
      {"hybrid: v1 lines name it, unified is root",
       "12:memory:" + pod + "\n9:name=systemd:" + pod + "\n0::/\n",
       {kUid, ""}},
      {"unified wins over v1", "4:memory:/docker/" + kId + "\n0::" + pod + "\n", {kUid, ""}},
      {"no trailing line feed", "0::/system.slice/docker-" + kId + ".scope", {"", kId}},
      {"nothing", "0::/user.slice/user-1000.slice/session-2.scope\n", {}},
      {"malformed lines skipped", "garbage\n1:\n0::" + pod + "\n", {kUid, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseCgroupFile(c.text), c.want);
  }
}

TEST(NetnsSockstat, PerNamespaceFieldsOnly) {
  NetnsValues values;
  ParseNetnsSockstat(
      "sockets: used 7\nTCP: inuse 3 orphan 9 tw 2 alloc 9 mem 9\nUDP: inuse 1 mem 9\n"
      "RAW: inuse 4\nFRAG: inuse 5 memory 6\n",
      values);
  ParseNetnsSockstat(
      "TCP6: inuse 11\nUDP6: inuse 12\nUDPLITE6: inuse 13\nRAW6: inuse 14\n"
      "FRAG6: inuse 15 memory 16\nBOGUS: inuse 99\nTCP6: inuse x\n",
      values);
  std::map<std::string, double> got;
  for (size_t i = 0; i < kNetnsFieldCount; ++i)
    if (values.Has(i))
      got[std::string(NetnsFieldName(static_cast<NetnsField>(i)))] = values.value[i];
  // UDPLITE is not printed by this kernel's sockstat, so it stays absent;
  // the malformed TCP6 value leaves the earlier one.
  std::map<std::string, double> want = {
      {"sockets_used", 7},       {"tcp_inuse", 3},   {"tcp_tw", 2},
      {"udp_inuse", 1},          {"raw_inuse", 4},   {"frag_inuse", 5},
      {"frag_memory_bytes", 6},  {"tcp6_inuse", 11}, {"udp6_inuse", 12},
      {"udplite6_inuse", 13},    {"raw6_inuse", 14}, {"frag6_inuse", 15},
      {"frag6_memory_bytes", 16}};
  EXPECT_EQ(got, want);
}

// A /proc tree where each pid has net/sockstat, net/sockstat6 and cgroup. A
// namespace is one sockstat file: its members are hard links to it, so they
// share its inode as the members of a real namespace do.
class FakeProc {
 public:
  FakeProc() {
    char pattern[] = "/tmp/quillon-netns-XXXXXX";
    root_ = mkdtemp(pattern);
  }
  ~FakeProc() { fs::remove_all(root_); }
  const std::string& Root() const { return root_; }

  // Pid `pid` as the first member of a new namespace whose sockstat says
  // `tcpInuse` TCP sockets in use.
  void NewNamespace(int pid, int tcpInuse, const std::string& cgroup) {
    makePid(pid, cgroup);
    write(pid, "net/sockstat",
          "sockets: used 1\nTCP: inuse " + std::to_string(tcpInuse) +
              " orphan 0 tw 0 alloc 0 mem 0\nUDP: inuse 0 mem 0\n");
    write(pid, "net/sockstat6", "TCP6: inuse 1\n");
  }
  // Pid `pid` joining the namespace of `member`.
  void Join(int pid, int member, const std::string& cgroup) {
    makePid(pid, cgroup);
    link(pid, member, "net/sockstat");
    link(pid, member, "net/sockstat6");
  }
  // A process that moves to the namespace of `member`, keeping its pid.
  void Move(int pid, int member) {
    fs::remove(path(pid, "net/sockstat"));
    fs::remove(path(pid, "net/sockstat6"));
    link(pid, member, "net/sockstat");
    link(pid, member, "net/sockstat6");
  }
  // The pid's directory goes, as when the process exits.
  void Exit(int pid) { fs::remove_all(path(pid, "")); }
  // The pid is taken by a new process: a new directory entry, made while
  // the old one still exists so that it cannot get the old one's inode.
  template <class Make>
  void Reuse(int pid, Make make) {
    fs::rename(path(pid, ""), root_ + "/old");
    make();
    fs::remove_all(root_ + "/old");
  }
  void LastPid(int pid) {
    std::ofstream(root_ + "/loadavg") << "0.10 0.20 0.30 1/200 " << pid << "\n";
  }
  // A cgroup file that blocks its reader: a scan that stalls there. Stall
  // returns once a reader has it open and keeps the reader waiting for data
  // until Release writes the text.
  void StallingCgroup(int pid) {
    fs::remove(path(pid, "cgroup"));
    ASSERT_EQ(::mkfifo(path(pid, "cgroup").c_str(), 0600), 0);
  }
  void Stall(int pid) {
    // Opening for writing without blocking fails until a reader is there.
    while ((writer_ = ::open(path(pid, "cgroup").c_str(), O_WRONLY | O_NONBLOCK)) < 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void Release(const std::string& cgroup) {
    ASSERT_EQ(::write(writer_, cgroup.data(), cgroup.size()), static_cast<ssize_t>(cgroup.size()));
    ::close(writer_);
  }
  void Self(int pid) { fs::create_directory_symlink(std::to_string(pid), root_ + "/self"); }
  // A zombie: its directory is there, its net/ is not.
  void Zombie(int pid) { makePid(pid, "0::/\n"); }

 private:
  std::string path(int pid, const std::string& rest) const {
    return root_ + "/" + std::to_string(pid) + "/" + rest;
  }
  void makePid(int pid, const std::string& cgroup) {
    fs::create_directories(path(pid, "net"));
    write(pid, "cgroup", cgroup);
  }
  void write(int pid, const std::string& rest, const std::string& text) {
    std::ofstream(path(pid, rest), std::ios::binary) << text;
  }
  void link(int pid, int member, const std::string& rest) {
    fs::create_hard_link(path(member, rest), path(pid, rest));
  }
  std::string root_;
  int writer_ = -1;
};

std::string podCgroup(const std::string& uid) {
  return "0::/kubepods/besteffort/pod" + uid + "/" + kId + "\n";
}
const std::string kDockerCgroup = "0::/system.slice/docker-" + kId + ".scope\n";
const std::string kPlainCgroup = "0::/user.slice/session-1.scope\n";

// (uid, container_id) -> TCP in use, plus the counts.
struct Outcome {
  std::map<std::pair<std::string, std::string>, double> tcp;
  size_t seen = 0;
  size_t leftOut = 0;
  bool operator==(const Outcome&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  out << "seen " << o.seen << " left out " << o.leftOut << ":";
  for (const auto& [owner, value] : o.tcp)
    out << " {" << owner.first << "," << owner.second << "}=" << value;
  return out;
}

Outcome scan(NamespaceScanner& scanner) {
  Result<NetnsScan> got = scanner.Scan();
  EXPECT_TRUE(got.has_value());
  Outcome out{{}, got->seen, got->leftOut};
  for (const NetnsSeries& s : got->series) {
    auto key = std::pair(s.owner.podUid, s.owner.containerId);
    EXPECT_FALSE(out.tcp.contains(key)) << "owner twice";
    out.tcp[key] = s.values.value[static_cast<size_t>(NetnsField::kTcpInuse)];
  }
  return out;
}

class Scanner : public ::testing::Test {
 protected:
  void SetUp() override {
    // The scanner's own namespace, with a host-network pod in it.
    proc.NewNamespace(1, 100, kPlainCgroup);
    proc.Join(2, 1, podCgroup(kOtherUid));
    proc.Self(1);
    // A pod of two processes; the first names no owner (entered from the host).
    proc.NewNamespace(10, 3, kPlainCgroup);
    proc.Join(11, 10, podCgroup(kUid));
    proc.NewNamespace(20, 5, kDockerCgroup);
    // Two namespaces with no owner.
    proc.NewNamespace(30, 7, kPlainCgroup);
    proc.NewNamespace(40, 11, kPlainCgroup);
    proc.Zombie(50);
  }
  FakeProc proc;
};

TEST_F(Scanner, OneSeriesPerOwnerAndTheRestSummed) {
  NamespaceScanner scanner(proc.Root(), 1000, 1000);
  Outcome want{{{{kUid, ""}, 3}, {{"", kId}, 5}, {{"", ""}, 18}}, 4, 0};
  EXPECT_EQ(scan(scanner), want);
  EXPECT_EQ(scan(scanner), want) << "from the cache";
  EXPECT_EQ(scanner.CachedPids(), 8u);
}

TEST_F(Scanner, OwnersBeyondTheLimitAreSummedAndCounted) {
  NamespaceScanner one(proc.Root(), 1, 1000);
  // Owners sort by pod UID first: the container's empty UID comes first.
  EXPECT_EQ(scan(one), (Outcome{{{{"", kId}, 5}, {{"", ""}, 21}}, 4, 1}));
  NamespaceScanner none(proc.Root(), 0, 1000);
  EXPECT_EQ(scan(none), (Outcome{{{{"", ""}, 26}}, 4, 2}));
}

TEST_F(Scanner, NamespacesThatGoAndCome) {
  NamespaceScanner scanner(proc.Root(), 1000, 1000);
  static_cast<void>(scan(scanner));
  proc.Exit(20);
  proc.Exit(30);
  proc.NewNamespace(60, 13, podCgroup(kOtherUid));
  EXPECT_EQ(scan(scanner),
            (Outcome{{{{kUid, ""}, 3}, {{kOtherUid, ""}, 13}, {{"", ""}, 11}}, 3, 0}));
}

TEST_F(Scanner, AMemberThatExitsLeavesTheOthersToRead) {
  NamespaceScanner scanner(proc.Root(), 1000, 1000);
  static_cast<void>(scan(scanner));
  // Pid 10 is the first member read; pid 11 also names the owner.
  proc.Exit(10);
  EXPECT_EQ(scan(scanner), (Outcome{{{{kUid, ""}, 3}, {{"", kId}, 5}, {{"", ""}, 18}}, 4, 0}));
}

TEST_F(Scanner, AZombieReusedByALiveProcessCounts) {
  NamespaceScanner scanner(proc.Root(), 1000, 1000);
  static_cast<void>(scan(scanner));
  proc.Reuse(50, [&] { proc.NewNamespace(50, 17, podCgroup(kOtherUid)); });
  EXPECT_EQ(
      scan(scanner),
      (Outcome{{{{kUid, ""}, 3}, {{kOtherUid, ""}, 17}, {{"", kId}, 5}, {{"", ""}, 18}}, 5, 0}));
}

TEST_F(Scanner, AReusedPidIsLookedAtAgain) {
  NamespaceScanner scanner(proc.Root(), 1000, 1000);
  static_cast<void>(scan(scanner));
  // Pid 20 (the container) exits and a new process takes the pid in
  // namespace 40 and in a pod: the container's series goes, the pod's comes.
  proc.Reuse(20, [&] { proc.Join(20, 40, podCgroup(kOtherUid)); });
  EXPECT_EQ(scan(scanner),
            (Outcome{{{{kUid, ""}, 3}, {{kOtherUid, ""}, 11}, {{"", ""}, 7}}, 3, 0}));
}

TEST_F(Scanner, AReusedNamespaceInodeNamesTheNewOwner) {
  NamespaceScanner scanner(proc.Root(), 1000, 1000);
  static_cast<void>(scan(scanner));
  // The container's namespace goes and a new one takes its inode, now held
  // by another pid in a pod: the inode is the same, the owner is not.
  proc.Join(70, 20, podCgroup(kOtherUid));
  proc.Exit(20);
  EXPECT_EQ(scan(scanner),
            (Outcome{{{{kUid, ""}, 3}, {{kOtherUid, ""}, 5}, {{"", ""}, 18}}, 4, 0}));
}

TEST_F(Scanner, AProcessThatMovesIsFoundByTheRead) {
  NamespaceScanner scanner(proc.Root(), 1000, 1000);
  static_cast<void>(scan(scanner));
  // Pid 30 moves into namespace 40, so namespace 30 has no member left; the
  // cache still says 30, and the read must not count 40's file for it.
  proc.Move(30, 40);
  Outcome want{{{{kUid, ""}, 3}, {{"", kId}, 5}, {{"", ""}, 11}}, 3, 0};
  EXPECT_EQ(scan(scanner), want);
  EXPECT_EQ(scan(scanner), want) << "after the pid was checked again";
}

TEST_F(Scanner, AMoveOfAPidNoReadUsesIsFoundByTheChecks) {
  // A pid that moves to namespace 30 is seen by no read (30 is read through
  // pid 30): only a check of the pid itself finds it.
  Outcome after{{{{kUid, ""}, 3}, {{kOtherUid, ""}, 7}, {{"", kId}, 5}, {{"", ""}, 11}}, 4, 0};
  {
    SCOPED_TRACE("a pid first seen in the scanner's namespace: at the next scan");
    proc.Join(42, 1, podCgroup(kOtherUid));
    NamespaceScanner scanner(proc.Root(), 1000, 1000);
    EXPECT_EQ(scan(scanner), (Outcome{{{{kUid, ""}, 3}, {{"", kId}, 5}, {{"", ""}, 18}}, 4, 0}));
    proc.Move(42, 30);
    EXPECT_EQ(scan(scanner), after);
    proc.Exit(42);
  }
  {
    SCOPED_TRACE("any other: once in recheckEvery scans");
    proc.Join(41, 40, podCgroup(kOtherUid));
    NamespaceScanner scanner(proc.Root(), 1000, 2);
    Outcome before{{{{kUid, ""}, 3}, {{kOtherUid, ""}, 11}, {{"", kId}, 5}, {{"", ""}, 7}}, 4, 0};
    EXPECT_EQ(scan(scanner), before);
    proc.Move(41, 30);
    static_cast<void>(scan(scanner));
    EXPECT_EQ(scan(scanner), after);
  }
}

TEST_F(Scanner, NoListingWhileNoPidWasHandedOut) {
  proc.LastPid(50);
  NamespaceScanner scanner(proc.Root(), 1000, 1000);
  Outcome before{{{{kUid, ""}, 3}, {{"", kId}, 5}, {{"", ""}, 18}}, 4, 0};
  EXPECT_EQ(scan(scanner), before);
  // A process that exits needs no listing: its namespace's read fails over
  // to the other member, or the namespace goes.
  proc.Exit(10);
  proc.Exit(30);
  Outcome after{{{{kUid, ""}, 3}, {{"", kId}, 5}, {{"", ""}, 11}}, 3, 0};
  EXPECT_EQ(scan(scanner), after);
  // Only a new pid shows a new namespace, and a new pid moves loadavg's.
  proc.NewNamespace(60, 13, podCgroup(kOtherUid));
  EXPECT_EQ(scan(scanner), after) << "the fixture's loadavg lags";
  proc.LastPid(60);
  EXPECT_EQ(
      scan(scanner),
      (Outcome{{{{kUid, ""}, 3}, {{kOtherUid, ""}, 13}, {{"", kId}, 5}, {{"", ""}, 11}}, 4, 0}));
}

TEST_F(Scanner, AScrapeBehindASlowScanServesTheLastOne) {
  auto collector = NewNetnsCollector(proc.Root(), 1000, std::chrono::milliseconds(50));
  ASSERT_TRUE(collector.has_value());
  auto tcpSum = [&] {
    platform::prom::SampleSink sink;
    (*collector)->Collect(sink);
    double tcp = 0;
    for (const auto& sample : sink.Samples())
      if (sample.desc->FqName() == "node_sockstat_netns_tcp_inuse") tcp += sample.value;
    return tcp;
  };
  EXPECT_EQ(tcpSum(), 26);
  proc.NewNamespace(60, 100, "");
  proc.StallingCgroup(60);
  double slow = 0;
  std::thread scanning([&] { slow = tcpSum(); });
  proc.Stall(60);
  auto behind = std::async(std::launch::async, tcpSum);
  bool served = behind.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  EXPECT_TRUE(served) << "waited behind the stalled scan";
  if (served) {
    EXPECT_EQ(behind.get(), 26) << "the last complete scan";
  }
  proc.Release(kPlainCgroup);
  scanning.join();
  EXPECT_EQ(slow, 126);
}

TEST(Procfs, OnlyAProcfsIsTaken) {
  EXPECT_FALSE(CheckProcfs("/proc"));
  EXPECT_TRUE(CheckProcfs("/tmp"));
  EXPECT_TRUE(CheckProcfs("/nonexistent-quillon"));
}

TEST_F(Scanner, ConcurrentCollectsAgree) {
  auto collector = NewNetnsCollector(proc.Root(), 1000);
  ASSERT_TRUE(collector.has_value());
  constexpr int kThreads = 8;
  std::vector<platform::prom::SampleSink> sinks(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      for (int round = 0; round < 20; ++round) {
        sinks[i].Clear();
        (*collector)->Collect(sinks[i]);
      }
    });
  for (std::thread& t : threads) t.join();
  for (const auto& sink : sinks) {
    // 3 series of each of the 5 fields the fixture prints, and the 2 counts.
    ASSERT_EQ(sink.Samples().size(), 3u * 5 + 2);
    double tcp = 0;
    for (const auto& sample : sink.Samples())
      if (sample.desc->FqName() == "node_sockstat_netns_tcp_inuse") tcp += sample.value;
    EXPECT_EQ(tcp, 26);
  }
}

}  // namespace quillon::metrics
