// The server over loopback with a web configuration: the TLS handshake's
// deadline, how failed handshakes are told in the log, and basic auth's
// bcrypt checks running off the worker.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server.h"
#include "platform/log/logger.h"
#include "platform/secure/reloader.h"
#include "tls_testing.h"
#include "port_testing.h"

namespace quillon::platform::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every log line's message, kept for the test to read.
class Capture final : public log::Formatter, public log::Writer {
 public:
  Result<std::string> Format(const log::Record& record) override { return record.message + "\n"; }
  Result<size_t> Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_.append(bytes);
    return bytes.size();
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

using quillon::test::FreePort;

// A connected blocking socket whose reads give up after 10 s.
int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto give_up = Clock::now() + 10s;
  while (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
         Clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
  }
  return fd;
}

// Reads until the peer closes; what came.
std::string ReadToEnd(int fd) {
  std::string out;
  char chunk[4096];
  ssize_t n;
  while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) out.append(chunk, static_cast<size_t>(n));
  return out;
}

// One HTTP request and its reply's head over a socket (plain) or TLS.
std::string Ask(int fd, SSL* ssl, const std::string& request) {
  if (ssl != nullptr) {
    SSL_write(ssl, request.data(), static_cast<int>(request.size()));
  } else {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  }
  std::string reply;
  char chunk[4096];
  while (reply.find("\r\n\r\n") == std::string::npos) {
    int n = ssl != nullptr ? SSL_read(ssl, chunk, sizeof chunk)
                           : static_cast<int>(::recv(fd, chunk, sizeof chunk, 0));
    if (n <= 0) break;
    reply.append(chunk, static_cast<size_t>(n));
  }
  return reply;
}

class WebServer : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quillon-http-tls-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    log::StandardLogger().SetFormatter(std::make_unique<Capture>());
    log::StandardLogger().SetOutput(capture_);
  }
  void TearDown() override {
    if (server_) static_cast<void>(server_->Shutdown(Clock::now() + 10s));
    if (result_.valid()) result_.wait();
    server_.reset();
    log::StandardLogger().SetOutput(std::make_shared<log::FdWriter>(STDERR_FILENO));
    std::filesystem::remove_all(dir_);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::string& content) const {
    std::ofstream(Path(name)) << content;
  }

  // Serves `web_config` (the cert_file and key_file lines are added when
  // `tls`) on one worker.
  void Serve(std::string web_config, bool tls, std::chrono::milliseconds handshake_timeout = 10s) {
    if (tls) {
      Write("server.crt", identity_.certPem);
      Write("server.key", identity_.keyPem);
      web_config = "tls_server_config:\n  cert_file: " + Path("server.crt") +
                   "\n  key_file: " + Path("server.key") + "\n" + web_config;
    }
    Write("web.yml", web_config);
    auto loaded = secure::Reloader::Load(Path("web.yml"));
    ASSERT_TRUE(loaded) << loaded.error().Message();
    reloader_ = std::move(*loaded);
    port_ = FreePort();
    server_ = std::make_unique<Server>(
        "127.0.0.1:" + std::to_string(port_),
        [](ResponseWriter& w, const Request&) { w.Write("ok"); },
        ServerOptions{.threads = 1, .webConfig = reloader_.get(),
                      .handshakeTimeout = handshake_timeout});
    result_ = std::async(std::launch::async, [this] { return server_->ListenAndServe(); });
  }

  // A TLS session on a new connection, the handshake done; null on failure.
  struct Session {
    int fd = -1;
    SSL* ssl = nullptr;
    ~Session() {
      if (ssl != nullptr) SSL_free(ssl);
      if (fd >= 0) ::close(fd);
    }
  };
  std::unique_ptr<Session> Secure() {
    auto session = std::make_unique<Session>();
    session->fd = Connect(port_);
    session->ssl = SSL_new(client_.get());
    SSL_set_fd(session->ssl, session->fd);
    if (SSL_connect(session->ssl) != 1) return nullptr;
    return session;
  }

  std::string Logged() { return capture_->Text(); }

  testing_tls::Identity ca_ = testing_tls::Issue("ca", nullptr);
  testing_tls::Identity identity_ = testing_tls::Issue("server", &ca_, "IP:127.0.0.1");
  testing_tls::CtxPtr client_ = testing_tls::ClientContext(ca_);
  std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
  std::string dir_;
  std::unique_ptr<secure::Reloader> reloader_;
  int port_ = 0;
  std::unique_ptr<Server> server_;
  std::future<Error> result_;
};

