#include "platform/http/connection.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <string>

#include <boost/asio.hpp>
#include <boost/beast/http.hpp>

#include "platform/http/exchange.h"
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

void Connection::Close() {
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

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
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

error_code LastError() { return error_code(errno, asio::error::get_system_category()); }

// Reads what the socket holds without waiting and parses it, until the
// parser is done (empty result) or fails, or more bytes must be awaited
// (need_more).
error_code ReadAvailable(int fd, beast::flat_buffer& buffer, RequestParser& parser, Extent extent) {
  for (;;) {
    error_code ec = ParseBuffered(parser, buffer, extent);
    if (ec != bhttp::error::need_more) return ec;
    auto space = buffer.prepare(kReadBytes);
    ssize_t n = ::recv(fd, space.data(), space.size(), 0);
    if (n == 0) return ParseAtEof(parser);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return bhttp::error::need_more;
      return LastError();
    }
    buffer.commit(static_cast<size_t>(n));
  }
}

// Waits for and reads the rest of a message that ReadAvailable left
// incomplete.
asio::awaitable<error_code> ReadMessage(Connection& conn, beast::flat_buffer& buffer,
                                        RequestParser& parser, Extent extent) {
  // Out of memory for the reactor's record: the connection just ends.
  if (!conn.Register()) co_return asio::error::operation_aborted;
  for (;;) {
    auto [ec] = co_await conn.socket().async_wait(Connection::Socket::wait_read, kUseTuple);
    if (ec) co_return ec;
    ec = ReadAvailable(conn.Fd(), buffer, parser, extent);
    if (ec != bhttp::error::need_more) co_return ec;
  }
}

// Writes what SendReply left over, waiting as long as the peer takes.
asio::awaitable<error_code> SendRest(Connection& conn, const std::string& rest) {
  if (!conn.Register()) co_return asio::error::operation_aborted;
  auto [ec, n] = co_await asio::async_write(conn.socket(), asio::buffer(rest), kUseTuple);
  co_return ec;
}

enum class Body { kSend, kOmit };  // a reply to HEAD omits it

// Sends the worker's reply with one gathered write, without waiting; what
// the socket did not take is copied into `rest` for an asynchronous write.
// False when the connection failed.
bool SendReply(Worker& worker, int fd, unsigned version, Body body, Persist persist,
               std::string& rest) {
  std::string& wire = worker.wire;
  wire.clear();
  AppendReplyHead(wire, worker.writer, version, persist, DateNow());
  std::string_view reply_body = body == Body::kOmit ? std::string_view() : worker.writer.Body();
  std::array<asio::const_buffer, 2> buffers{asio::buffer(wire), asio::buffer(reply_body)};
  std::array<iovec, 2> parts{iovec{wire.data(), wire.size()},
                             iovec{const_cast<char*>(reply_body.data()), reply_body.size()}};
  msghdr message{};
  message.msg_iov = parts.data();
  message.msg_iovlen = parts.size();
  ssize_t written;
  do {
    written = ::sendmsg(fd, &message, MSG_NOSIGNAL);
  } while (written < 0 && errno == EINTR);
  size_t sent = written > 0 ? static_cast<size_t>(written) : 0;
  if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
  size_t total = asio::buffer_size(buffers);
  if (sent < total) {
    // A peer that reads slower than we write: the rest moves out of the
    // worker's buffers, which the next exchange on this worker needs.
    rest.clear();
    rest.reserve(total - sent);
    for (const asio::const_buffer& part : buffers) {
      size_t skip = std::min(sent, part.size());
      rest.append(static_cast<const char*>(part.data()) + skip, part.size() - skip);
      sent -= skip;
    }
  }
  return true;
}

}  // namespace

asio::awaitable<bool> Exchange(std::shared_ptr<Connection> conn,
                               std::unique_ptr<FirstBytes> first) {
  Connection& c = *conn;
  Worker& worker = c.worker();
  const WorkerSettings& settings = worker.Settings();
  ResponseWriter& writer = worker.writer;
  beast::flat_buffer buffer = worker.TakeBuffer();
  if (first) {
    buffer.commit(asio::buffer_copy(buffer.prepare(first->size),
                                    asio::buffer(first->data.data(), first->size)));
    worker.ReturnFirstBytes(std::move(first));
  }
  std::string rest;
  bool keep = false;
  do {
    RequestParser parser(settings.maxHeaderBytes);
    error_code ec = ReadAvailable(c.Fd(), buffer, parser, Extent::kHead);
    if (ec == bhttp::error::need_more) {
      ec = co_await ReadMessage(c, buffer, parser, Extent::kHead);
    }
    if (ec) {
      if (ReplyToHeadFailure(ec, writer) == HeadFailure::kReply &&
          SendReply(worker, c.Fd(), kFailureReplyVersion, Body::kSend, Persist::kClose, rest) &&
          !rest.empty()) {
        co_await SendRest(c, rest);
      }
      keep = false;
      break;
    }

    unsigned version = parser.version;
    bool is_head = parser.verb == bhttp::verb::head;
    keep = worker.InsideHandler([&] { return Dispatch(settings.handler, parser, writer); });
    if (worker.Stopping()) keep = false;
    if (!SendReply(worker, c.Fd(), version, is_head ? Body::kOmit : Body::kSend,
                   keep ? Persist::kKeepAlive : Persist::kClose, rest)) {
      keep = false;
      break;
    }
    if (!rest.empty()) {
      error_code write_ec = co_await SendRest(c, rest);
      std::string().swap(rest);
      if (write_ec) {
        keep = false;
        break;
      }
    }
    if (!keep) break;

    // Drain an unread body so the next request starts at its first byte.
    if (!parser.is_done()) {
      ec = ReadAvailable(c.Fd(), buffer, parser, Extent::kMessage);
      if (ec == bhttp::error::need_more) {
        ec = co_await ReadMessage(c, buffer, parser, Extent::kMessage);
      }
      if (ec || !parser.is_done()) {
        keep = false;
        break;
      }
    }
  } while (buffer.size() != 0);
  worker.ReturnBuffer(std::move(buffer));
  co_return keep;
}

}  // namespace quillon::platform::http
