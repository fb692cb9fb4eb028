#include "platform/webconfig/paths.h"

#include "platform/base/path.h"

namespace quillon::platform::webconfig {
namespace {

void Resolve(PemSource& source, std::string_view folder) {
  if (source.file.empty() || source.file.front() == '/') return;
  source.file = base::CleanPath(std::string(folder) + "/" + source.file);
}

}  // namespace

std::string FolderOf(std::string_view configPath) {
  size_t slash = configPath.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(configPath.substr(0, slash));
}

void ResolveRelativeTo(WebConfig& config, std::string_view folder) {
  if (!config.tls) return;
  Resolve(config.tls->cert, folder);
  Resolve(config.tls->key, folder);
  Resolve(config.tls->clientCa, folder);
}

}  // namespace quillon::platform::webconfig
