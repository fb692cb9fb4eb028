// Any bytes as the kernel's socket statistics file: read through the real
// file reader, which must fail only on an over-long line.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fuzz.h"
#include "internal/metrics/sockstat.h"

namespace {

const std::string& FixturePath() {
  static const std::string path = "/tmp/quillon-fuzz-sockstat-" + std::to_string(::getpid());
  return path;
}

bool HasLongLine(std::string_view text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end - start >= 65535) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::FILE* file = std::fopen(FixturePath().c_str(), "wb");
  FUZZ_CHECK(file != nullptr);
  FUZZ_CHECK(std::fwrite(data, 1, size, file) == size);
  std::fclose(file);
  auto table = quillon::metrics::readSockStat(FixturePath());
  if (!HasLongLine(FuzzText(data, size))) FUZZ_CHECK(table.has_value());
  if (table) {
    for (const auto& [key, value] : table->Entries()) {
      FUZZ_CHECK(key == "sockets_used" || key == "raw_inuse" || key.starts_with("tcp_") ||
                 key.starts_with("udp_") || key.starts_with("frag_"));
    }
  }
  return 0;
}
