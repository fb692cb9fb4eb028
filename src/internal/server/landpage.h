// The landing page at "/": the program's name, its links and its version,
// rendered once at set-up and served unchanged afterwards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"
#include "platform/http/message.h"

namespace quillon::server {

// One entry of the page's link list.
struct LandingPageLinks {
  std::string Address;  // the anchor's href, inserted as is
  std::string Text;     // the anchor's label
};

// What the page template is rendered from.
struct LandingPageConfig {
  std::string CSS;
  std::string Name;
  std::vector<LandingPageLinks> Links;
  std::string Version;
};

class LandingPageHandler;

// Renders the page. An empty `css` selects the built-in style sheet. Values
// are inserted without HTML escaping. Fails only with the template engine's
// error.
Result<LandingPageHandler> NewLandingPage(std::string_view css, std::string_view name,
                                          const std::vector<LandingPageLinks>& links,
                                          std::string_view version);

// The built-in style sheet.
std::string_view DefaultLandingPageCSS();

// Serves the rendered page. Immutable after construction, so safe to use from
// any number of connections at once.
class LandingPageHandler {
 public:
  // Exactly "/" gets 200 with the page as text/html; every other path gets the
  // standard 404 reply. The method is not looked at.
  void ServeHTTP(platform::http::ResponseWriter& writer,
                 const platform::http::Request& request) const;

 private:
  friend Result<LandingPageHandler> NewLandingPage(std::string_view, std::string_view,
                                                   const std::vector<LandingPageLinks>&,
                                                   std::string_view);
  std::string landingPage;
};

}  // namespace quillon::server
