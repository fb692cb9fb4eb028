#include "platform/flags/process.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/flags/terminal.h"

namespace quillon::platform::flags {
namespace {

struct ProcessArguments {
  std::string program;
  std::vector<std::string> args;
};

ProcessArguments& Arguments() {
  static ProcessArguments arguments;
  return arguments;
}

int Fd(Stream stream) { return stream == Stream::kStdout ? STDOUT_FILENO : STDERR_FILENO; }

}  // namespace

Application& CommandLine() {
  static Application application;
  return application;
}

void SetProcessArguments(int argc, const char* const* argv) {
  ProcessArguments& arguments = Arguments();
  arguments.program = argc > 0 && argv[0] != nullptr ? std::string(ProgramName(argv[0])) : "";
  arguments.args.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
}

Outcome ParseProcessArguments() {
  const ProcessArguments& arguments = Arguments();
  return CommandLine().Parse(arguments.program, arguments.args,
                             [](Stream stream) { return OutputWidth(Fd(stream)); });
}

void ExitWith(const Outcome& outcome) {
  std::FILE* out = outcome.stream == Stream::kStdout ? stdout : stderr;
  std::fwrite(outcome.output.data(), 1, outcome.output.size(), out);
  std::fflush(out);
  std::exit(outcome.status);
}

void ParseOrExit() {
  Outcome outcome = ParseProcessArguments();
  if (outcome.exit) ExitWith(outcome);
}

}  // namespace quillon::platform::flags
