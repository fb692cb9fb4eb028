#include "platform/http/connection.h"

#include <openssl/err.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <string>

#include <boost/asio.hpp>
#include <boost/beast/http.hpp>

#include "platform/http/access.h"
#include "platform/http/exchange.h"
#include "platform/http/transport.h"
#include "platform/http/worker.h"

namespace quillon::platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

Connection::Connection(Worker& worker, base::UniqueFd fd)
    : worker_(worker), socket_(worker.Context()), fd_(std::move(fd)) {}

int Connection::Fd() { return socket_.is_open() ? socket_.native_handle() : fd_.Get(); }

void Connection::Activate() { state_ = State::kActive; }

bool Connection::Register() {
  if (socket_.is_open()) return true;
  error_code ec;
  socket_.assign(worker_.Settings().protocol, fd_.Get(), ec);
  if (ec) return false;
  fd_.Release();
  ++worker_.registered_;
  return true;
}

bool Connection::RestWarm() {
  if (!Register()) return false;
  state_ = State::kWarm;
  return true;
}

bool Connection::RestCold() {
  if (socket_.is_open()) {
    // Asio keeps the record of every descriptor it ever registered for
    // reuse, so a connection past the warm limit gives its registration back.
    error_code ec;
    int fd = socket_.release(ec);
    if (ec) return false;
    --worker_.registered_;
    fd_.Reset(fd);
  }
  // The descriptor stayed in the set, disarmed, since its last event.
  if (!worker_.Cold().Rearm(fd_.Get(), this)) return false;
  state_ = State::kCold;
  return true;
}

