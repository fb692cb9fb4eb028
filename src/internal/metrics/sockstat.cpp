#include "internal/metrics/sockstat.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/strconv/number.h"
#include "platform/strconv/quote.h"

namespace quillon::metrics {
namespace {

namespace prom = platform::prom;

// A line and its line feed must fit in this; longer lines fail the read.
constexpr size_t kLineBuffer = 65536;

bool IsAsciiSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Hands out the fields of one line in order. Lines with a byte above ASCII
// are split at every Unicode white-space character; bytes that are not valid
// UTF-8 are never white space.
class Fields {
 public:
  explicit Fields(std::string_view line) : rest_(line) {
    for (char c : line) {
      if (static_cast<unsigned char>(c) >= 0x80) {
        unicode_ = true;
        break;
      }
    }
  }

  bool Next(std::string_view& field) {
    rest_.remove_prefix(SpaceRun(0));
    if (rest_.empty()) return false;
    size_t end = 0;
    while (end < rest_.size() && SpaceLength(end) == 0) end += CharLength(end);
    field = rest_.substr(0, end);
    rest_.remove_prefix(end);
    return true;
  }

 private:
  // Length of the white-space character at `at`, or 0 when there is none.
  size_t SpaceLength(size_t at) const {
    auto c = static_cast<unsigned char>(rest_[at]);
    if (c < 0x80) return IsAsciiSpace(c) ? 1 : 0;
    if (!unicode_) return 0;
    platform::strconv::DecodedRune r = platform::strconv::DecodeRune(rest_.substr(at));
    return IsUnicodeSpace(r.rune) ? r.size : 0;
  }
  size_t CharLength(size_t at) const {
    if (!unicode_ || static_cast<unsigned char>(rest_[at]) < 0x80) return 1;
    return platform::strconv::DecodeRune(rest_.substr(at)).size;
  }
  size_t SpaceRun(size_t at) const {
    size_t n;
    while (at < rest_.size() && (n = SpaceLength(at)) > 0) at += n;
    return at;
  }

  std::string_view rest_;
  bool unicode_ = false;
};

void SetPairs(SockStatTable& table, std::string_view prefix, Fields& fields) {
  std::string_view name, value;
  char short_key[64];
  std::string long_key;
  while (fields.Next(name) && fields.Next(value)) {
    std::string_view key;
    if (prefix.size() + name.size() <= sizeof short_key) {
      prefix.copy(short_key, prefix.size());
      name.copy(short_key + prefix.size(), name.size());
      key = std::string_view(short_key, prefix.size() + name.size());
    } else {
      long_key.assign(prefix).append(name);
      key = long_key;
    }
    table.insert_or_assign(key, platform::strconv::ParseFloatOrZero(value));
  }
}

void ParseLine(std::string_view line, SockStatTable& table) {
  Fields fields(line);
  std::string_view tag, second, third;
  if (!fields.Next(tag)) return;
  if (tag == "sockets:" || tag == "RAW:") {
    if (!fields.Next(second) || !fields.Next(third)) return;
    if (tag == "sockets:" && second == "used") {
      table.insert_or_assign("sockets_used", platform::strconv::ParseFloatOrZero(third));
    } else if (tag == "RAW:" && second == "inuse") {
      table.insert_or_assign("raw_inuse", platform::strconv::ParseFloatOrZero(third));
    }
    return;
  }
  // Lines of fewer than three fields carry no complete pair, so the pair
  // walk skips them without a separate count.
  if (tag == "TCP:") {
    SetPairs(table, "tcp_", fields);
  } else if (tag == "UDP:") {
    SetPairs(table, "udp_", fields);
  } else if (tag == "FRAG:") {
    SetPairs(table, "frag_", fields);
  }
}

std::string_view WithoutCR(const char* begin, const char* end) {
  if (end > begin && end[-1] == '\r') --end;
  return std::string_view(begin, static_cast<size_t>(end - begin));
}

class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() { ::close(fd_); }  // a close error changes nothing for a reader
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

size_t SockStatTable::Position(std::string_view key) const {
  if (!index_.empty()) {
    auto found = index_.find(key);
    return found == index_.end() ? entries_.size() : found->second;
  }
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].first == key) return i;
  }
  return entries_.size();
}

