// The exchange's steps driven over a script, as the worker drives them over
// a socket: the table of requests and their replies (whole, and cut into
// pieces at every byte), the head limit for every layout of a head, and the
// behaviours that depend on how the stream behaves (bodies, admission,
// pending TLS bytes, reloads). Then the reply's wire form.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/beast/http.hpp>

#include "platform/auth/users.h"
#include "platform/auth/verifier.h"
#include "platform/http/exchange.h"
#include "platform/http/scripted.h"

namespace quillon::platform::http {
namespace {

// Status lines of every reply in a wire transcript, in order.
std::vector<std::string> StatusLines(const std::string& wire) {
  std::vector<std::string> lines;
  size_t at = 0;
  // A match anywhere in the transcript counts, so a header value or body containing "HTTP/1."
  // would add a false entry; the handlers used here write no such text.
  while ((at = wire.find("HTTP/1.", at)) != std::string::npos) {
    size_t end = wire.find("\r\n", at);
    lines.push_back(wire.substr(at, end - at));
    // Going on from the line's end keeps the search from finding the same match again. If no CRLF
    // followed, end is npos: the entry was the rest of the wire, and the next find ends the loop.
    at = end;
  }
  return lines;
}

// The reply's body names the request it answers, "GET /a" for example, so a body also shows which
// request was served. The throw comes before any write, so nothing of a 200 reply has been
// produced when it leaves the handler.
void Echo(ResponseWriter& w, const Request& r) {
  if (r.Path() == "/throw") throw std::runtime_error("handler bug");
  w.Write(std::string(r.Method()) + " " + std::string(r.Path()));
}

TEST(HandleRawRequest, AnswersLikeTheServer) {
  struct Case {
    const char* name;
    // A std::string rather than a C string, since the garbage case starts with a NUL byte and has
    // to give its length, 13, explicitly.
    std::string input;
    size_t limit;
    // The number of entries matters as much as their text: a second line proves the connection
    // went on to the next request, and a missing one proves it stopped. The throwing handler, for
    // instance, gets one 500 and the request behind it gets no reply.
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
    // Only status lines are compared, so this table says nothing of other headers or bodies. A
    // body cut short still gives 200 because Echo answers without reading the body.
    EXPECT_EQ(StatusLines(HandleRawRequest(c.input, Echo, c.limit)), c.want);
  }
}

// The same table again with the stream handing out and taking one byte at a
// time, and waiting between bytes: the bytes sent are the same.
TEST(Exchange, PiecesAndWaitsChangeNoByte) {
  const std::string inputs[] = {
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\nConnection: close\r\n\r\nGET /c HTTP/1.1\r\n\r\n",
      "POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET /b HTTP/1.1\r\n\r\n",
      "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\nHEAD /b HTTP/1.1\r\n\r\n",
      "GET /a HTTP/1.1\r\nX: " + std::string(100, 'a') + "\r\n\r\n",
      "GET /throw HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n",
  };
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input);
    WorkerSettings settings;
    settings.handler = Echo;
    // Small enough that the input with a 100-byte field, a head of 124 bytes, goes over it, while
    // the longest of the other heads, the chunked POST at 48 bytes, stays under.
    settings.maxHeaderBytes = 64;
    std::string whole;
    {
      // The reference run: the whole input is available at once, with no forced waits. Each run
      // gets its own host and stream, so nothing carries over from one to the next.
      ScriptedHost host(settings);
      ScriptedStream stream(Script{.input = input});
      RunScript(stream, host);
      whole = stream.Output();
    }
    // Both kinds of stream are compared with the same reference, so the plain and the TLS-like run
    // must also agree with each other.
    for (bool tls_like : {false, true}) {
      ScriptedHost host(settings);
      ScriptedStream stream(Script{.input = input,
                                   .readPiece = 1,
                                   .writePiece = 1,
                                   .waitBetween = true,
                                   .tlsLike = tls_like});
      ScriptEnd end = RunScript(stream, host);
      EXPECT_EQ(stream.Output(), whole);
      // Guards the test itself: without a single wait the run would not have exercised resuming,
      // and equal output would prove little.
      EXPECT_GT(end.waits, 0u);
      EXPECT_EQ(host.leased, 0u);  // every reply's buffers came back
    }
  }
}

