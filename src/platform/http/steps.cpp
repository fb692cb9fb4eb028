#include "platform/http/steps.h"

#include <algorithm>
#include <array>
#include <type_traits>
#include <variant>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/http/access.h"
#include "platform/http/connection.h"
#include "platform/http/scripted.h"
#include "platform/http/worker.h"

namespace quillon::platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

// A head that failed to parse has no version to answer in.
constexpr unsigned kFailureReplyVersion = kHttp11;
// Bytes read at a time into an exchange's buffer.
constexpr size_t kReadBytes = 4096;

// Reads what the stream holds without waiting and parses it, until the
// parser is done (empty result) or fails, or more bytes must be awaited
// (need_more, with `wait` saying for what).
template <class S>
error_code ReadAvailable(S& stream, beast::flat_buffer& buffer, RequestParser& parser,
                         Extent extent, Wait& wait) {
  for (;;) {
    error_code ec = ParseBuffered(parser, buffer, extent);
    if (ec != bhttp::error::need_more) return ec;
    auto space = buffer.prepare(kReadBytes);
    Step step = stream.Receive(space.data(), space.size());
    if (step.eof) return ParseAtEof(parser);
    if (step.error) return step.error;
    if (step.wait) {
      wait = *step.wait;
      return bhttp::error::need_more;
    }
    buffer.commit(step.bytes);
  }
}

// The reply's parts as they go out: head and body gathered, or one piece.
std::array<asio::const_buffer, 2> ReplyParts(const Progress& p, const Progress::Send& send,
                                             bool whole) {
  std::string_view body = send.withBody && !whole ? std::string_view(p.reply->writer.Body())
                                                  : std::string_view();
  return {asio::buffer(p.reply->wire), asio::buffer(body)};
}

// Sends what is left of the reply without waiting. False when the stream
// failed; otherwise `wait` says what to wait for when some is left.
template <class S>
bool SendLeft(S& stream, Progress& p, Progress::Send& send) {
  std::array<asio::const_buffer, 2> parts = ReplyParts(p, send, stream.WholeReplies());
  size_t skip = send.sent;
  std::array<asio::const_buffer, 2> left;
  size_t count = 0;
  for (const asio::const_buffer& part : parts) {
    size_t drop = std::min(skip, part.size());
    skip -= drop;
    if (part.size() > drop) left[count++] = asio::buffer(part + drop);
  }
  Step step = stream.Send(std::span<const asio::const_buffer>(left.data(), count));
  if (step.error) return false;
  send.sent += step.bytes;
  if (send.sent < send.size) p.wait = step.wait.value_or(Wait::kWrite);
  return true;
}

// Puts the reply the writer holds into its wire form, to be sent next.
template <class S, class H>
void MakeReply(const S& stream, H& host, Progress& p, unsigned version, bool with_body,
               bool keep) {
  ReplyBuffers& reply = *p.reply.operator->();
  reply.wire.clear();
  const ExtraHeaders* extra = p.served && !p.served->config.http.headers.empty()
                                  ? &p.served->config.http.headers
                                  : nullptr;
  AppendReplyHead(reply.wire, reply.writer, version, keep ? Persist::kKeepAlive : Persist::kClose,
                  host.Date(), extra);
  size_t body = with_body ? reply.writer.Body().size() : 0;
  // One write, so head and body share records instead of taking one each.
  bool whole = stream.WholeReplies();
  if (whole && with_body) reply.wire.append(reply.writer.Body());
  p.phase = Progress::Send{.size = reply.wire.size() + (whole ? 0 : body),
                           .sent = 0,
                           .withBody = with_body,
                           .keep = keep};
}

// Whether a request refused before the handler may leave the connection
// open, as Dispatch decides for one the handler answered.
bool KeepAfterRefusal(const RequestParser& parser) {
  return parser.keep_alive() && !(parser.expectsContinue && !parser.is_done());
}

