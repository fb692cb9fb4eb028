// The width that help text is wrapped to.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillon::platform::flags {

// COLUMNS when it is set and reads as a decimal integer with an optional sign
// (any value, even zero or negative); otherwise the terminal's column count
// when `terminal_columns` is known and not zero; otherwise 80.
int64_t ChooseWidth(const char* columns_env, std::optional<int64_t> terminal_columns);

// ChooseWidth with the process's COLUMNS and the terminal behind `fd`.
int64_t OutputWidth(int fd);

}  // namespace quillon::platform::flags
