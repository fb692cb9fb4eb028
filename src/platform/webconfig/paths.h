// File names in the web configuration are relative to the file's own
// folder, as the exporters' toolkit reads them, not to the working
// directory (which is "/" under a service manager).
#pragma once

#include <string>
#include <string_view>

#include "platform/webconfig/config.h"

namespace quillon::platform::webconfig {

// The folder of `configPath` ("." for a bare name).
std::string FolderOf(std::string_view configPath);

// Makes every relative file name of `config` (cert_file, key_file,
// client_ca_file) relative to `folder` instead; absolute names and inline
// PEM texts stay as they are.
void ResolveRelativeTo(WebConfig& config, std::string_view folder);

}  // namespace quillon::platform::webconfig