// Counted from the request line's first byte through the blank line's CRLF:
// a head of exactly the limit is served, one byte more gets 431, however its
// bytes are laid out.
TEST(Exchange, HeadLimitIsExactForEveryLayout) {
  constexpr size_t kLimit = kDefaultMaxHeaderBytes;
  // Each makes a head of `size` bytes.
  struct Layout {
    const char* name;
    // A plain function pointer is enough because none of the lambdas captures anything.
    std::string (*make)(size_t size);
  } layouts[] = {
      {"long target",
       [](size_t size) {
         // The fixed part is 27 bytes. The target is padded with size - 27 letters between "GET /"
         // and the remaining 22 bytes, which gives 5 + (size - 27) + 22 = size.
         std::string fixed = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
         return "GET /" + std::string(size - fixed.size(), 'a') + fixed.substr(5);
       }},
      {"large field after short ones",
       [](size_t size) {
         std::string head = "GET / HTTP/1.1\r\nHost: x\r\nA: 1\r\nB: 2\r\n";
         // Used only to measure the field without its value, 9 bytes. The further 2 taken off
         // below are the blank line's CRLF: 37 bytes of head so far, 9 here and 2 there leave size
         // - 48 for the value.
         std::string field = "X-Big: \r\n";
         head += "X-Big: " + std::string(size - head.size() - field.size() - 2, 'v') + "\r\n";
         return head + "\r\n";
       }},
      {"large field first",
       [](size_t size) {
         std::string head = "GET / HTTP/1.1\r\n";
         // The blank line is already part of this tail, so the value's length needs no separate 2
         // bytes taken off, unlike in the layout before.
         std::string tail = "Host: x\r\n\r\n";
         std::string field = "X-Big: \r\n";
         head += "X-Big: " + std::string(size - head.size() - field.size() - tail.size(), 'v') +
                 "\r\n";
         return head + tail;
       }},
      {"a thousand fields of 1 KB",
       [](size_t size) {
         std::string head = "GET / HTTP/1.1\r\n";
         for (int i = 0; i < 1000; ++i) {
           // Names grow with the index, so the value shrinks to keep each field at exactly 1024
           // bytes with its CRLF: "X-0: " is 5 bytes, leaving 1017 for the value and 2 for the
           // line end.
           std::string name = "X-" + std::to_string(i) + ": ";
           head += name + std::string(1024 - name.size() - 2, 'v') + "\r\n";
         }
         std::string field = "X-Last: \r\n";
         // The last field takes up what remains. The head already holds 16 + 1000 * 1024 = 1024016
         // bytes, so size must be at least 1024028; with a smaller limit the unsigned subtraction
         // would wrap around to a huge length.
         head += "X-Last: " + std::string(size - head.size() - field.size() - 2, 'v') + "\r\n";
         return head + "\r\n";
       }},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    std::string at_limit = layout.make(kLimit);
    std::string over = layout.make(kLimit + 1);
    // The layouts compute their padding by hand, so the sizes are checked before the replies are.
    // A head one byte off would make the results below meaningless, hence ASSERT, which ends the
    // test.
    ASSERT_EQ(at_limit.size(), kLimit);
    ASSERT_EQ(over.size(), kLimit + 1);
    // No limit is passed here, so the test also depends on the default argument being the same
    // value as kLimit.
    EXPECT_EQ(StatusLines(HandleRawRequest(at_limit, Echo)), std::vector<std::string>{"HTTP/1.1 200 OK"});
    EXPECT_EQ(StatusLines(HandleRawRequest(over, Echo)),
              std::vector<std::string>{"HTTP/1.1 431 Request Header Fields Too Large"});
  }
}

