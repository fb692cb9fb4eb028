#include "platform/http/exchange.h"

#include <algorithm>
#include <limits>
#include <charconv>

namespace quillon::platform::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace asio = boost::asio;
using boost::system::error_code;

// Beast's own head limit, kept above ours so that ours decides.
constexpr size_t kBeastHeadMargin = size_t{64} * 1024;

RequestParser::RequestParser(size_t max_header_bytes) : maxHeadBytes(max_header_bytes) {
  header_limit(static_cast<std::uint32_t>(std::min<size_t>(
      max_header_bytes + kBeastHeadMargin, std::numeric_limits<std::uint32_t>::max())));
  body_limit(boost::none);
}

void RequestParser::on_request_impl(bhttp::verb v, beast::string_view method_text,
                                    beast::string_view target_text, int version_number,
                                    error_code&) {
  verb = v;
  method.assign(method_text.data(), method_text.size());
  target.assign(target_text.data(), target_text.size());
  version = static_cast<unsigned>(version_number);
}

void RequestParser::on_response_impl(int, beast::string_view, int, error_code& ec) {
  ec = bhttp::error::bad_method;
}

void RequestParser::on_field_impl(bhttp::field name, beast::string_view name_text,
                                  beast::string_view value, error_code&) {
  if (name == bhttp::field::expect && beast::iequals(value, "100-continue")) {
    expectsContinue = true;
  }
  if (fields_ < headers.size()) {
    headers[fields_].name.assign(name_text.data(), name_text.size());
    headers[fields_].value.assign(value.data(), value.size());
  } else {
    headers.push_back(
        {std::string(name_text.data(), name_text.size()), std::string(value.data(), value.size())});
  }
  ++fields_;
}

std::size_t RequestParser::on_body_impl(beast::string_view body, error_code&) {
  bodyBytes += body.size();
  return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) {
  bodyBytes += body.size();
  return body.size();
}

HeadFailure ReplyToHeadFailure(const error_code& ec, ResponseWriter& writer) {
  writer.Reset();
  if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
      ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
    return HeadFailure::kCloseSilently;
  }
  writer.SetHeader("Content-Type", "text/plain; charset=utf-8");
  if (ec == bhttp::error::header_limit) {
    writer.WriteHeader(431);
    writer.Write("431 Request Header Fields Too Large");
  } else {
    writer.WriteHeader(400);
    writer.Write("400 Bad Request");
  }
  return HeadFailure::kReply;
}

bool Dispatch(const Handler& handler, RequestParser& parser, ResponseWriter& writer,
              WorkerState* state) {
  writer.Reset();
  bool keep_alive = parser.keep_alive();
  Request request(std::move(parser.method), std::move(parser.target), std::move(parser.headers),
                  state);
  try {
    handler(writer, request);
  } catch (...) {
    writer.Reset();
    writer.SetHeader("Content-Type", "text/plain; charset=utf-8");
    writer.WriteHeader(500);
    writer.Write("500 Internal Server Error");
    keep_alive = false;
  }
  parser.headers = std::move(request).TakeHeaders();
  // A client waiting for permission to send a body it was never asked for
  // cannot be trusted to start the next request cleanly.
  if (parser.expectsContinue && !parser.is_done()) keep_alive = false;
  return keep_alive;
}

void AppendReplyHead(std::string& out, const ResponseWriter& writer, unsigned version,
                     Persist persist, std::string_view date, const ExtraHeaders* extra) {
  bool keep_alive = persist == Persist::kKeepAlive;
  auto field = [&out](std::string_view name, std::string_view value) {
    out.append(name).append(": ").append(value).append("\r\n");
  };
  int code = writer.Status();
  char start[13] = {'H', 'T', 'T', 'P', '/', static_cast<char>('0' + version / 10 % 10), '.',
                    static_cast<char>('0' + version % 10), ' ',
                    static_cast<char>('0' + code / 100 % 10), static_cast<char>('0' + code / 10 % 10),
                    static_cast<char>('0' + code % 10), ' '};
  out.append(start, sizeof start);
  beast::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
  out.append(reason.data(), reason.size()).append("\r\n");
  for (const HeaderField& header : writer.Headers()) field(header.name, header.value);
  if (extra != nullptr) {
    for (const auto& [name, value] : *extra) {
      bool set = false;
      writer.Header(name, &set);
      if (!set) field(name, value);
    }
  }
  field("Date", date);
  if (version >= kHttp11 && !keep_alive) field("Connection", "close");
  if (version < kHttp11 && keep_alive) field("Connection", "keep-alive");
  char length[24];
  auto [end, ec] = std::to_chars(length, length + sizeof length, writer.Body().size());
  field("Content-Length", std::string_view(length, end - length));
  out.append("\r\n");
}

error_code ParseBuffered(RequestParser& parser, beast::flat_buffer& buffer, Extent extent) {
  error_code ec;
  for (;;) {
    bool head = extent == Extent::kHead;
    bool done = head ? parser.is_header_done() : parser.is_done();
    if (done || (!head && parser.bodyBytes > kMaxDiscardedBody)) return {};
    if (buffer.size() == 0) return bhttp::error::need_more;
    if (parser.is_header_done()) {
      buffer.consume(parser.put(buffer.data(), ec));
      if (ec) return ec;
      continue;
    }
    // The head is given at most one byte over the limit: whatever the reads
    // were, the same bytes decide between an answer and 431.
    size_t room = parser.maxHeadBytes + 1 - parser.headBytes;
    size_t view = std::min(buffer.size(), room);
    size_t used = parser.put(asio::buffer(buffer.data().data(), view), ec);
    buffer.consume(used);
    parser.headBytes += used;
    if (parser.is_header_done() ? parser.headBytes > parser.maxHeadBytes
                                : ec == bhttp::error::need_more && view == room) {
      return bhttp::error::header_limit;
    }
    if (ec == bhttp::error::need_more) return ec;
    if (ec) return ec;
  }
}

error_code ParseAtEof(RequestParser& parser) {
  if (!parser.got_some()) return bhttp::error::end_of_stream;
  error_code ec;
  parser.put_eof(ec);
  return ec ? ec : error_code(bhttp::error::partial_message);
}

}  // namespace quillon::platform::http
