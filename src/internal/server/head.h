// The icon at "/favicon.ico": a built-in 32x32 ICO file, served unchanged.
#pragma once

#include <string_view>

#include "platform/http/message.h"

namespace quillon::server {

// Serves the built-in icon. Holds a view of a constant, so it is cheap to
// copy and safe to use from any number of connections at once.
class favicon {
 public:
  // 200, image/x-icon, the icon bytes, whatever the path and method.
  void ServeHTTP(platform::http::ResponseWriter& writer,
                 const platform::http::Request& request) const;

 private:
  friend favicon NewFavicon();
  std::string_view body;
};

favicon NewFavicon();

// The built-in icon file: one 32x32 image, 32 bits per pixel, 4286 bytes.
std::string_view FaviconFile();

}  // namespace quillon::server
