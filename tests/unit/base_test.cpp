#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/ascii.h"
#include "platform/base/file.h"
#include "platform/base/path.h"

namespace quillon::platform::base {
namespace {

// The classes must agree with the C library's in the "C" locale, which the
// code they replaced relied on, for every byte.
TEST(AsciiTest, AgreesWithCLocaleForEveryByte) {
  for (int b = 0; b < 256; ++b) {
    char c = static_cast<char>(b);
    SCOPED_TRACE(b);
    EXPECT_EQ(IsDigit(c), std::isdigit(b) != 0);
    EXPECT_EQ(IsLetter(c), std::isalpha(b) != 0);
    EXPECT_EQ(IsAlnum(c), std::isalnum(b) != 0);
    EXPECT_EQ(IsHexDigit(c), std::isxdigit(b) != 0);
    EXPECT_EQ(IsSpace(c), std::isspace(b) != 0);
    EXPECT_EQ(ToLower(c), static_cast<char>(std::tolower(b)));
    EXPECT_EQ(ToUpper(c), static_cast<char>(std::toupper(b)));
    if (IsHexDigit(c)) {
      EXPECT_EQ(HexValue(c), std::strtol(std::string(1, c).c_str(), nullptr, 16));
    } else {
      EXPECT_EQ(HexValue(c), -1);
    }
    if (IsAlnum(c)) {
      EXPECT_EQ(DigitValue(c), std::strtol(std::string(1, c).c_str(), nullptr, 36));
    } else {
      EXPECT_EQ(DigitValue(c), -1);
    }
  }
  EXPECT_EQ(ToUpper("warn\xc3\xa9"), "WARN\xc3\xa9");
  EXPECT_EQ(ToLower("KiB"), "kib");
}

TEST(CleanPathTest, Table) {
  struct Case {
    std::string path, want;
  };
  const std::vector<Case> cases = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"a", "a"},
      {"a/", "a"},
      {"./a", "a"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../a/..", ".."},
      {"a/..", "."},
      {"a/../..", ".."},
      {"a//b/./c/../d/", "a/b/d"},
      {"/..", "/"},
      {"/../x", "/x"},
      {"/a/b/../../..", "/"},
      {"/a/./b//", "/a/b"},
      {"/a/...", "/a/..."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanPath(c.path), c.want) << '"' << c.path << '"';
  }
}

class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    char pattern[] = "/tmp/quillon-base-XXXXXX";
    int fd = ::mkstemp(pattern);
    path_ = pattern;
    EXPECT_EQ(WriteAll(fd, content), 0);
    ::close(fd);
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Lines, or the text of the error that ended the read.
std::vector<std::string> ReadLines(int fd, size_t buffer_size) {
  std::vector<char> buffer(buffer_size);
  LineReader reader(fd, "name", buffer);
  std::vector<std::string> lines;
  std::string_view line;
  for (;;) {
    Result<bool> more = reader.Next(line);
    if (!more) {
      lines.push_back("error: " + std::string(more.error().Message()));
      return lines;
    }
    if (!*more) return lines;
    lines.emplace_back(line);
  }
}

TEST(LineReaderTest, Table) {
  struct Case {
    std::string name;
    std::string content;
    size_t buffer;
    std::vector<std::string> want;
  };
  const std::string tooLong = "error: line too long";
  const std::vector<Case> cases = {
      {"empty", "", 8, {}},
      {"one line", "abc\n", 8, {"abc"}},
      {"last line without line feed", "a\nbc", 8, {"a", "bc"}},
      {"empty lines kept", "\n\na\n", 8, {"", "", "a"}},
      {"one CR before LF dropped", "a\r\nb\r\r\nc\r", 8, {"a", "b\r", "c"}},
      {"CR elsewhere kept", "a\rb\n", 8, {"a\rb"}},
      {"lines wrap around the buffer", "abcdef\nghijkl\nmnopq\n", 8,
       {"abcdef", "ghijkl", "mnopq"}},
      {"line of buffer - 1 bytes", "1234567\n", 8, {"1234567"}},
      {"same at the end of the file", "1234567", 8, {"1234567"}},
      {"line of buffer bytes", "12345678\n", 8, {tooLong}},
      {"CR counts towards the limit", "1234567\r\n", 8, {tooLong}},
      {"good lines, then a long one", "a\nb\n123456789\nc\n", 8, {"a", "b", tooLong}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile file(c.content);
    Result<UniqueFd> fd = OpenForReading(file.Path());
    ASSERT_TRUE(fd.has_value());
    EXPECT_EQ(ReadLines(fd->Get(), c.buffer), c.want);
  }
}

// A pipe hands the reader one byte per read: every line is assembled across
// many refills.
TEST(LineReaderTest, ShortReads) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string content = "first line\r\nsecond\n\nlast";
  std::thread writer([&] {
    for (char c : content) {
      EXPECT_EQ(WriteAll(fds[1], std::string_view(&c, 1)), 0);
      std::this_thread::yield();
    }
    ::close(fds[1]);
  });
  std::vector<std::string> got = ReadLines(fds[0], 16);
  writer.join();
  ::close(fds[0]);
  EXPECT_EQ(got, (std::vector<std::string>{"first line", "second", "", "last"}));
}

// A file that can seek is read with pread from its start, and a read that
// returns less than asked ends it: what was appended after that read is not
// seen, and a descriptor whose offset moved is still read from the start.
TEST(LineReaderTest, ShortReadOfAFileEndsIt) {
  TempFile file("a\nb\n");
  Result<UniqueFd> fd = OpenForReading(file.Path());
  ASSERT_TRUE(fd.has_value());
  ASSERT_EQ(::lseek(fd->Get(), 2, SEEK_SET), 2);
  std::vector<char> buffer(64);
  LineReader reader(fd->Get(), "name", buffer);
  std::string_view line;
  auto next = [&] {
    Result<bool> more = reader.Next(line);
    EXPECT_TRUE(more.has_value());
    return more.value_or(false);
  };
  ASSERT_TRUE(next());
  EXPECT_EQ(line, "a");
  int append = ::open(file.Path().c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(append, 0);
  EXPECT_EQ(WriteAll(append, "c\n"), 0);
  ::close(append);
  ASSERT_TRUE(next());
  EXPECT_EQ(line, "b");
  EXPECT_FALSE(next());
}

TEST(LineReaderTest, ReadErrorNamesThePath) {
  Result<UniqueFd> dir = OpenForReading("/tmp");
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(ReadLines(dir->Get(), 8),
            std::vector<std::string>{"error: read name: is a directory"});
}

TEST(ReadFileTest, ContentAndErrors) {
  std::string big(100000, 'x');
  big[50000] = '\0';
  TempFile file(big);
  Result<std::string> read = ReadFile(file.Path());
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  EXPECT_EQ(*read, big);

  Result<std::string> missing = ReadFile("/nonexistent/quillon");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "open /nonexistent/quillon: no such file or directory");
  Result<std::string> directory = ReadFile("/tmp");
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().Message(), "read /tmp: is a directory");
}

