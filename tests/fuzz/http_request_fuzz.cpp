// Bytes a peer sends on one connection, through the request parser, the
// router and the program's routes, to the bytes the server would send back.
#include <memory>

#include "fuzz.h"
#include "internal/server/head.h"
#include "internal/server/landpage.h"
#include "platform/http/scripted.h"
#include "platform/http/router.h"

namespace {

namespace http = quillon::platform::http;

const http::Router& Routes() {
  static const http::Router* router = [] {
    auto* r = new http::Router();
    FUZZ_CHECK(!r->Handle("/metrics", [](http::ResponseWriter& w, const http::Request& req) {
      // Touch what the metrics handler reads from a request.
      w.SetHeader("Content-Type", "text/plain");
      w.Write(req.Header("Accept"));
      w.Write(req.Header("Accept-Encoding"));
      w.Write(req.RawQuery());
    }));
    auto page = quillon::server::NewLandingPage("", "quillon", {{"/metrics", "Metrics"}}, "1.0.0");
    FUZZ_CHECK(page.has_value());
    FUZZ_CHECK(!r->Handle("/", [page = std::move(*page)](http::ResponseWriter& w,
                                                         const http::Request& req) {
      page.ServeHTTP(w, req);
    }));
    FUZZ_CHECK(!r->Handle("/favicon.ico", [icon = quillon::server::NewFavicon()](
                                              http::ResponseWriter& w, const http::Request& req) {
      icon.ServeHTTP(w, req);
    }));
    return r;
  }();
  return *router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const http::Router& router = Routes();
  // A small head limit too, so the 431 path is reached with short inputs.
  for (size_t limit : {http::kDefaultMaxHeaderBytes, size_t{256}}) {
    std::string out = http::HandleRawRequest(
        FuzzText(data, size),
        [&](http::ResponseWriter& w, const http::Request& r) { router.ServeHTTP(w, r); }, limit);
    FUZZ_CHECK(out.empty() || out.starts_with("HTTP/1."));
  }
  return 0;
}