// The place of phase T among Progress::Phase's alternatives, to switch on.
template <class T, class... Ts>
constexpr size_t IndexIn(const std::variant<Ts...>*) {
  size_t index = 0;
  static_cast<void>(((std::is_same_v<T, Ts> ? false : (++index, true)) && ...));
  return index;
}
template <class T>
constexpr size_t kPhase = IndexIn<T>(static_cast<const Progress::Phase*>(nullptr));

template <class S, class H>
Next Steps(S& stream, H& host, Progress& p) {
  const WorkerSettings& settings = host.Settings();
  for (;;) {
    switch (p.phase.index()) {
      case kPhase<Progress::Start>:
        p.parser.emplace(settings.maxHeaderBytes);
        p.parser->headers = host.TakeFields();
        p.phase = Progress::Head{};
        [[fallthrough]];
      case kPhase<Progress::Head>: {
        p.wait = Wait::kRead;
        error_code ec = ReadAvailable(stream, p.buffer, *p.parser, Extent::kHead, p.wait);
        if (ec == bhttp::error::need_more) return Next::kWait;
        p.served = host.Served();
        ReplyBuffers& reply = p.reply.Take(host);
        if (ec) {
          if (ReplyToHeadFailure(ec, reply.writer) == HeadFailure::kCloseSilently) {
            return Next::kClose;
          }
          MakeReply(stream, host, p, kFailureReplyVersion, true, false);
          continue;
        }
        Progress::Answer& answer = p.phase.emplace<Progress::Answer>();
        if (p.served && p.served->users && !p.served->users->Empty()) {
          std::optional<bool> decided =
              AdmitAtOnce(*settings.verifier, *p.served, p.parser->headers, reply.writer);
          if (!decided) return Next::kAdmit;
          answer.admitted = *decided;
        }
        [[fallthrough]];
      }
      case kPhase<Progress::Answer>: {
        RequestParser& parser = *p.parser;
        ReplyBuffers& reply = p.reply.Take(host);
        unsigned version = parser.version;
        bool is_head = parser.verb == bhttp::verb::head;
        bool keep = std::get_if<Progress::Answer>(&p.phase)->admitted
                        ? host.CallHandler(parser, reply.writer)
                        : KeepAfterRefusal(parser);
        if (host.Stopping()) keep = false;
        MakeReply(stream, host, p, version, !is_head, keep);
        [[fallthrough]];
      }
      case kPhase<Progress::Send>: {
        Progress::Send& send = *std::get_if<Progress::Send>(&p.phase);
        if (!SendLeft(stream, p, send)) return Next::kClose;
        if (send.sent < send.size) return Next::kWait;
        // Back before the next request, which takes them again at once.
        p.reply.Return(host);
        host.ReturnFields(std::move(p.parser->headers));
        if (!send.keep) return Next::kClose;
        p.phase = Progress::Done{};
        break;
      }
      case kPhase<Progress::Drain>: {
        p.wait = Wait::kRead;
        error_code ec = ReadAvailable(stream, p.buffer, *p.parser, Extent::kMessage, p.wait);
        if (ec == bhttp::error::need_more) return Next::kWait;
        if (ec || !p.parser->is_done()) return Next::kClose;
        p.phase = Progress::Done{};
        break;
      }
      default:
        break;
    }
    // Done: an unread body is drained so the next request starts at its
    // first byte.
    if (!p.parser->is_done()) {
      p.phase = Progress::Drain{};
      continue;
    }
    if (p.buffer.size() == 0 && !stream.Pending()) return Next::kRest;
    p.phase = Progress::Start{};
  }
}

}  // namespace

Next Advance(Connection& stream, Worker& host, Progress& progress) {
  return Steps(stream, host, progress);
}

Next Advance(ScriptedStream& stream, ScriptedHost& host, Progress& progress) {
  return Steps(stream, host, progress);
}

}  // namespace quillon::platform::http