bool Connection::StartTls(SSL_CTX* context) {
  tls_.reset(SSL_new(context));
  BIO* bio = tls_ ? NewSocketBio(Fd()) : nullptr;
  if (bio == nullptr) {
    tls_.reset();
    return false;
  }
  SSL_set_bio(tls_.get(), bio, bio);
  SSL_set_accept_state(tls_.get());
  // A write that had to wait is retried from a copy of what was left, and
  // a peer that drops the connection without close_notify has just left.
  SSL_set_mode(tls_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_options(tls_.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  return true;
}

void Connection::Close() {
  if (tls_) {
    // close_notify when the socket takes it now; the peer sees the end of
    // the stream either way.
    if (secured_) SSL_shutdown(tls_.get());
    ERR_clear_error();
    tls_.reset();
  }
  if (socket_.is_open()) {
    error_code ec;
    socket_.shutdown(Socket::shutdown_send, ec);
    socket_.close(ec);
    --worker_.registered_;
  } else if (fd_.Valid()) {
    ::shutdown(fd_.Get(), SHUT_WR);
    fd_.Reset();
  }
  state_ = State::kClosed;
}

namespace {

// A head that failed to parse has no version to answer in.
constexpr unsigned kFailureReplyVersion = kHttp11;
// Bytes read at a time into an exchange's buffer.
constexpr size_t kReadBytes = 4096;

// The Date header value, rendered at most once a second per thread.
std::string_view DateNow() {
  thread_local std::time_t cached_second = 0;
  thread_local char text[64];
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm;
    gmtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_second = now;
  }
  return text;
}

// Reads what the connection holds without waiting and parses it, until the
// parser is done (empty result) or fails, or more bytes must be awaited
// (need_more, with `wait` saying for what).
error_code ReadAvailable(Connection& conn, beast::flat_buffer& buffer, RequestParser& parser,
                         Extent extent, Wait& wait) {
  for (;;) {
    error_code ec = ParseBuffered(parser, buffer, extent);
    if (ec != bhttp::error::need_more) return ec;
    auto space = buffer.prepare(kReadBytes);
    Step step = ReceiveSome(conn, space.data(), space.size());
    if (step.eof) return ParseAtEof(parser);
    if (step.error) return step.error;
    if (step.wait) {
      wait = *step.wait;
      return bhttp::error::need_more;
    }
    buffer.commit(step.bytes);
  }
}

enum class Body { kSend, kOmit };  // a reply to HEAD omits it

// Sends the worker's reply without waiting: one gathered write on a plain
// connection, one TLS record run on a secured one. What the connection did
// not take is copied into `rest`, and `wait` says what to wait for before
// sending it. False when the connection failed.
bool SendReply(Connection& conn, unsigned version, Body body, Persist persist,
               const ExtraHeaders* extra, std::string& rest, Wait& wait) {
  Worker& worker = conn.worker();
  std::string& wire = worker.wire;
  wire.clear();
  AppendReplyHead(wire, worker.writer, version, persist, DateNow(), extra);
  std::string_view reply_body = body == Body::kOmit ? std::string_view() : worker.writer.Body();
  std::array<asio::const_buffer, 2> buffers{asio::buffer(wire), asio::buffer(reply_body)};
  size_t parts = 2;
  if (conn.Tls() != nullptr) {
    // One write, so head and body share records instead of taking one each.
    wire.append(reply_body);
    buffers[0] = asio::buffer(wire);
    parts = 1;
  }
  std::span<const asio::const_buffer> out(buffers.data(), parts);
  Step step = SendSome(conn, out);
  if (step.error) return false;
  size_t sent = step.bytes;
  size_t total = asio::buffer_size(out);
  if (sent < total) {
    // A peer that reads slower than we write: the rest moves out of the
    // worker's buffers, which the next exchange on this worker needs.
    wait = step.wait.value_or(Wait::kWrite);
    rest.clear();
    rest.reserve(total - sent);
    for (const asio::const_buffer& part : out) {
      size_t skip = std::min(sent, part.size());
      rest.append(static_cast<const char*>(part.data()) + skip, part.size() - skip);
      sent -= skip;
    }
  }
  return true;
}

// The extra headers of the version served to the request, if any.
const ExtraHeaders* Extra(const Progress& p) {
  return p.served && !p.served->config.http.headers.empty() ? &p.served->config.http.headers
                                                            : nullptr;
}

// Whether a request refused before the handler may leave the connection
// open, as Dispatch decides for one the handler answered.
bool KeepAfterRefusal(const RequestParser& parser) {
  return parser.keep_alive() && !(parser.expectsContinue && !parser.is_done());
}

}  // namespace

Next Advance(Connection& conn, Progress& p) {
  using Phase = Progress::Phase;
  Worker& worker = conn.worker();
  const WorkerSettings& settings = worker.Settings();
  ResponseWriter& writer = worker.writer;
  for (;;) {
    switch (p.phase) {
      case Phase::kStart:
        p.parser.emplace(settings.maxHeaderBytes);
        p.phase = Phase::kHead;
        [[fallthrough]];
      case Phase::kHead: {
        p.wait = Wait::kRead;
        error_code ec = ReadAvailable(conn, p.buffer, *p.parser, Extent::kHead, p.wait);
        if (ec == bhttp::error::need_more) return Next::kWait;
        // Taken per request: a keep-alive connection sees reloaded users and
        // headers at its next request.
        p.served = settings.webConfig != nullptr ? settings.webConfig->Current() : nullptr;
        if (ec) {
          p.keep = false;
          if (ReplyToHeadFailure(ec, writer) == HeadFailure::kCloseSilently) return Next::kClose;
          if (!SendReply(conn, kFailureReplyVersion, Body::kSend, Persist::kClose, Extra(p), p.rest,
                         p.wait)) {
            return Next::kClose;
          }
          p.restSent = 0;
          p.phase = p.rest.empty() ? Phase::kNext : Phase::kSendRest;
          continue;
        }
        p.admitted = true;
        p.phase = Phase::kAnswer;
        if (p.served && p.served->users && !p.served->users->Empty()) {
          std::optional<bool> decided = AdmitAtOnce(worker, *p.served, p.parser->headers);
          if (!decided) return Next::kAdmit;
          p.admitted = *decided;
        }
        continue;
      }
      case Phase::kAnswer: {
        RequestParser& parser = *p.parser;
        unsigned version = parser.version;
        bool is_head = parser.verb == bhttp::verb::head;
        if (p.admitted) {
          p.keep = worker.InsideHandler([&] { 
            return Dispatch(settings.handler, parser, writer, worker.State());
          });
        } else {
          p.keep = KeepAfterRefusal(parser);
        }
        if (worker.Stopping()) p.keep = false;
        if (!SendReply(conn, version, is_head ? Body::kOmit : Body::kSend,
                       p.keep ? Persist::kKeepAlive : Persist::kClose, Extra(p), p.rest, p.wait)) {
          return Next::kClose;
        }
        p.restSent = 0;
        p.phase = p.rest.empty() ? Phase::kNext : Phase::kSendRest;
        continue;
      }
      case Phase::kSendRest: {
        std::array<asio::const_buffer, 1> part{
            asio::buffer(p.rest.data() + p.restSent, p.rest.size() - p.restSent)};
        Step step = SendSome(conn, part);
        if (step.error) return Next::kClose;
        p.restSent += step.bytes;
        if (p.restSent < p.rest.size()) {
          p.wait = step.wait.value_or(Wait::kWrite);
          return Next::kWait;
        }
        std::string().swap(p.rest);
        p.phase = Phase::kNext;
        continue;
      }
      case Phase::kDrain: {
        p.wait = Wait::kRead;
        error_code ec = ReadAvailable(conn, p.buffer, *p.parser, Extent::kMessage, p.wait);
        if (ec == bhttp::error::need_more) return Next::kWait;
        if (ec || !p.parser->is_done()) return Next::kClose;
        p.phase = Phase::kNext;
        continue;
      }
      case Phase::kNext:
        if (!p.keep) return Next::kClose;
        // Drain an unread body so the next request starts at its first byte.
        if (!p.parser->is_done()) {
          p.phase = Phase::kDrain;
          continue;
        }
        if (p.buffer.size() == 0 && !conn.Pending()) return Next::kRest;
        p.phase = Phase::kStart;
        continue;
    }
  }
}

asio::awaitable<bool> Exchange(std::shared_ptr<Connection> conn, Progress progress, Next next) {
  Connection& c = *conn;
  Worker& worker = c.worker();
  const WorkerSettings& settings = worker.Settings();
  if (settings.tls && !c.Secured()) {
    if (c.Tls() == nullptr && !c.StartTls(settings.webConfig->Current()->tls.get())) {
      co_return false;
    }
    if (co_await Handshake(c)) co_return false;
    next = Advance(c, progress);
  }
  for (;;) {
    switch (next) {
      case Next::kRest:
      case Next::kClose:
        worker.ReturnBuffer(std::move(progress.buffer));
        co_return next == Next::kRest;
      case Next::kWait:
        if (co_await AwaitReady(c, progress.wait)) co_return false;
        break;
      case Next::kAdmit:
        progress.admitted =
            co_await Admit(worker, *progress.served, progress.parser->headers, c.Fd());
        break;
    }
    next = Advance(c, progress);
  }
}

}  // namespace quillon::platform::http
