// Bytes a peer sends on one connection, through the exchange's steps (the
// code that answers peers, over a scripted stream), the router and the
// program's routes, to the bytes the server would send back. The first byte
// chooses how the stream behaves: the pieces its reads and writes move,
// waits between them, TLS-like whole replies and pending bytes, a peer that
// stays open; the same bytes must come out however they are moved.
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

// The replies before a last reply to a bad head, and whether there is one.
// Beast finds a bad start line early when it comes whole, and only once the
// head has ended when it came in pieces, so a head both broken and over the
// limit may be answered 400 or 431 as the reads fell.
std::string_view BeforeHeadFailure(std::string_view out, bool& failed) {
  size_t last = out.rfind("HTTP/1.1 4");
  failed = last != std::string_view::npos &&
           (out.substr(last).starts_with("HTTP/1.1 400 ") ||
            out.substr(last).starts_with("HTTP/1.1 431 ")) &&
           out.substr(last).find("Connection: close\r\n") != std::string_view::npos;
  return failed ? out.substr(0, last) : out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const http::Router& router = Routes();
  uint8_t how = data[0];
  std::string input(FuzzText(data + 1, size - 1));
  http::WorkerSettings settings;
  settings.handler = [&](http::ResponseWriter& w, const http::Request& r) { router.ServeHTTP(w, r); };
  // A small head limit too, so the 431 path is reached with short inputs.
  settings.maxHeaderBytes = (how & 1) != 0 ? size_t{256} : http::kDefaultMaxHeaderBytes;
  std::string whole;
  {
    http::ScriptedHost host(settings);
    http::ScriptedStream stream(http::Script{.input = input});
    http::ScriptEnd end = http::RunScript(stream, host);
    whole = stream.Output();
    FUZZ_CHECK(whole.empty() || whole.starts_with("HTTP/1."));
    FUZZ_CHECK(host.leased == 0);
    FUZZ_CHECK(!end.stalled);
  }
  static constexpr size_t kPieces[] = {1, 2, 7, 4096};
  http::Script script{.input = input,
                      .readPiece = kPieces[(how >> 1) & 3],
                      .writePiece = kPieces[(how >> 3) & 3],
                      .waitBetween = (how & 0x20) != 0,
                      .tlsLike = (how & 0x40) != 0,
                      .staysOpen = (how & 0x80) != 0};
  http::ScriptedHost host(settings);
  http::ScriptedStream stream(script);
  http::ScriptEnd end = http::RunScript(stream, host);
  FUZZ_CHECK(host.leased == 0 || end.stalled);
  if (!script.staysOpen) {
    bool failed_whole = false;
    bool failed_pieces = false;
    FUZZ_CHECK(stream.Output() == whole ||
               (BeforeHeadFailure(stream.Output(), failed_pieces) ==
                    BeforeHeadFailure(whole, failed_whole) &&
                failed_pieces && failed_whole));
  } else {
    // A peer that stays open may leave the last request waiting for more.
    FUZZ_CHECK(whole.starts_with(stream.Output()) || end.closed);
  }
  return 0;
}
