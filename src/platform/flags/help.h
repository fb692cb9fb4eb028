// Texts generated from the option table: usage, manual page, shell completion.
// All are pure functions of the declarations, the program name and a width.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/flags/flag.h"

namespace quillon::platform::flags {

using FlagList = std::span<const std::unique_ptr<Flag>>;

// Breaks `text` at white space into lines of at most `width` characters,
// choosing among all breakings the one with the smallest cost: first the sum
// of squared overflows, then the sum over fitting lines but the last of
// (width - length)^2 plus 64 for each such line not ending in . , : or ;.
// A word longer than `width` stands alone. A width of 0 means 80; a negative
// width leaves the text on one line. White-space runs count as one space.
std::vector<std::string> Wrap(std::string_view text, int64_t width);

// The usage text for a total width of `columns` (see TerminalWidth).
std::string Usage(std::string_view program, FlagList flags, int64_t columns);

// The manual page in roff.
std::string ManPage(std::string_view program, FlagList flags);

std::string BashCompletionScript(std::string_view program);
std::string ZshCompletionScript(std::string_view program);

// The candidates for the words after "--completion-bash": every visible long
// option as "--name", one per line with no newline after the last, or
// nothing when the word being completed does not name an option prefix
// (see the rules in help.cpp).
std::string CompletionCandidates(FlagList flags, std::span<const std::string> words);

// The flag column of the usage text: "-c, --config=..." or "    --name".
std::string FlagColumn(const Flag& flag, bool any_short);

}  // namespace quillon::platform::flags
