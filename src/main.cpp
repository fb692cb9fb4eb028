// Entry point: wires process initialisation, then runs the exporter.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "exporter.h"

#ifndef QUILLON_VERSION
#define QUILLON_VERSION ""
#endif

namespace {
// Set by the build; an empty value shows as 1.0.0.
const char* const kVersion = QUILLON_VERSION;

void printError(const quillon::Error& error) {
  std::string line(error.Message());
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}
}  // namespace

int main(int argc, char** argv) {
  // A failed initialisation ends the process the way a failed set-up does:
  // the error on standard error and status 1, before anything serves.
  if (quillon::Error error = quillon::InitProcess(argc, argv)) {
    printError(error);
    return 1;
  }
  quillon::Error error = quillon::Run("quillon", kVersion);
  if (error) printError(error);
  int status = error ? 1 : 0;
  if (quillon::RequestsLeftRunning()) {
    // exit() would destroy what the requests still running use.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}