// A fixture for what depends on the stream and the host: a script runs
// through a host with settings and, when given, a web configuration.
class Scripted : public ::testing::Test {
 protected:
  // Each call builds a new host and stream from the current settings and overwrites output. A test
  // that runs twice must therefore check the first output before the second call.
  ScriptEnd Run(Script script) {
    ScriptedHost host(settings);
    // An empty function counts as false; the host then keeps whatever it was built with.
    if (served) host.served = served;
    ScriptedStream stream(std::move(script));
    ScriptEnd end = RunScript(stream, host);
    // Copied out because the stream is gone once this returns.
    output = stream.Output();
    return end;
  }

  // A configuration with one user. In the tests below, a request without credentials gets 401
  // under it.
  static std::shared_ptr<secure::Version> WithUsers() {
    auto version = std::make_shared<secure::Version>();
    version->users = std::make_shared<auth::Users>(std::map<std::string, std::string>{
        {"prom", "$2y$10$mDwo.lAisC94iLAyP81MCesa29IzH37oigHC/42V2pdJlUprsJPze"}});
    return version;
  }

  void SetUp() override {
    // Defaults for each test. A test may change them up to its call of Run, which is where they
    // are handed to the host.
    settings.handler = Echo;
    settings.maxHeaderBytes = kDefaultMaxHeaderBytes;
  }

  WorkerSettings settings;
  std::function<std::shared_ptr<const secure::Version>()> served;
  std::string output;
};

// Field storage passes from request to request; no field of an earlier
// request shows in a later one.
TEST_F(Scripted, FieldsOfAnEarlierRequestNeverShowInALaterOne) {
  settings.handler = [](ResponseWriter& w, const Request& r) {
    for (const char* name : {"Authorization", "A", "B"}) {
      bool found = false;
      // The flag tells an absent field from one with an empty value, so a leftover name would show
      // up even if its value had been cleared.
      std::string_view value = r.Header(name, &found);
      if (found) w.Write(std::string(name) + "=" + std::string(value) + ";");
    }
  };
  // The requests carry three fields, then one, then none, so stale storage would have something to
  // reveal in both later replies. B appears twice with different values, which would expose an old
  // value kept under a reused name.
  Run({.input = "GET / HTTP/1.1\r\nAuthorization: Basic eDp5\r\nA: 1\r\nB: 2\r\n\r\n"
                "GET / HTTP/1.1\r\nB: 3\r\n\r\n"
                "GET / HTTP/1.1\r\n\r\n"});
  std::vector<std::string> bodies;
  // A body runs from a blank line to the next "HTTP/1.1", or to the end of the output for the last
  // reply. This works because the handler writes neither marker into a body.
  for (size_t at = 0; (at = output.find("\r\n\r\n", at)) != std::string::npos; at += 4) {
    size_t next = output.find("HTTP/1.1", at);
    bodies.push_back(output.substr(at + 4, next == std::string::npos ? next : next - at - 4));
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"Authorization=Basic eDp5;A=1;B=2;", "B=3;", ""}));
}

