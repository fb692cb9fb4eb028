// A command line and one argument file, through the option parser with the
// program's own options. Input: the argument words, one per line, up to a
// NUL byte; after it, the content of an argument file that the command line
// always names last (and that may name itself).
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "config/options.h"
#include "fuzz.h"
#include "internal/exporter/options.h"
#include "internal/server/ratelimit_middlware.h"
#include "platform/flags/application.h"

namespace flags = quillon::platform::flags;

namespace {

flags::Application& Options() {
  static flags::Application* app = [] {
    auto* a = new flags::Application();
    quillon::config::DeclareOptions(*a);
    quillon::exporter::DeclareOptions(*a);
    quillon::server::DeclareOptions(*a);
    return a;
  }();
  return *app;
}

const std::string& ArgumentFile() {
  static const std::string path = "/tmp/quillon-fuzz-args-" + std::to_string(::getpid());
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = FuzzText(data, size);
  size_t nul = text.find('\0');
  std::string_view words = text.substr(0, nul);
  std::string_view file = nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);

  std::FILE* out = std::fopen(ArgumentFile().c_str(), "wb");
  FUZZ_CHECK(out != nullptr);
  // An input without a NUL leaves `file` empty with no data pointer, which
  // fwrite must not be given even for no bytes.
  if (!file.empty()) FUZZ_CHECK(std::fwrite(file.data(), 1, file.size(), out) == file.size());
  std::fclose(out);

  std::vector<std::string> args;
  for (size_t start = 0; start < words.size();) {
    size_t end = words.find('\n', start);
    if (end == std::string_view::npos) end = words.size();
    args.emplace_back(words.substr(start, end - start));
    start = end + 1;
  }
  args.push_back("@" + ArgumentFile());

  flags::Outcome outcome = Options().Parse("quillon", args, [](flags::Stream) { return int64_t{80}; });
  if (!outcome.exit) FUZZ_CHECK(outcome.output.empty());
  return 0;
}
