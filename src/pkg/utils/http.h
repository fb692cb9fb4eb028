// URI checks for addresses given by the user.
#pragma once

#include <string_view>

#include "platform/errors/error.h"

namespace quillon::utils {

// Accepts an HTTP request target that is an absolute URI ("scheme:...") or an
// absolute path, and then only the schemes http and https (in any case).
// Errors:
//   invalid URI format: parse "<text>": <reason>   (wraps the parse error)
//   unsupported scheme: <scheme, lower-cased>       (empty for a plain path)
// Reasons include "invalid URI for request" (neither form) and "missing
// protocol scheme" (text beginning with ":").
Error ValidateURI(std::string_view text);

// The request-target parse alone: the lower-cased scheme ("" for a path), or
// the error `parse "<text>": <reason>`.
Result<std::string> ParseRequestURIScheme(std::string_view text);

}  // namespace quillon::utils
