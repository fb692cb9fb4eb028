#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/beast/http.hpp>

#include "platform/http/scripted.h"

namespace quillon::platform::http {
namespace {

// Status lines of every reply in a wire transcript, in order.
std::vector<std::string> StatusLines(const std::string& wire) {
  std::vector<std::string> lines;
  size_t at = 0;
  while ((at = wire.find("HTTP/1.", at)) != std::string::npos) {
    size_t end = wire.find("\r\n", at);
    lines.push_back(wire.substr(at, end - at));
    at = end;
  }
  return lines;
}

void Echo(ResponseWriter& w, const Request& r) {
  if (r.Path() == "/throw") throw std::runtime_error("handler bug");
  w.Write(std::string(r.Method()) + " " + std::string(r.Path()));
}

TEST(HandleRawRequest, AnswersLikeTheServer) {
  struct Case {
    const char* name;
    std::string input;
    size_t limit;
    std::vector<std::string> want;
  } cases[] = {
      {"one request", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", kDefaultMaxHeaderBytes,
       {"HTTP/1.1 200 OK"}},
      {"pipelined, close ends", "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\nConnection: close\r\n\r\n"
       "GET /c HTTP/1.1\r\n\r\n", kDefaultMaxHeaderBytes, {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"}},
      {"http/1.0 closes", "GET / HTTP/1.0\r\n\r\nGET / HTTP/1.0\r\n\r\n", kDefaultMaxHeaderBytes,
       {"HTTP/1.0 200 OK"}},
      {"garbage", std::string("\x00\x01garbage\r\n\r\n", 13), kDefaultMaxHeaderBytes,
       {"HTTP/1.1 400 Bad Request"}},
      {"truncated head", "GET /a HTTP/1.1\r\nHos", kDefaultMaxHeaderBytes,
       {"HTTP/1.1 400 Bad Request"}},
      {"head over the limit", "GET /a HTTP/1.1\r\nX: " + std::string(100, 'a') + "\r\n\r\n", 64,
       {"HTTP/1.1 431 Request Header Fields Too Large"}},
      {"body skipped", "POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET /b HTTP/1.1\r\n\r\n",
       kDefaultMaxHeaderBytes, {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"}},
      {"chunked body skipped",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\nGET /b HTTP/1.1\r\n\r\n",
       kDefaultMaxHeaderBytes, {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"}},
      {"body cut short", "POST /a HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc", kDefaultMaxHeaderBytes,
       {"HTTP/1.1 200 OK"}},
      {"throwing handler", "GET /throw HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n",
       kDefaultMaxHeaderBytes, {"HTTP/1.1 500 Internal Server Error"}},
      {"nothing sent", "", kDefaultMaxHeaderBytes, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StatusLines(HandleRawRequest(c.input, Echo, c.limit)), c.want);
  }
}

TEST(HandleRawRequest, HeadGetsLengthWithoutBody) {
  std::string wire = HandleRawRequest("HEAD /abc HTTP/1.1\r\n\r\n", Echo);
  EXPECT_NE(wire.find("Content-Length: 9\r\n"), std::string::npos) << wire;
  EXPECT_TRUE(wire.ends_with("\r\n\r\n")) << wire;
}

TEST(HandleRawRequest, RequestCutAnywhereGets400) {
  std::string request = "GET /abc HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n\r\n";
  std::string once = HandleRawRequest(request, Echo);
  EXPECT_NE(once.find("\r\n\r\nGET /abc"), std::string::npos) << once;
  for (size_t cut = 0; cut < request.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::vector<std::string> want;
    if (cut != 0) want.push_back("HTTP/1.1 400 Bad Request");
    EXPECT_EQ(StatusLines(HandleRawRequest(request.substr(0, cut), Echo)), want);
  }
}

// The head written by hand must be the bytes Beast's own serializer gives for
// the same message, so replies did not change when the server stopped building
// Beast messages.
TEST(AppendReplyHead, SameBytesAsBeastSerializer) {
  namespace bhttp = boost::beast::http;
  struct Case {
    int status;
    unsigned version;
    bool keep_alive;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  const Case cases[] = {
      {200, 11, true, {{"Content-Type", "text/plain; version=0.0.4; charset=utf-8"}}, "m 1\n"},
      {200, 11, false, {{"Content-Type", "text/plain"}, {"Content-Encoding", "gzip"}}, "x"},
      {200, 10, true, {}, ""},
      {200, 10, false, {{"content-type", "text/html"}}, "<p>"},
      {301, 11, true, {{"Location", "/metrics?a=b"}, {"Content-Type", "text/html; charset=utf-8"}}, "moved"},
      {404, 11, true, {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
       "404 page not found\n"},
      {429, 11, true, {{"Content-Type", "text/html"}}, "rate limited"},
      {431, 11, false, {}, "431 Request Header Fields Too Large"},
      {500, 10, false, {}, std::string(70000, 'b')},
      {599, 11, true, {}, ""},
  };
  const std::string date = "Wed, 16 Dec 2026 03:30:00 GMT";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ResponseWriter writer;
    for (const auto& [name, value] : c.headers) writer.SetHeader(name, value);
    writer.WriteHeader(c.status);
    writer.Write(c.body);
    std::string mine;
    AppendReplyHead(mine, writer, c.version, c.keep_alive ? Persist::kKeepAlive : Persist::kClose,
                    date);

    bhttp::response<bhttp::string_body> reply(static_cast<bhttp::status>(c.status), c.version);
    for (const auto& [name, value] : c.headers) reply.insert(name, value);
    reply.set(bhttp::field::date, date);
    reply.keep_alive(c.keep_alive);
    reply.body() = c.body;
    reply.content_length(c.body.size());
    std::ostringstream beast;
    beast << reply;
    EXPECT_EQ(mine + c.body, beast.str());
  }
}

// The web configuration's headers go after the handler's, and one the
// handler set itself keeps the handler's value, whatever the case of its name.
TEST(AppendReplyHead, ExtraHeadersNeverOverrideTheHandlers) {
  ResponseWriter writer;
  writer.SetHeader("Content-Type", "text/plain");
  writer.SetHeader("x-frame-options", "sameorigin");
  const ExtraHeaders extra{{"Strict-Transport-Security", "max-age=60"},
                           {"X-Frame-Options", "deny"}};
  std::string head;
  AppendReplyHead(head, writer, kHttp11, Persist::kKeepAlive, "D", &extra);
  EXPECT_EQ(head,
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: text/plain\r\n"
            "x-frame-options: sameorigin\r\n"
            "Strict-Transport-Security: max-age=60\r\n"
            "Date: D\r\n"
            "Content-Length: 0\r\n\r\n");
}

}  // namespace
}  // namespace quillon::platform::http
