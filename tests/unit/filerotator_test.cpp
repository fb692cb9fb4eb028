#include "pkg/logger/filerotator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quillon::logger {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

constexpr nanoseconds kSecond = seconds(1);
constexpr nanoseconds kHour = hours(1);

// A wall clock that moves only when told to, and counts its readings.
struct FakeClock {
  system_clock::time_point now = system_clock::now();
  int readings = 0;
  // Added after every reading.
  nanoseconds step{0};

  Clock AsClock() {
    return [this] {
      ++readings;
      Instant reading{now, std::nullopt};
      now += std::chrono::duration_cast<system_clock::duration>(step);
      return reading;
    };
  }
};

class FileRotatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "rotator-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // Readable for the unprivileged user some tests switch to.
    fs::permissions(dir_, fs::perms(0755));
    base_ = (dir_ / "x.log").string();
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::shared_ptr<FileRotator> Make(int64_t max_size, nanoseconds max_age) {
    return NewFileRotator(base_, max_size, max_age, clock_.AsClock());
  }

  std::string Path(int i) const { return base_ + "." + std::to_string(i); }

  static std::optional<std::string> Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void Put(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  static void SetModificationTime(const std::string& path, system_clock::time_point when) {
    auto since = std::chrono::duration_cast<nanoseconds>(when.time_since_epoch());
    auto whole = std::chrono::floor<seconds>(since);
    timespec time{whole.count(), (since - whole).count()};
    timespec times[2] = {time, time};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  static void ExpectWritten(FileRotator& rotator, const std::string& line) {
    auto n = rotator.Write(line);
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    EXPECT_EQ(*n, line.size());
  }
  static std::string WriteError(FileRotator& rotator, const std::string& line) {
    auto n = rotator.Write(line);
    EXPECT_FALSE(n.has_value()) << "write of " << line << " succeeded";
    return n ? "" : std::string(n.error().Message());
  }

  fs::path dir_;
  std::string base_;
  FakeClock clock_;
};

// Runs with a process umask of 0, so created modes show unmasked.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(umask(mask)) {}
  ~ScopedUmask() { umask(previous_); }

 private:
  mode_t previous_;
};

