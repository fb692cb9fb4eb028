#include "internal/server/landpage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/server/head.h"
#include "platform/http/message.h"

namespace quillon::server {
namespace {

using platform::http::Request;
using platform::http::ResponseWriter;

std::string Render(std::string_view css, std::string_view name,
                   const std::vector<LandingPageLinks>& links, std::string_view version) {
  Result<LandingPageHandler> handler = NewLandingPage(css, name, links, version);
  EXPECT_TRUE(handler.has_value()) << handler.error().Message();
  if (!handler) return {};
  ResponseWriter writer;
  handler->ServeHTTP(writer, Request("GET", "/", {}));
  return writer.Body();
}

// Checks that `parts` occur in `page` in this order, without overlapping.
void ExpectInOrder(const std::string& page, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const std::string& part : parts) {
    size_t found = page.find(part, at);
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << part;
    at = found + part.size();
  }
}

TEST(LandingPageTest, WholePageForSmallInputs) {
  const std::string want =
      "\n"
      "<!DOCTYPE html>\n"
      "<html lang=\"en\">\n"
      "<head>\n"
      "\t<meta charset=\"UTF-8\">\n"
      "\t<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
      "\t<link rel=\"icon\" type=\"image/x-icon\" href=\"/favicon.ico\">\n"
      "\t<title>n</title>\n"
      "\t<style>\n"
      "b{}\n"
      "\t</style>\n"
      "</head>\n"
      "<body>\n"
      "\t<h1>n</h1>\n"
      "\t<ul>\n"
      "\t\t\n"
      "\t\t<li><a href=\"/a\">A</a></li>\n"
      "\t\t\n"
      "\t\t<li><a href=\"/b\">B</a></li>\n"
      "\t\t\n"
      "\t</ul>\n"
      "\t<p class=\"version\">Version: 2</p>\n"
      "</body>\n"
      "</html>\n";
  EXPECT_EQ(Render("b{}", "n", {{"/a", "A"}, {"/b", "B"}}, "2"), want);
}

TEST(LandingPageTest, DefaultPageStructure) {
  const std::string page = Render("", "quillon", {{"/metrics", "Metrics"}}, "1.0.0");
  ASSERT_TRUE(page.starts_with("\n<!DOCTYPE html>\n")) << page.substr(0, 40);
  ExpectInOrder(page,
                {
                    "<head>",
                    "<meta charset=\"UTF-8\">",
                    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">",
                    "<link rel=\"icon\" type=\"image/x-icon\" href=\"/favicon.ico\">",
                    "<title>quillon</title>",
                    "<style>\n" + std::string(DefaultLandingPageCSS()) + "\n\t</style>",
                    "</head>",
                    "<body>",
                    "<h1>quillon</h1>",
                    "<ul>",
                    "<li><a href=\"/metrics\">Metrics</a></li>",
                    "</ul>",
                    "<p class=\"version\">Version: 1.0.0</p>",
                    "</body>",
                });
  EXPECT_EQ(page.find("<li>"), page.rfind("<li>")) << "exactly one list item";
}

TEST(LandingPageTest, LinksAndValuesAreInsertedAsGiven) {
  struct Case {
    std::string name;
    std::vector<LandingPageLinks> links;
    std::string version;
    std::vector<std::string> want_in_order;
  };
  const std::vector<Case> cases = {
      {"other metrics path",
       {{"/stats", "Metrics"}},
       "1.0.0",
       {"<li><a href=\"/stats\">Metrics</a></li>", "Version: 1.0.0"}},
      {"quote and angle brackets unescaped",
       {{"/m\"<b>x</b>", "Metrics"}},
       "1.0.0",
       {"<li><a href=\"/m\"<b>x</b>\">Metrics</a></li>"}},
      {"ampersand and apostrophe unescaped",
       {{"/m?a=1&b='2'", "A & B"}},
       "v<1>",
       {"<a href=\"/m?a=1&b='2'\">A & B</a>", "<p class=\"version\">Version: v<1></p>"}},
      {"relative link", {{"metrics", "Metrics"}}, "1.0.0", {"<a href=\"metrics\">Metrics</a>"}},
      {"two links keep their order",
       {{"/one", "One"}, {"/two", "Two"}},
       "3",
       {"<a href=\"/one\">One</a>", "<a href=\"/two\">Two</a>", "Version: 3"}},
      {"no links", {}, "1.0.0", {"<ul>\n\t\t\n\t</ul>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string page = Render("", "quillon", c.links, c.version);
    ExpectInOrder(page, c.want_in_order);
    size_t items = 0;
    for (size_t at = page.find("<li>"); at != std::string::npos; at = page.find("<li>", at + 1)) {
      ++items;
    }
    EXPECT_EQ(items, c.links.size());
  }
}

TEST(LandingPageTest, StyleSheet) {
  const std::string_view builtin = DefaultLandingPageCSS();
  // Each rule is given twice: only the second copy adds the loops.
  const size_t second_body = builtin.find("body {", builtin.find("body {") + 1);
  ASSERT_NE(second_body, std::string_view::npos);
  EXPECT_EQ(builtin.find("animation:"), builtin.find("animation:", second_body));

  // A given sheet replaces the built-in one and passes through untouched.
  const std::string css = "p::before { content: \"<&>\"; font-family: 'A B'; }";
  const std::string page = Render(css, "quillon", {}, "1");
  EXPECT_NE(page.find("\t<style>\n" + css + "\n\t</style>"), std::string::npos);
  EXPECT_EQ(page.find("#6e7dff"), std::string::npos);
}

TEST(LandingPageTest, ServeHTTP) {
  Result<LandingPageHandler> handler =
      NewLandingPage("", "quillon", {{"/metrics", "Metrics"}}, "1.0.0");
  ASSERT_TRUE(handler.has_value());
  const std::string page = Render("", "quillon", {{"/metrics", "Metrics"}}, "1.0.0");

  struct Case {
    std::string method;
    std::string target;
    int want_status;
  };
  const std::vector<Case> cases = {
      {"GET", "/", 200},         {"POST", "/", 200},        {"HEAD", "/", 200},
      {"GET", "/?x=1", 200},     {"GET", "/anything", 404}, {"GET", "/index.html", 404},
      {"GET", "/metrics/", 404}, {"DELETE", "/a/b", 404},   {"GET", "*", 404},
      {"GET", "//", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    ResponseWriter writer;
    handler->ServeHTTP(writer, Request(c.method, c.target, {}));
    EXPECT_EQ(writer.Status(), c.want_status);
    if (c.want_status == 200) {
      EXPECT_EQ(writer.Header("Content-Type"), "text/html; charset=UTF-8");
      EXPECT_EQ(writer.Body(), page);
    } else {
      EXPECT_EQ(writer.Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(writer.Header("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(writer.Body(), "404 page not found\n");
    }
  }
}

uint32_t Le(std::string_view bytes, size_t at, size_t width) {
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i) {
    value |= uint32_t{static_cast<uint8_t>(bytes[at + i])} << (8 * i);
  }
  return value;
}

TEST(FaviconTest, IcoStructure) {
  const std::string_view ico = FaviconFile();
  ASSERT_EQ(ico.size(), 4286u);

  struct Field {
    std::string name;
    size_t offset;
    size_t width;
    uint32_t want;
  };
  const std::vector<Field> fields = {
      {"reserved", 0, 2, 0},
      {"type icon", 2, 2, 1},
      {"image count", 4, 2, 1},
      {"entry width", 6, 1, 32},
      {"entry height", 7, 1, 32},
      {"entry colour count", 8, 1, 0},
      {"entry reserved", 9, 1, 0},
      {"entry planes", 10, 2, 1},
      {"entry bits per pixel", 12, 2, 32},
      {"entry image bytes", 14, 4, 4264},
      {"entry image offset", 18, 4, 22},
      {"info header size", 22, 4, 40},
      {"info width", 26, 4, 32},
      {"info height, colour and mask rows", 30, 4, 64},
      {"info planes", 34, 2, 1},
      {"info bits per pixel", 36, 2, 32},
      {"info compression BI_RGB", 38, 4, 0},
      {"info image size", 42, 4, 4096},
      {"info x resolution", 46, 4, 0},
      {"info y resolution", 50, 4, 0},
      {"info colours used", 54, 4, 0},
      {"info colours important", 58, 4, 0},
  };
  for (const Field& f : fields) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(Le(ico, f.offset, f.width), f.want);
  }
  EXPECT_EQ(22u + 40u + 4096u + 128u, ico.size()) << "pixels and a 128-byte mask fill the rest";
}

TEST(FaviconTest, MaskMatchesAlpha) {
  const std::string_view ico = FaviconFile();
  ASSERT_EQ(ico.size(), 4286u);
  const std::string_view pixels = ico.substr(62, 4096);
  const std::string_view mask = ico.substr(62 + 4096, 128);
  auto alpha = [&](int x, int y) {  // y counts from the top
    return static_cast<uint8_t>(pixels[((31 - y) * 32 + x) * 4 + 3]);
  };
  int transparent = 0, opaque = 0;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const bool masked = (static_cast<uint8_t>(mask[(31 - y) * 4 + x / 8]) >> (7 - x % 8)) & 1;
      EXPECT_EQ(masked, alpha(x, y) == 0) << "pixel " << x << "," << y;
      transparent += alpha(x, y) == 0;
      opaque += alpha(x, y) == 255;
    }
  }
  // A rounded tile: clear corners, a solid middle.
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(31, 31), 0);
  EXPECT_EQ(alpha(16, 16), 255);
  EXPECT_GT(transparent, 100);
  EXPECT_GT(opaque, 700);
}

TEST(FaviconTest, ServeHTTP) {
  const favicon icon = NewFavicon();
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/favicon.ico"}, {"HEAD", "/favicon.ico"}, {"POST", "/other"}}) {
    SCOPED_TRACE(method + " " + target);
    ResponseWriter writer;
    icon.ServeHTTP(writer, Request(method, target, {}));
    EXPECT_EQ(writer.Status(), 200);
    EXPECT_EQ(writer.Header("Content-Type"), "image/x-icon");
    EXPECT_EQ(writer.Body(), FaviconFile());
  }
}

}  // namespace
}  // namespace quillon::server