void SockStatTable::insert_or_assign(std::string_view key, double value) {
  size_t at = Position(key);
  if (at < entries_.size()) {
    entries_[at].second = value;
    return;
  }
  if (entries_.empty()) entries_.reserve(16);
  entries_.emplace_back(std::string(key), value);
  if (!index_.empty()) {
    index_.emplace(key, at);
  } else if (entries_.size() == kIndexFrom) {
    for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
  }
}

const double* SockStatTable::find(std::string_view key) const {
  size_t at = Position(key);
  return at < entries_.size() ? &entries_[at].second : nullptr;
}

double SockStatTable::at(std::string_view key) const {
  const double* value = find(key);
  if (value == nullptr) throw std::out_of_range("no such key: " + std::string(key));
  return *value;
}

Result<SockStatTable> readSockStat(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SystemError("open", path, errno));
  FileCloser closer(fd);

  // One line buffer per thread, made on first use and left uncleared: only
  // the pages a read fills are ever touched.
  thread_local std::unique_ptr<char[]> storage;
  if (!storage) storage = std::make_unique_for_overwrite<char[]>(kLineBuffer);
  char* buffer = storage.get();

  SockStatTable table;
  size_t start = 0;    // first byte of the current line
  size_t scanned = 0;  // bytes from start known to hold no line feed
  size_t end = 0;      // end of the data read so far
  bool eof = false;
  while (true) {
    const char* lineStart = buffer + start;
    auto* lf =
        static_cast<const char*>(std::memchr(lineStart + scanned, '\n', end - start - scanned));
    if (lf != nullptr) {
      ParseLine(WithoutCR(lineStart, lf), table);
      start = static_cast<size_t>(lf - buffer) + 1;
      scanned = 0;
      continue;
    }
    scanned = end - start;
    if (eof) {
      if (end > start) ParseLine(WithoutCR(lineStart, buffer + end), table);
      return table;
    }
    if (start > 0) {
      std::memmove(buffer, lineStart, end - start);
      end -= start;
      start = 0;
    }
    if (end == kLineBuffer) return std::unexpected(Error("read " + path + ": line too long"));
    ssize_t n = ::read(fd, buffer + end, kLineBuffer - end);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SystemError("read", path, errno));
    }
    if (n == 0) {
      eof = true;
    } else {
      end += static_cast<size_t>(n);
    }
  }
}

void SockStatCollector::Init() {
  struct Row {
    const char* key;
    const char* name;
    const char* help;
  };
  static constexpr Row kRows[] = {
      {"sockets_used", "node_sockstat_sockets_used", "Total number of used sockets"},
      {"tcp_inuse", "node_sockstat_tcp_inuse", "Number of TCP sockets in use"},
      {"tcp_orphan", "node_sockstat_tcp_orphan", "Number of orphaned TCP sockets"},
      {"tcp_tw", "node_sockstat_tcp_tw", "Number of TCP sockets in TIME_WAIT state"},
      {"tcp_alloc", "node_sockstat_tcp_alloc", "Number of allocated TCP sockets"},
      {"tcp_mem", "node_sockstat_tcp_mem", "Memory used by TCP sockets (in pages)"},
      {"udp_inuse", "node_sockstat_udp_inuse", "Number of UDP sockets in use"},
      {"udp_mem", "node_sockstat_udp_mem", "Memory used by UDP sockets (in pages)"},
      {"raw_inuse", "node_sockstat_raw_inuse", "Number of RAW sockets in use"},
      {"frag_inuse", "node_sockstat_frag_inuse", "Number of FRAG sockets in use"},
      {"frag_memory", "node_sockstat_frag_memory", "Memory used by FRAG sockets (in pages)"},
  };
  for (const Row& row : kRows) {
    sockstatMetrics.insert_or_assign(row.key,
                                     baseMetrics(prom::MetricDescriptor::New(row.name, row.help)));
  }
}

void SockStatCollector::Collect(prom::SampleSink& sink) const {
  static const std::string kPath = "/proc/net/sockstat";
  collectFrom(kPath, sink);
}

void SockStatCollector::collectFrom(const std::string& path, prom::SampleSink& sink) const {
  auto table = readSockStat(path);
  if (!table) return;  // no gauges this scrape; the scrape itself still succeeds
  for (const auto& [key, value] : *table) {
    auto entry = sockstatMetrics.find(key);
    if (entry != sockstatMetrics.end()) entry->second.collect(sink, {}, value);
  }
}

std::shared_ptr<SockStatCollector> NewSockStatCollector() {
  auto collector = std::make_shared<SockStatCollector>();
  collector->Init();
  return collector;
}

}  // namespace quillon::metrics