mode_t ModeOf(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(DirNameTest, Cleans) {
  struct Case {
    std::string path, want;
  };
  std::vector<Case> cases = {
      {"x.log", "."},
      {"/x.log", "/"},
      {"/var/log/exporter.log", "/var/log"},
      {"logs/x.log", "logs"},
      {"a//b/./x.log", "a/b"},
      {"a/b/../c/x.log", "a/c"},
      {"../x.log", ".."},
      {"/../x.log", "/"},
      {"a/../x.log", "."},
      {"dir/", "dir"},
      {"", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(DirName(c.path), c.want);
  }
}

TEST_F(FileRotatorTest, CreatesMissingDirectoriesButNoFile) {
  ScopedUmask mask(0);
  base_ = (dir_ / "a" / "b" / "x.log").string();
  auto rotator = Make(100, kHour);
  EXPECT_EQ(ModeOf(dir_ / "a"), 0755u);
  EXPECT_EQ(ModeOf(dir_ / "a" / "b"), 0755u);
  EXPECT_FALSE(fs::exists(base_));
  EXPECT_EQ(clock_.readings, 0);
}

TEST_F(FileRotatorTest, FirstWriteCreatesFileAndStartsItsAge) {
  ScopedUmask mask(0);
  auto rotator = Make(100, 10 * kSecond);
  ExpectWritten(*rotator, "one\n");
  EXPECT_EQ(Read(base_), "one\n");
  EXPECT_EQ(ModeOf(base_), 0666u);

  // The age counts from the creation: exactly the limit keeps the file,
  // one nanosecond more rotates it.
  clock_.now += seconds(10);
  ExpectWritten(*rotator, "two\n");
  EXPECT_FALSE(fs::exists(Path(1)));
  clock_.now += nanoseconds(1);
  ExpectWritten(*rotator, "three\n");
  EXPECT_EQ(Read(Path(1)), "one\ntwo\n");
  EXPECT_EQ(Read(base_), "three\n");
}

TEST_F(FileRotatorTest, SizeLimitIsStrictAndCrossingLineStaysInOldFile) {
  auto rotator = Make(10, kHour);
  ExpectWritten(*rotator, "0123456789");  // count 10 = limit
  ExpectWritten(*rotator, "a");           // not rotated before this write; count 11
  EXPECT_FALSE(fs::exists(Path(1)));
  ExpectWritten(*rotator, "b");  // 11 > 10: rotated first
  EXPECT_EQ(Read(Path(1)), "0123456789a");
  EXPECT_EQ(Read(base_), "b");
}

TEST_F(FileRotatorTest, ZeroAgeRotatesBeforeEveryWrite) {
  clock_.step = nanoseconds(1);
  auto rotator = Make(1 << 20, nanoseconds(0));
  ExpectWritten(*rotator, "1\n");
  ExpectWritten(*rotator, "2\n");
  ExpectWritten(*rotator, "3\n");
  EXPECT_EQ(Read(base_), "3\n");
  EXPECT_EQ(Read(Path(1)), "2\n");
  EXPECT_EQ(Read(Path(2)), "1\n");
  // The first write created the file and rotated it while still empty.
  EXPECT_EQ(Read(Path(3)), "");
  EXPECT_FALSE(fs::exists(Path(4)));
}

TEST_F(FileRotatorTest, KeepsFourRotatedFiles) {
  auto rotator = Make(0, kHour);
  for (int i = 1; i <= 6; ++i) ExpectWritten(*rotator, std::to_string(i));
  // Five rotations: the file rotated first ("1") is gone.
  EXPECT_EQ(Read(base_), "6");
  EXPECT_EQ(Read(Path(1)), "5");
  EXPECT_EQ(Read(Path(2)), "4");
  EXPECT_EQ(Read(Path(3)), "3");
  EXPECT_EQ(Read(Path(4)), "2");
  EXPECT_FALSE(fs::exists(Path(5)));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 5);
}

TEST_F(FileRotatorTest, RotationClosesGapsInTheNumbering) {
  Put(base_, "current");
  Put(Path(1), "one");
  Put(Path(3), "three");
  auto rotator = Make(0, kHour);  // the existing 7 bytes exceed the limit
  ExpectWritten(*rotator, "new");
  EXPECT_EQ(Read(base_), "new");
  EXPECT_EQ(Read(Path(1)), "current");
  EXPECT_EQ(Read(Path(2)), "one");
  EXPECT_FALSE(fs::exists(Path(3)));
  EXPECT_EQ(Read(Path(4)), "three");
}

TEST_F(FileRotatorTest, ExistingFileIsAppendedWithItsSizeAndModificationTime) {
  Put(base_, "12345678");
  SetModificationTime(base_, clock_.now - hours(1));
  auto rotator = Make(10, kHour + 2 * kSecond);
  ExpectWritten(*rotator, "90");  // count 8 + 2 = 10, the limit
  EXPECT_EQ(Read(base_), "1234567890");
  ExpectWritten(*rotator, "a");  // 10 does not exceed 10
  EXPECT_FALSE(fs::exists(Path(1)));
  ExpectWritten(*rotator, "b");  // 11 does
  EXPECT_EQ(Read(Path(1)), "1234567890a");

  // The age of an existing file counts from its modification time.
  fs::remove(Path(1));
  Put(base_, "x");
  SetModificationTime(base_, clock_.now - hours(1));
  auto aged = Make(100, kHour + 2 * kSecond);
  ExpectWritten(*aged, "y");
  EXPECT_FALSE(fs::exists(Path(1)));
  clock_.now += seconds(3);
  ExpectWritten(*aged, "z");
  EXPECT_EQ(Read(Path(1)), "xy");
  EXPECT_EQ(Read(base_), "z");
}

TEST_F(FileRotatorTest, ExistingFileOverALimitIsRotatedBeforeTheFirstByte) {
  struct Case {
    std::string name;
    std::string content;
    hours age;
  };
  std::vector<Case> cases = {
      {"too big", "0123456789abc", hours(0)},
      {"too old", "old", hours(2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Path(1));
    Put(base_, c.content);
    SetModificationTime(base_, clock_.now - c.age);
    auto rotator = Make(10, kHour);
    ExpectWritten(*rotator, "new");
    EXPECT_EQ(Read(Path(1)), c.content);
    EXPECT_EQ(Read(base_), "new");
  }
}

TEST_F(FileRotatorTest, AgePrefersTheMonotonicReading) {
  struct Case {
    std::string name;
    hours wall_jump;
    seconds monotonic_advance;
    bool rotates;
  };
  std::vector<Case> cases = {
      {"wall clock set back, monotonic past the limit", hours(-5), seconds(11), true},
      {"wall clock set forward, monotonic within the limit", hours(5), seconds(9), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(base_);
    fs::remove(Path(1));
    Instant now{system_clock::now(), std::chrono::steady_clock::now()};
    auto rotator = NewFileRotator(base_, 100, 10 * kSecond, [&now] { return now; });
    ExpectWritten(*rotator, "a");
    now.wall += c.wall_jump;
    *now.monotonic += c.monotonic_advance;
    ExpectWritten(*rotator, "b");
    EXPECT_EQ(fs::exists(Path(1)), c.rotates);
  }
}

TEST_F(FileRotatorTest, ClockIsReadOnceForTheAgeTestAndNotWhenSizeDecides) {
  auto rotator = Make(5, kHour);
  ExpectWritten(*rotator, "abc");  // creation + age test
  EXPECT_EQ(clock_.readings, 2);
  ExpectWritten(*rotator, "def");  // age test only
  EXPECT_EQ(clock_.readings, 3);
  ExpectWritten(*rotator, "g");  // size decides: only the new file's start
  EXPECT_EQ(clock_.readings, 4);
  EXPECT_EQ(Read(Path(1)), "abcdef");
}

TEST_F(FileRotatorTest, DeletedCurrentFileLeavesRotatorClosed) {
  auto rotator = Make(10, kHour);
  ExpectWritten(*rotator, "first\n");
  fs::remove(base_);
  ExpectWritten(*rotator, "into the deleted file\n");  // count now beyond 10
  EXPECT_EQ(WriteError(*rotator, "x"),
            "rename " + base_ + " " + base_ + ".1: no such file or directory");
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(WriteError(*rotator, "x"), "close " + base_ + ": file already closed");
  }
  EXPECT_FALSE(fs::exists(base_));
  EXPECT_FALSE(fs::exists(Path(1)));
}

TEST_F(FileRotatorTest, CloseLeavesRotatorClosed) {
  auto unopened = Make(100, kHour);
  EXPECT_FALSE(unopened->Close());

  auto rotator = Make(100, kHour);
  ExpectWritten(*rotator, "a");
  EXPECT_FALSE(rotator->Close());
  EXPECT_EQ(WriteError(*rotator, "b"), "write " + base_ + ": file already closed");
  EXPECT_EQ(std::string(rotator->Close().Message()), "close " + base_ + ": file already closed");
  EXPECT_EQ(Read(base_), "a");
}

TEST_F(FileRotatorTest, FailedRemoveOfOldestLeavesRotatorClosed) {
  fs::create_directories(Path(4) + "/keep");
  auto rotator = Make(0, kHour);
  ExpectWritten(*rotator, "a");
  EXPECT_EQ(WriteError(*rotator, "b"), "remove " + Path(4) + ": directory not empty");
  EXPECT_EQ(WriteError(*rotator, "c"), "close " + base_ + ": file already closed");
  EXPECT_EQ(Read(base_), "a");
}

TEST_F(FileRotatorTest, FailedWriteIsReportedAndNotCounted) {
  // Writes to /dev/full fail with ENOSPC.
  fs::create_symlink("/dev/full", base_);
  // The device's modification time may lie long past; only size may rotate.
  auto rotator = Make(3, nanoseconds::max());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // A count advanced by the failed writes would have triggered a rotation.
    EXPECT_EQ(WriteError(*rotator, "abcd"), "write " + base_ + ": no space left on device");
  }
  EXPECT_FALSE(fs::exists(Path(1)));
}

TEST_F(FileRotatorTest, LookUpFailureIsReportedAndRetried) {
  Put((dir_ / "blocker").string(), "");
  base_ = (dir_ / "blocker" / "x.log").string();
  auto rotator = Make(100, kHour);
  EXPECT_EQ(WriteError(*rotator, "a"), "stat " + base_ + ": not a directory");
  EXPECT_EQ(WriteError(*rotator, "a"), "stat " + base_ + ": not a directory");
  fs::remove(dir_ / "blocker");
  fs::create_directory(dir_ / "blocker");
  ExpectWritten(*rotator, "b");
  EXPECT_EQ(Read(base_), "b");
}

// Switches the effective user to nobody while in scope, so permission checks
// apply even when the tests run as root.
class ScopedUnprivileged {
 public:
  ScopedUnprivileged() {
    if (geteuid() == 0) switched_ = seteuid(65534) == 0;
  }
  ~ScopedUnprivileged() {
    if (switched_) {
      EXPECT_EQ(seteuid(0), 0);
    }
  }

 private:
  bool switched_ = false;
};

TEST_F(FileRotatorTest, UnwritableDirectory) {
  fs::permissions(dir_, fs::perms(0555));
  {
    ScopedUnprivileged unprivileged;
    auto rotator = Make(100, kHour);
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(WriteError(*rotator, "a"), "open " + base_ + ": permission denied");
    }
  }
  EXPECT_FALSE(fs::exists(base_));
  fs::permissions(dir_, fs::perms(0755));
}

