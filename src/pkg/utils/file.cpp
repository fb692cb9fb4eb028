#include "pkg/utils/file.h"

#include <sys/stat.h>

namespace quillon::utils {

bool FileExists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace quillon::utils
