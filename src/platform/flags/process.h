// The process's own command line: one Application for the whole process,
// the argument vector it parses, and the thin layer that writes an outcome
// and ends the process.
#pragma once

#include "platform/flags/application.h"

namespace quillon::platform::flags {

// The process-wide Application, created with its built-in options on first
// use. Modules declare their options on it during process initialisation.
Application& CommandLine();

// Remembers the process's argument vector; call once, at the top of main.
void SetProcessArguments(int argc, const char* const* argv);

// Parses the remembered arguments with the program name taken from argv[0],
// wrapping help to COLUMNS or the terminal of the stream it goes to.
Outcome ParseProcessArguments();

// Writes the outcome's text to its stream and ends the process with its
// status. Only for outcomes with `exit` set.
[[noreturn]] void ExitWith(const Outcome& outcome);

// ParseProcessArguments, then ExitWith when the outcome says so.
void ParseOrExit();

}  // namespace quillon::platform::flags
