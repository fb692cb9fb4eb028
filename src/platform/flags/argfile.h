// Argument files: the words of a file named on the command line after "@".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"

namespace quillon::platform::flags {

// A line this long or longer (newline not counted) fails the read.
inline constexpr size_t kMaxArgumentLine = 65536;

// Reads `path` line by line: a line ends at "\n", a "\r" before it (or before
// the end of the file) is dropped, lines beginning with "#" are skipped and
// every other line, an empty one included, is one word. Errors:
//   failed to open arguments file "<path>": open <path>: <reason>
//   failed to read arguments from "<path>": <reason>
Result<std::vector<std::string>> ReadArgumentsFile(std::string_view path);

}  // namespace quillon::platform::flags
