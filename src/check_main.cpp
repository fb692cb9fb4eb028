// quillon-check: the settings file and the web configuration it names, read
// as quillon reads them, every problem on a line of its own; status 0 when
// quillon would start with them as written, 1 otherwise.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "internal/check/check.h"
#include "platform/log/logger.h"

namespace {

constexpr std::string_view kDefaultConfig = "/etc/brelkit/quillon.yaml";
constexpr std::string_view kUsage =
    "usage: quillon-check [--config FILE]\n"
    "\n"
    "Checks quillon's settings file (default /etc/brelkit/quillon.yaml) and the\n"
    "web configuration it names, and reports every problem, one a line, as\n"
    "FILE:LINE: PROBLEM. Exit status 0 when there is none, 1 otherwise.\n"
    "\n"
    "  -c, --config FILE  the settings file to check\n"
    "  -h, --help         this text\n";

void Write(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

}  // namespace

int main(int argc, char** argv) {
  std::string config(kDefaultConfig);
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      Write(stdout, kUsage);
      return 0;
    }
    if ((arg == "--config" || arg == "-c") && i + 1 < argc) {
      config = argv[++i];
    } else if (arg.starts_with("--config=")) {
      config = arg.substr(9);
    } else {
      Write(stderr, fmt::format("quillon-check: unexpected argument \"{}\"\n{}", arg, kUsage));
      return 1;
    }
  }
  // The loaders log what the program would; the check reports it instead.
  quillon::platform::log::StandardLogger().SetLevel(quillon::platform::log::Level::kFatal);
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  bool failed = false;
  for (const quillon::check::Problem& problem : quillon::check::CheckSettingsFile(config, now)) {
    failed = failed || !problem.warning;
    Write(stderr, quillon::check::FormatProblem(problem) + "\n");
  }
  if (failed) return 1;
  Write(stdout, fmt::format("{}: ok\n", config));
  return 0;
}
