// Any bytes as the extra kernel files: the sysctl and protocol-table parsers
// against a plain reading of the same rules, then the whole reader over a
// fixture procfs holding the bytes, which puts each series once at most.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz.h"
#include "internal/metrics/sockstat_extras.h"

namespace {

bool Blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && Blank(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !Blank(text[i])) ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

// Unsigned decimal that fits 64 bits.
bool IsCount(std::string_view field) {
  if (field.empty()) return false;
  for (char c : field) {
    if (c < '0' || c > '9') return false;
  }
  while (field.size() > 1 && field.front() == '0') field.remove_prefix(1);
  return field.size() < 20 || (field.size() == 20 && field <= "18446744073709551615");
}

void CheckSysctl(std::string_view text) {
  std::vector<std::string_view> fields = Fields(text);
  for (size_t count = 1; count <= 3; ++count) {
    double values[3] = {-1, -1, -1};
    bool parsed = quillon::metrics::ParseSysctlValues(text, std::span(values, count));
    bool expected = fields.size() == count;
    for (std::string_view field : fields) expected = expected && IsCount(field);
    FUZZ_CHECK(parsed == expected);
    for (size_t i = 0; parsed && i < count; ++i) FUZZ_CHECK(values[i] >= 0);
  }
}

void CheckPressure(std::string_view text) {
  quillon::metrics::MemoryPressure pressure = quillon::metrics::ParseMemoryPressure(text);
  for (const std::optional<double>& value : {pressure.tcp, pressure.udp}) {
    FUZZ_CHECK(!value || *value == 0 || *value == 1);
  }
  // Without a "press" heading nothing is known.
  std::string_view heading = text.substr(0, text.find('\n'));
  bool hasColumn = false;
  for (std::string_view field : Fields(heading)) hasColumn = hasColumn || field == "press";
  if (!hasColumn) FUZZ_CHECK(!pressure.tcp && !pressure.udp);
}

// Removed at exit; never destroyed, so the exit handler can still read it.
const std::filesystem::path& Root() {
  static const std::filesystem::path* root = [] {
    auto* path =
        new std::filesystem::path("/tmp/quillon-fuzz-extras-" + std::to_string(::getpid()));
    std::filesystem::create_directories(*path / "net");
    std::filesystem::create_directories(*path / "sys/net/ipv4");
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(Root(), ignored);
    });
    return path;
  }();
  return *root;
}

void Write(const std::filesystem::path& path, std::string_view text) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(file != nullptr);
  FUZZ_CHECK(std::fwrite(text.data(), 1, text.size(), file) == text.size());
  std::fclose(file);
}

void CheckReader(std::string_view text) {
  // The input cut at NUL bytes into the five files, in the reader's order.
  static constexpr const char* kFiles[] = {"net/sockstat6", "sys/net/ipv4/tcp_mem",
                                           "sys/net/ipv4/udp_mem", "sys/net/ipv4/tcp_max_orphans",
                                           "net/protocols"};
  for (const char* name : kFiles) {
    size_t cut = text.find('\0');
    Write(Root() / name, text.substr(0, cut));
    text.remove_prefix(cut == std::string_view::npos ? text.size() : cut + 1);
  }
  static auto extras = quillon::metrics::NewSockStatExtras(Root().string(), 4096);
  FUZZ_CHECK(extras.has_value());
  quillon::platform::prom::SampleSink sink;
  (*extras)->Collect(sink, nullptr);
  // Each series once at most, whatever the files hold.
  FUZZ_CHECK(sink.Samples().size() <= 18);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = FuzzText(data, size);
  CheckSysctl(text);
  CheckPressure(text);
  CheckReader(text);
  return 0;
}
