#include "internal/server/request.h"

namespace quillon::server {

void Request::Fail(int code) {
  ResponseWriter.SetHeader("Content-Type", "text/html");
  ResponseWriter.WriteHeader(code);
  ResponseWriter.Write(Error.Message());
}

Request NewRequest(platform::http::ResponseWriter& writer, const platform::http::Request& request) {
  return Request(writer, request);
}

}  // namespace quillon::server
