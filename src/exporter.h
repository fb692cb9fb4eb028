#pragma once

#include <string>

#include "platform/errors/error.h"

namespace quillon {

// Process initialisation, before the run sequence: option declarations, then
// the collector registry and its collectors. Call once, first thing in main.
// Fails when a collector cannot be built (a broken gauge descriptor); the
// process must then end before it serves.
Error InitProcess(int argc, char** argv);

// The run sequence: start-up logging, the server's set-up, serving until the
// exit signal, the graceful stop. Returns the error serving ended with.
Error Run(std::string name, std::string version);

// Whether Run's stop left requests running. They still use the server, so
// the process must then end without running destructors under them.
bool RequestsLeftRunning();

}  // namespace quillon
