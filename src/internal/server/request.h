#pragma once

#include <functional>
#include <span>

#include "platform/errors/error.h"
#include "platform/http/message.h"

namespace quillon::server {

class Request;

// A middleware: inspects the request and may refuse it by setting Error and
// writing the reply (usually through Fail).
using HandlerFunc = std::function<void(Request&)>;

// What the middleware chain passes along for one request on the metrics
// route. Lives on the serving connection's stack for that one request.
class Request {
 public:
  Request(platform::http::ResponseWriter& writer, const platform::http::Request& request)
      : ResponseWriter(writer), HttpRequest(request) {}

  // Writes the refusal: Content-Type text/html, `code`, and Error's text as
  // the whole body. Only called once Error is set.
  void Fail(int code);

  platform::http::ResponseWriter& ResponseWriter;
  const platform::http::Request& HttpRequest;
  quillon::Error Error;
  // The server's middleware list; it does not change while serving, so a
  // view is as good as a copy and costs nothing per request.
  std::span<const HandlerFunc> handlers;
};

// A record for the pair, with no error and no middleware.
Request NewRequest(platform::http::ResponseWriter& writer, const platform::http::Request& request);

}  // namespace quillon::server