// Whatever stands at the path, the read ends at once, within the bound.
TEST(ReadRegularFileTest, BoundAndKinds) {
  constexpr size_t kBound = 1000;
  TempFile exact(std::string(kBound, 'x'));
  TempFile over(std::string(kBound + 1, 'x'));
  TempFile empty("");
  char dir[] = "/tmp/quillon-base-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string fifo = std::string(dir) + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string name, path;
    std::string content;  // when read
    std::string error;    // otherwise
  };
  const std::vector<Case> cases = {
      {"at the bound", exact.Path(), std::string(kBound, 'x'), ""},
      {"empty", empty.Path(), "", ""},
      {"past the bound", over.Path(), "", "read " + over.Path() + ": larger than 1000 bytes"},
      // A FIFO without a writer would block a plain open for ever.
      {"FIFO", fifo, "", "read " + fifo + ": not a regular file"},
      {"endless device", "/dev/zero", "", "read /dev/zero: not a regular file"},
      {"directory", "/tmp", "", "read /tmp: not a regular file"},
      {"missing", "/nonexistent/q", "", "open /nonexistent/q: no such file or directory"},
      {"path with a newline", "/nonexistent/a\nb", "",
       "open \"/nonexistent/a\\x0ab\": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> read = ReadRegularFile(c.path, kBound);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().Message();
      EXPECT_EQ(*read, c.content);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().Message(), c.error);
    }
  }
  // A regular file whose size stat does not know: read up to the bound.
  Result<std::string> status = ReadRegularFile("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_NE(status->find("Name:"), std::string::npos);
  Result<std::string> cut = ReadRegularFile("/proc/self/status", 16);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message(), "read /proc/self/status: larger than 16 bytes");
  ::unlink(fifo.c_str());
  ::rmdir(dir);
}

TEST(PathForMessageTest, QuotesOnlyWhatCouldFakeALine) {
  const std::pair<std::string, std::string> cases[] = {
      {"/etc/brelkit/web-config.yml", "/etc/brelkit/web-config.yml"},
      {"/a b/c", "/a b/c"},
      {"", "\"\""},
      {"/a\nlevel=error msg=x", "\"/a\\x0alevel=error msg=x\""},
      {"/a\"b\\c", "\"/a\\\"b\\\\c\""},
      {"/caf\xc3\xa9", "\"/caf\\xc3\\xa9\""},
  };
  for (const auto& [path, shown] : cases) EXPECT_EQ(PathForMessage(path), shown) << path;
}

TEST(StampOfTest, ChangesWithContentReplacementAndAbsence) {
  TempFile file("one");
  FileStamp first = StampOf(file.Path());
  EXPECT_EQ(first.error, 0);
  EXPECT_EQ(first.size, 3);
  EXPECT_EQ(StampOf(file.Path()), first);
  {
    std::ofstream(file.Path(), std::ios::trunc) << "two!";
  }
  FileStamp rewritten = StampOf(file.Path());
  EXPECT_NE(rewritten, first);
  std::string other = file.Path() + ".new";
  { std::ofstream(other) << "two!"; }
  ASSERT_EQ(::rename(other.c_str(), file.Path().c_str()), 0);
  EXPECT_NE(StampOf(file.Path()).inode, rewritten.inode);
  EXPECT_EQ(StampOf("/nonexistent/q").error, ENOENT);
}

TEST(WriteAllTest, ReportsErrno) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  std::signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(WriteAll(fds[1], "x"), EPIPE);
  ::close(fds[1]);
  EXPECT_EQ(WriteAll(fds[1], "x"), EBADF);
  EXPECT_EQ(WriteAll(fds[1], ""), 0);  // nothing to write never touches the descriptor
}

TEST(UniqueFdTest, ClosesOnceAndReleases) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    UniqueFd owner(fds[0]);
    UniqueFd moved = std::move(owner);
    EXPECT_FALSE(owner.Valid());
    EXPECT_EQ(moved.Get(), fds[0]);
  }
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);  // closed by `moved`
  UniqueFd kept(fds[1]);
  int released = kept.Release();
  EXPECT_EQ(released, fds[1]);
  EXPECT_NE(::fcntl(released, F_GETFD), -1);
  ::close(released);
}

}  // namespace
}  // namespace quillon::platform::base
