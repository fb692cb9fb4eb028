#include <gtest/gtest.h>

#include "platform/http/message.h"
#include "platform/http/router.h"

namespace quillon::platform::http {
namespace {

TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},           {"/", "/"},          {"//metrics", "/metrics"},
      {"/a/../metrics", "/metrics"},            {"/a/./b/", "/a/b/"},
      {"/../..", "/"},     {"/m//", "/m/"},     {"metrics", "/metrics"},
      {"/a/b/..", "/a"},   {"/a/b/../", "/a/"}, {"/./", "/"},
      {"/metrics", "/metrics"},                 {"/a/b/", "/a/b/"},
      {"/.a/..b/c.", "/.a/..b/c."},             {"/a/.", "/a"},
      {"/a/..", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
    // The shortcut for a path already clean agrees.
    EXPECT_EQ(IsCleanPath(c.in), std::string_view(c.want) == c.in);
  }
}

struct RouteCase {
  const char* name;
  const char* method;
  const char* target;
  int status;
  const char* location;  // nullptr: no Location header
  const char* body;
};

class RouterTest : public ::testing::Test {
 protected:
  Router MakeRouter(const std::string& metrics_path) {
    Router router;
    auto tag = [](std::string text) {
      return [text](ResponseWriter& w, const Request&) { w.Write(text); };
    };
    EXPECT_FALSE(router.Handle(metrics_path, tag("metrics")));
    EXPECT_FALSE(router.Handle("/", [](ResponseWriter& w, const Request& r) {
      if (r.Path() != "/") return NotFound(w);
      w.Write("landing");
    }));
    EXPECT_FALSE(router.Handle("/favicon.ico", tag("icon")));
    return router;
  }

  void Check(const Router& router, const RouteCase& c) {
    SCOPED_TRACE(c.name);
    ResponseWriter w;
    router.ServeHTTP(w, Request(c.method, c.target, {}));
    EXPECT_EQ(w.Status(), c.status);
    bool found = false;
    std::string_view location = w.Header("Location", &found);
    EXPECT_EQ(found, c.location != nullptr);
    if (c.location) {
      EXPECT_EQ(location, c.location);
    }
    EXPECT_EQ(w.Body(), c.body);
  }
};

TEST_F(RouterTest, DefaultRoutes) {
  Router router = MakeRouter("/metrics");
  const RouteCase cases[] = {
      {"exact metrics", "GET", "/metrics", 200, nullptr, "metrics"},
      {"query ignored", "GET", "/metrics?x=1", 200, nullptr, "metrics"},
      {"method ignored", "POST", "/metrics", 200, nullptr, "metrics"},
      {"slash added is not a route", "GET", "/metrics/", 404, nullptr, "404 page not found\n"},
      {"double slash", "GET", "//metrics", 301, "/metrics",
       "<a href=\"/metrics\">Moved Permanently</a>.\n\n"},
      {"dot dot", "GET", "/a/../metrics", 301, "/metrics",
       "<a href=\"/metrics\">Moved Permanently</a>.\n\n"},
      {"query kept on redirect", "GET", "//metrics?y=2", 301, "/metrics?y=2",
       "<a href=\"/metrics?y=2\">Moved Permanently</a>.\n\n"},
      {"no body for HEAD redirect", "HEAD", "//metrics", 301, "/metrics", ""},
      {"no body for POST redirect", "POST", "//metrics", 301, "/metrics", ""},
      {"landing", "GET", "/", 200, nullptr, "landing"},
      {"other paths reach landing handler", "GET", "/index.html", 404, nullptr,
       "404 page not found\n"},
      {"icon", "GET", "/favicon.ico", 200, nullptr, "icon"},
      {"icon with slash", "GET", "/favicon.ico/", 404, nullptr, "404 page not found\n"},
      {"star target", "OPTIONS", "*", 400, nullptr, ""},
      {"escaped path decoded", "GET", "/%6Detrics", 200, nullptr, "metrics"},
      {"bad escape", "GET", "/%zz", 400, nullptr, "400 Bad Request"},
      {"absolute form", "GET", "http://host:1/metrics", 200, nullptr, "metrics"},
      {"absolute form without path", "GET", "http://host:1", 301, "/",
       "<a href=\"/\">Moved Permanently</a>.\n\n"},
      {"html in redirect escaped", "GET", "//a\"b", 301, "/a%22b",
       "<a href=\"/a%22b\">Moved Permanently</a>.\n\n"},
  };
  for (const RouteCase& c : cases) Check(router, c);
}

TEST_F(RouterTest, SlashEndedMetricsPath) {
  Router router = MakeRouter("/m/");
  const RouteCase cases[] = {
      {"below the pattern", "GET", "/m/x/y", 200, nullptr, "metrics"},
      {"the pattern", "GET", "/m/", 200, nullptr, "metrics"},
      {"without slash", "GET", "/m", 301, "/m/", "<a href=\"/m/\">Moved Permanently</a>.\n\n"},
      {"without slash, query kept", "GET", "/m?q=1", 301, "/m/?q=1",
       "<a href=\"/m/?q=1\">Moved Permanently</a>.\n\n"},
  };
  for (const RouteCase& c : cases) Check(router, c);
}

TEST_F(RouterTest, HostPatternNeverMatches) {
  Router router = MakeRouter("metrics");
  Check(router, {"host pattern", "GET", "/metrics", 404, nullptr, "404 page not found\n"});
}

TEST(Router, RefusesEmptyAndDuplicatePatterns) {
  Router router;
  auto noop = [](ResponseWriter&, const Request&) {};
  EXPECT_TRUE(router.Handle("", noop));
  EXPECT_FALSE(router.Handle("/", noop));
  Error duplicate = router.Handle("/", noop);
  ASSERT_TRUE(duplicate);
  EXPECT_EQ(duplicate.Message(), "http: multiple registrations for /");
}

TEST(ResponseWriterTest, SetHeaderReplacesByNameInAnyCase) {
  ResponseWriter w;
  w.SetHeader("Content-Type", "text/plain");
  w.SetHeader("X-A", "1");
  w.SetHeader("content-type", "text/html");
  ASSERT_EQ(w.Headers().size(), 2u);
  EXPECT_EQ(w.Headers()[0].name, "Content-Type");  // first-set name and place kept
  EXPECT_EQ(w.Header("CONTENT-TYPE"), "text/html");
  bool found = true;
  EXPECT_EQ(w.Header("Location", &found), "");
  EXPECT_FALSE(found);
  w.SetHeader("Location", "");
  EXPECT_EQ(w.Header("Location", &found), "");
  EXPECT_TRUE(found);
}

TEST(RequestTest, SplitsTargetAndFindsHeaders) {
  Request r("GET", "/a/b?x=1&y", {{"Accept", "a"}, {"accept-encoding", "gzip"},
                                  {"Accept-Encoding", "zstd"}});
  EXPECT_EQ(r.Path(), "/a/b");
  EXPECT_EQ(r.RawQuery(), "x=1&y");
  EXPECT_TRUE(r.HasQuery());
  EXPECT_EQ(r.Header("ACCEPT"), "a");
  EXPECT_EQ(r.HeaderValues("Accept-Encoding"), (std::vector<std::string_view>{"gzip", "zstd"}));
  bool found = true;
  EXPECT_EQ(r.Header("X-None", &found), "");
  EXPECT_FALSE(found);

  Request empty_query("GET", "/a?", {});
  EXPECT_TRUE(empty_query.HasQuery());
  EXPECT_EQ(empty_query.RawQuery(), "");
}

}  // namespace
}  // namespace quillon::platform::http
