#pragma once

#include <string>

namespace quillon::utils {

// True when the file system can report on `path` (stat succeeds); false on
// any failure of that look-up, so a path behind a directory without search
// permission counts as missing.
bool FileExists(const std::string& path);

}  // namespace quillon::utils
