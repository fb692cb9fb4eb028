// Path-pattern routing with the classic rules: the path is cleaned first (a
// path that needed cleaning gets a 301 to the clean form), an exact pattern
// wins, otherwise the longest registered pattern ending in "/" that prefixes
// the path; a path whose slash-ended form is registered gets a 301 there.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "platform/errors/error.h"
#include "platform/http/message.h"

namespace quillon::platform::http {

using Handler = std::function<void(ResponseWriter&, const Request&)>;

class Router {
 public:
  // Registers `handler` for `pattern`. Fails for an empty pattern and for a
  // pattern registered before. A pattern that does not begin with "/" names a
  // host and never matches a request here, as no route is host-specific.
  Error Handle(std::string pattern, Handler handler);

  // Routes one request. Thread-safe once registration is over.
  void ServeHTTP(ResponseWriter& writer, const Request& request) const;

 private:
  [[nodiscard]] const Handler* Match(std::string_view path) const;
  [[nodiscard]] bool RedirectToSlash(std::string_view path) const;

  std::map<std::string, Handler, std::less<>> exact_;
  // Patterns ending in "/", longest first.
  std::map<std::string, const Handler*, std::greater<>> prefixes_;
};

// Repeated slashes collapsed, "." and ".." resolved, a trailing slash kept;
// "" becomes "/".
std::string CleanPath(std::string_view path);
// Whether CleanPath would return the path as it is.
bool IsCleanPath(std::string_view path);

// Decodes %XX escapes; false for a malformed escape.
bool UnescapePath(std::string_view escaped, std::string& out);

// Escapes a path for a Location header: everything but unreserved characters
// and $&+,/:;=@ as %XX.
std::string EscapePath(std::string_view path);

// Writes a redirect reply the way browsers and scrapers expect it: Location
// (with the query kept), an HTML content type for GET and HEAD, a short HTML
// body with the link for GET.
void Redirect(ResponseWriter& writer, const Request& request, std::string_view location,
              int status);

}  // namespace quillon::platform::http
