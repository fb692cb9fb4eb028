// The parts of a request/reply exchange that know nothing of its stream: the
// request head parser, the reply to a head that failed to parse, the call of
// the handler and the reply's wire form. The steps (steps.h) put them
// together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/http/message.h"
#include "platform/http/router.h"
#include "platform/http/worker_state.h"

namespace quillon::platform::http {

// Largest request head accepted by default: 1 MiB plus a 4 KiB margin.
inline constexpr size_t kDefaultMaxHeaderBytes = (1 << 20) + 4096;

// HTTP versions as the parser reports them (major * 10 + minor).
inline constexpr unsigned kHttp10 = 10;
inline constexpr unsigned kHttp11 = 11;

// Whether a reply leaves the connection open for another request.
enum class Persist { kKeepAlive, kClose };

// How much of a request a parse reads: its head, or the whole message.
enum class Extent { kHead, kMessage };
// Unread request body beyond this is not drained; the connection is closed.
inline constexpr size_t kMaxDiscardedBody = 256 * 1024;

// Parses one request into a plain record. Beast's own header container
// refuses (by throwing) values over 64 KiB, far below the head limit we
// accept, so heads are collected here instead. A body is counted and
// dropped: no route reads one. Use a fresh parser per request. The head
// limit is counted here too, over every byte from the request line's first
// through the blank line: Beast's own count misses lines parsed early.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(size_t max_header_bytes);

  std::string method;
  std::string target;
  unsigned version = kHttp11;
  boost::beast::http::verb verb = boost::beast::http::verb::unknown;
  // Once the head is parsed, its fields. Give it the vector of an earlier
  // request to reuse: its fields are assigned in place (keeping their
  // strings' capacity) and the rest dropped when the head ends, so a
  // scraper's same fields every time allocate nothing.
  std::vector<HeaderField> headers;
  bool expectsContinue = false;
  size_t bodyBytes = 0;
  // The head's bytes parsed so far, and the most it may have.
  size_t headBytes = 0;
  size_t maxHeadBytes = 0;

 private:
  void on_request_impl(boost::beast::http::verb v, boost::beast::string_view method_text,
                       boost::beast::string_view target_text, int version_number,
                       boost::system::error_code&) override;
  void on_response_impl(int, boost::beast::string_view, int,
                        boost::system::error_code& ec) override;
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_text,
                     boost::beast::string_view value, boost::system::error_code&) override;
  void on_header_impl(boost::system::error_code&) override { headers.resize(fields_); }
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::system::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::system::error_code&) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::system::error_code&) override;

  size_t fields_ = 0;  // of this head, in `headers` so far
  void on_finish_impl(boost::system::error_code&) override {}
};

// What the server does when reading a head ended with `ec`.
enum class HeadFailure {
  kCloseSilently,  // the peer left or the server is stopping: nothing to answer
  kReply,          // `writer` holds the reply (431 or 400); send it, then close
};
HeadFailure ReplyToHeadFailure(const boost::system::error_code& ec, ResponseWriter& writer);

// Feeds `parser` the bytes in `buffer`, consuming what it used, until it
// needs no more: the head (Extent::kHead) or the whole message, or a body over
// kMaxDiscardedBody, is then parsed and the result is empty. need_more means
// every buffered byte was used and more must be read; anything else is the
// parse failure.
boost::system::error_code ParseBuffered(RequestParser& parser, boost::beast::flat_buffer& buffer,
                                        Extent extent);
// What a read that found the peer gone means for a parse that needed more:
// end_of_stream before the first byte, otherwise the parser's failure.
boost::system::error_code ParseAtEof(RequestParser& parser);

// Runs `handler` for the parsed request into `writer` (reset first), with
// the worker's handler state. A handler that throws gets 500 instead of
// taking the connection's task down. Returns whether the connection may
// carry another request.
bool Dispatch(const Handler& handler, RequestParser& parser, ResponseWriter& writer,
              WorkerState* state = nullptr);

// Headers the web configuration adds to every reply, name -> value.
using ExtraHeaders = std::map<std::string, std::string>;

// Appends the reply's status line and header block to `out`: the handler's
// headers in the order set, then each of `extra` the handler did not set
// itself, then Date, the Connection header the version and
// `persist` call for, and Content-Length of the writer's body. The body
// follows as is (not at all for HEAD). Written here rather than through a
// Beast message to keep a reply free of per-field allocations.
void AppendReplyHead(std::string& out, const ResponseWriter& writer, unsigned version,
                     Persist persist, std::string_view date,
                     const ExtraHeaders* extra = nullptr);

}  // namespace quillon::platform::http