TEST_F(FileRotatorTest, UncreatableDirectoryFailsAtOpenUntilItExists) {
  fs::permissions(dir_, fs::perms(0555));
  base_ = (dir_ / "sub" / "x.log").string();
  std::shared_ptr<FileRotator> rotator;
  {
    ScopedUnprivileged unprivileged;
    rotator = Make(100, kHour);
    EXPECT_FALSE(fs::exists(dir_ / "sub"));
    EXPECT_EQ(WriteError(*rotator, "a"), "open " + base_ + ": no such file or directory");
  }
  fs::permissions(dir_, fs::perms(0755));
  fs::create_directory(dir_ / "sub");
  ExpectWritten(*rotator, "b");
  EXPECT_EQ(Read(base_), "b");
}

TEST_F(FileRotatorTest, FailedReopenAfterRotationRecoversAtNextWrite) {
  // A tmpfs with few inodes lets the rename of the current file succeed and
  // the creation of its successor fail. Needs a private mount namespace.
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no private mount namespace: " << std::strerror(errno);
  }
  ASSERT_EQ(mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64k,nr_inodes=8"), 0)
      << std::strerror(errno);
  auto rotator = Make(0, kHour);
  ExpectWritten(*rotator, "a");
  std::vector<std::string> fillers;
  for (int i = 0; i < 16; ++i) {
    std::string filler = (dir_ / ("filler" + std::to_string(i))).string();
    int fd = open(filler.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) break;
    close(fd);
    fillers.push_back(filler);
  }
  ASSERT_FALSE(fillers.empty());
  ASSERT_LT(fillers.size(), 16u) << "the inode limit was not reached";

  EXPECT_EQ(WriteError(*rotator, "b"), "open " + base_ + ": no space left on device");
  EXPECT_EQ(Read(Path(1)), "a");
  EXPECT_FALSE(fs::exists(base_));
  // Unopened: each write retries the set-up.
  EXPECT_EQ(WriteError(*rotator, "c"), "open " + base_ + ": no space left on device");
  fs::remove(fillers.back());
  ExpectWritten(*rotator, "d");
  EXPECT_EQ(Read(base_), "d");
  EXPECT_EQ(Read(Path(1)), "a");

  rotator.reset();
  EXPECT_EQ(umount(dir_.c_str()), 0);
}