TEST_F(WebServer, SilentClientIsClosedAtTheDeadlineWhileScrapesGoOn) {
  Serve("", true, 500ms);
  auto started = Clock::now();
  int silent = Connect(port_);
  // Scrapes on another connection are served meanwhile.
  auto session = Secure();
  ASSERT_NE(session, nullptr);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(Ask(session->fd, session->ssl, "GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                    .starts_with("HTTP/1.1 200 OK\r\n"));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(ReadToEnd(silent), "");  // closed, nothing said
  auto took = Clock::now() - started;
  ::close(silent);
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 5s);
  // The session that completed its handshake outlives the deadline.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(Ask(session->fd, session->ssl, "GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                  .starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(server_->HandshakeTimeouts(), 1u);
  auto give_up = Clock::now() + 5s;
  while (Logged().find("handshake not completed within 500ms") == std::string::npos &&
         Clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(Logged().find("http: TLS handshake error from 127.0.0.1:"), std::string::npos)
      << Logged();
  EXPECT_NE(Logged().find(": handshake not completed within 500ms"), std::string::npos)
      << Logged();
}

// A client that sent half a ClientHello and stalls is closed at the deadline
// as well, once it is in the middle of its handshake.
TEST_F(WebServer, HalfAClientHelloIsClosedAtTheDeadline) {
  Serve("", true, 300ms);
  int stalled = Connect(port_);
  const unsigned char half[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03};
  ::send(stalled, half, sizeof half, MSG_NOSIGNAL);
  auto started = Clock::now();
  EXPECT_EQ(ReadToEnd(stalled), "");
  EXPECT_LT(Clock::now() - started, 5s);
  ::close(stalled);
  EXPECT_EQ(server_->HandshakeTimeouts(), 1u);
}

// A port probe's connect-and-close says nothing; other failures are told
// one line a second at most, with how many there were.
TEST_F(WebServer, FailedHandshakesAreToldRateLimitedAndProbesNotAtAll) {
  Serve("", true);
  for (int i = 0; i < 5; ++i) ::close(Connect(port_));
  auto probed = Secure();  // the worker has seen every probe by now
  ASSERT_NE(probed, nullptr);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Logged().find("TLS handshake error"), std::string::npos) << Logged();

  for (int i = 0; i < 20; ++i) {
    int bad = Connect(port_);
    ::send(bad, "xxxxxxxxxxxxxxxx", 16, MSG_NOSIGNAL);  // no TLS record at all
    ReadToEnd(bad);
    ::close(bad);
  }
  auto give_up = Clock::now() + 5s;
  while (server_->HandshakeFailures() < 20 && Clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(server_->HandshakeFailures(), 20u);
  std::this_thread::sleep_for(1500ms);  // the second line's turn has come
  std::string logged = Logged();
  size_t lines = 0;
  for (size_t at = 0; (at = logged.find("http: TLS handshake error from", at)) != std::string::npos;
       ++at) {
    ++lines;
  }
  EXPECT_GE(lines, 1u) << logged;
  EXPECT_LE(lines, 3u) << logged;
  EXPECT_NE(logged.find(" more since the last report)"), std::string::npos) << logged;
}

// A bcrypt check runs on the verifier's pool: the worker answers another
// connection meanwhile.
TEST_F(WebServer, AnotherConnectionIsServedWhileABcryptCheckIsPending) {
  // Cost 14: a check of a second or so.
  Serve("basic_auth_users:\n  prom: $2y$14$mDwo.lAisC94iLAyP81MCesa29IzH37oigHC/42V2pdJlUprsJPze\n",
        false);
  int waiting = Connect(port_);
  int other = Connect(port_);
  std::string checked = "GET / HTTP/1.1\r\nAuthorization: Basic cHJvbTpzZWNyZXQ=\r\n\r\n";
  ::send(waiting, checked.data(), checked.size(), MSG_NOSIGNAL);
  std::this_thread::sleep_for(50ms);
  auto asked = Clock::now();
  EXPECT_TRUE(Ask(other, nullptr, "GET / HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 401 "));
  EXPECT_LT(Clock::now() - asked, 500ms);
  pollfd ready{waiting, POLLIN, 0};
  EXPECT_EQ(::poll(&ready, 1, 0), 0);  // the check still runs
  EXPECT_TRUE(Ask(waiting, nullptr, "").starts_with("HTTP/1.1 401 "));
  ::close(waiting);
  ::close(other);
}

}  // namespace
}  // namespace quillon::platform::http