TEST_F(Scripted, BodyOverTheDrainLimitClosesTheConnection) {
  // 64 KiB over the limit. Echo doesn't read the body, so it is left to the exchange to discard it
  // or give up.
  std::string body(kMaxDiscardedBody + 64 * 1024, 'b');
  ScriptEnd end = Run({.input = "POST /a HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body + "GET /b HTTP/1.1\r\n\r\n"});
  // The one status line shows that the POST was answered and that the request behind its body was
  // not served.
  EXPECT_TRUE(end.closed);
  EXPECT_EQ(StatusLines(output), std::vector<std::string>{"HTTP/1.1 200 OK"});
  // Under the limit the body is read past and the next request served.
  body.resize(kMaxDiscardedBody - 1024);
  Run({.input = "POST /a HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                body + "GET /b HTTP/1.1\r\n\r\n"});
  EXPECT_EQ(StatusLines(output), (std::vector<std::string>{"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"}));
}

TEST_F(Scripted, ExpectContinueWithABodyThatNeverComesCloses) {
  // The stream stays open but the body doesn't arrive, so an exchange that waited for those 10
  // bytes would hang. It has to answer, announce the close in the reply and then close.
  ScriptEnd end = Run({.input = "POST /a HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n",
                       .staysOpen = true});
  EXPECT_TRUE(end.closed);
  EXPECT_FALSE(end.stalled);
  EXPECT_NE(output.find("\r\nConnection: close\r\n"), std::string::npos) << output;
}

// Bytes a TLS session has decrypted already wake no readiness wait: the
// exchange must go on to them rather than rest.
TEST_F(Scripted, PipelinedRequestsOverTlsAreServedWithoutARest) {
  std::string one = "GET /a HTTP/1.1\r\n\r\n";
  // Each read yields exactly one 19-byte request, so after the first reply the rest is still held
  // in the stream rather than in the exchange's own buffer.
  ScriptEnd end = Run({.input = one + one + one, .readPiece = one.size(), .tlsLike = true});
  EXPECT_EQ(StatusLines(output), std::vector<std::string>(3, "HTTP/1.1 200 OK"));
  // All three replies came out of a single exchange, so it did not rest between requests.
  EXPECT_EQ(end.exchanges, 1u);
  EXPECT_FALSE(end.closed);
}

TEST_F(Scripted, KeepAliveConnectionSeesReloadedUsersAtItsNextRequest) {
  auto open = std::make_shared<secure::Version>();
  auto guarded = WithUsers();
  int asked = 0;
  // Relies on the configuration being asked for once per request: the first call gives the version
  // without users, later ones the guarded version. A second call during the first request would
  // turn its 200 into 401. The captured locals outlive the only Run that calls this.
  served = [&]() -> std::shared_ptr<const secure::Version> { return asked++ == 0 ? open : guarded; };
  auth::Verifier verifier;
  // The settings hold a plain pointer, so the verifier must live until Run returns.
  settings.verifier = &verifier;
  Run({.input = "GET /a HTTP/1.1\r\n\r\nGET /a HTTP/1.1\r\n\r\n"});
  EXPECT_EQ(StatusLines(output),
            (std::vector<std::string>{"HTTP/1.1 200 OK", "HTTP/1.1 401 Unauthorized"}));
}

TEST_F(Scripted, VerifierQueueFullAnswers503WithRetryAfter) {
  auto guarded = WithUsers();
  served = [&] { return guarded; };
  // With no room in the queue, a password check that needs a thread is turned away at once, which
  // makes the 503 certain rather than a matter of timing.
  auth::Verifier verifier({.threads = 1, .queueLimit = 0});
  settings.verifier = &verifier;
  // "prom:secret": a check the cache cannot answer.
  ScriptEnd end = Run({.input = "GET /a HTTP/1.1\r\nAuthorization: Basic cHJvbTpzZWNyZXQ=\r\n\r\n"
                                "GET /a HTTP/1.1\r\n\r\n"});
  // The second request carries no credentials, so it is refused with 401 without needing the
  // queue. That it is answered at all shows the connection outlived the 503.
  EXPECT_EQ(StatusLines(output), (std::vector<std::string>{"HTTP/1.1 503 Service Unavailable",
                                                           "HTTP/1.1 401 Unauthorized"}));
  EXPECT_NE(output.find("\r\nRetry-After: 1\r\n"), std::string::npos) << output;
  EXPECT_FALSE(end.closed);
}

TEST_F(Scripted, WebConfigHeadersOnRepliesToBadAndTooLargeHeads) {
  auto version = std::make_shared<secure::Version>();
  version->config.http.headers = {{"X-Frame-Options", "deny"}};
  served = [&] { return version; };
  // The first input fails on the control byte in its method, well within the limit; the second is
  // well formed but its target alone exceeds 64 bytes.
  settings.maxHeaderBytes = 64;
  for (std::string input : {std::string("BAD\x01 / HTTP/1.1\r\n\r\n"),
                            "GET /" + std::string(100, 'a') + " HTTP/1.1\r\n\r\n"}) {
    SCOPED_TRACE(input);
    ScriptEnd end = Run({.input = input});
    EXPECT_TRUE(end.closed);
    // Matches either error, 400 or 431; what matters here is that both refusals, made before the
    // handler is reached, carry the configured header.
    EXPECT_TRUE(output.starts_with("HTTP/1.1 4")) << output;
    EXPECT_NE(output.find("\r\nX-Frame-Options: deny\r\n"), std::string::npos) << output;
  }
}

TEST(HandleRawRequest, HeadGetsLengthWithoutBody) {
  std::string wire = HandleRawRequest("HEAD /abc HTTP/1.1\r\n\r\n", Echo);
  // Echo writes "HEAD /abc", which is 9 bytes; the length is announced as if the body were sent.
  EXPECT_NE(wire.find("Content-Length: 9\r\n"), std::string::npos) << wire;
  // Nothing follows the blank line, so the body the handler wrote was held back.
  EXPECT_TRUE(wire.ends_with("\r\n\r\n")) << wire;
}

TEST(HandleRawRequest, RequestCutAnywhereGets400) {
  std::string request = "GET /abc HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n\r\n";
  std::string once = HandleRawRequest(request, Echo);
  // Checks that the uncut request is served, so that the 400s below come from the cut and not from
  // the request itself.
  EXPECT_NE(once.find("\r\n\r\nGET /abc"), std::string::npos) << once;
  // The last cut, at 37 of 38 bytes, lacks only the final line feed and still counts as
  // incomplete.
  for (size_t cut = 0; cut < request.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::vector<std::string> want;
    // A cut at 0 sends nothing, and a connection that sent nothing gets no reply at all.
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
    // Beast's numbering, major times ten plus minor: 11 is HTTP/1.1 and 10 is HTTP/1.0.
    unsigned version;
    bool keep_alive;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  // Both versions appear with and without keep-alive, because the Connection header is needed only
  // where the choice differs from the version's default: close on 1.1, keep-alive on 1.0.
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
  // One fixed date goes into both replies; with the current time the bytes could differ between
  // them.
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
    // Unlike set, insert does not replace a field of the same name, and fields are serialized in
    // the order they were added, so header order is compared too.
    for (const auto& [name, value] : c.headers) reply.insert(name, value);
    // The order of these calls fixes the expected order of the fields: Date, then Connection if
    // one is needed, then Content-Length.
    reply.set(bhttp::field::date, date);
    reply.keep_alive(c.keep_alive);
    reply.body() = c.body;
    reply.content_length(c.body.size());
    std::ostringstream beast;
    beast << reply;
    // AppendReplyHead gives only the head, while Beast's stream output holds head and body, so the
    // body is added before comparing.
    EXPECT_EQ(mine + c.body, beast.str());
  }
}

// The web configuration's headers go after the handler's, and one the
// handler set itself keeps the handler's value, whatever the case of its name.
TEST(AppendReplyHead, ExtraHeadersNeverOverrideTheHandlers) {
  ResponseWriter writer;
  writer.SetHeader("Content-Type", "text/plain");
  // Lower case on purpose: the configured name differs from it only in case and must still be
  // recognised as the same header.
  writer.SetHeader("x-frame-options", "sameorigin");
  const ExtraHeaders extra{{"Strict-Transport-Security", "max-age=60"},
                           {"X-Frame-Options", "deny"}};
  std::string head;
  AppendReplyHead(head, writer, kHttp11, Persist::kKeepAlive, "D", &extra);
  // The handler set no status and wrote no body, which gives 200 and a length of 0. There is no
  // Connection line because keep-alive is the default in HTTP/1.1.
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