// A file emptied or written by someone else meanwhile (an operator's `: >`,
// a second instance): every line lands at the end, none over another's.
TEST_F(FileRotatorTest, CreatedAndReopenedFilesAreAppendedTo) {
  auto rotator = Make(1000, kHour);
  ExpectWritten(*rotator, "first\n");
  Put(base_, "");  // truncated from outside
  ExpectWritten(*rotator, "second\n");
  EXPECT_EQ(Read(base_), "second\n");
  {
    std::ofstream other(base_, std::ios::app);
    other << "other\n";
  }
  ExpectWritten(*rotator, "third\n");
  EXPECT_EQ(Read(base_), "second\nother\nthird\n");

  // The same for the file a rotation created afresh.
  base_ = (dir_ / "rotated.log").string();
  auto rotated = Make(3, kHour);
  ExpectWritten(*rotated, "abcd");
  ExpectWritten(*rotated, "e");
  EXPECT_EQ(Read(Path(1)), "abcd");
  Put(base_, "");
  ExpectWritten(*rotated, "f");
  EXPECT_EQ(Read(base_), "f");
}

// Paths that are not the rotator's own regular file are written and never
// renamed or removed, whatever the limits say: a FIFO, a link into /proc
// (as /dev/stdout is) even when it leads to a regular file.
TEST_F(FileRotatorTest, ForeignPathsAreWrittenNeverRotated) {
  std::string target = (dir_ / "target").string();
  Put(target, "");
  int fd = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct Case {
    const char* name;
    std::string link;  // what the log path links to; empty: a FIFO
  };
  const Case cases[] = {
      {"proc fd link", "/proc/self/fd/" + std::to_string(fd)},
      {"link to a proc fd link", (dir_ / "stdout").string()},
      {"fifo", ""},
  };
  std::string proc_link = "/proc/self/fd/" + std::to_string(fd);
  ASSERT_EQ(::symlink(proc_link.c_str(), (dir_ / "stdout").c_str()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base_ = (dir_ / "log").string();
    int reader = -1;
    if (c.link.empty()) {
      ASSERT_EQ(::mkfifo(base_.c_str(), 0600), 0);
      reader = ::open(base_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(reader, 0);
    } else {
      ASSERT_EQ(::symlink(c.link.c_str(), base_.c_str()), 0);
    }
    for (nanoseconds max_age : {kHour, nanoseconds(0)}) {
      auto rotator = Make(1, max_age);
      for (const char* line : {"aa\n", "bb\n", "cc\n"}) ExpectWritten(*rotator, line);
    }
    struct stat st;
    ASSERT_EQ(::lstat(base_.c_str(), &st), 0);
    EXPECT_EQ(c.link.empty() ? S_ISFIFO(st.st_mode) : S_ISLNK(st.st_mode), true);
    EXPECT_FALSE(fs::exists(Path(1)));
    if (reader >= 0) {
      char buf[64];
      ssize_t n = ::read(reader, buf, sizeof buf);
      EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "aa\nbb\ncc\naa\nbb\ncc\n");
      ::close(reader);
    }
    fs::remove(base_);
  }
  ::close(fd);
  EXPECT_EQ(Read(target), "aa\nbb\ncc\naa\nbb\ncc\naa\nbb\ncc\naa\nbb\ncc\n");
}

}  // namespace
}  // namespace quillon::logger
