// The request and reply seen by handlers: plain data, no sockets. The server
// fills a Request from the parsed head and sends what the handler left in the
// ResponseWriter.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillon::platform::http {

class WorkerState;

struct HeaderField {
  std::string name;
  std::string value;
};

class Request {
 public:
  Request() = default;
  Request(std::string method, std::string target, std::vector<HeaderField> headers,
          WorkerState* state = nullptr);

  // What the handler keeps for the worker serving this request (see
  // ServerOptions::newWorkerState); null when none was asked for.
  [[nodiscard]] WorkerState* workerState() const { return state_; }

  [[nodiscard]] std::string_view Method() const { return method_; }
  // The request target as received ("/a?b", "*", "http://h/x").
  [[nodiscard]] std::string_view Target() const { return target_; }
  // The path part of the target (for an absolute-form target, the path after
  // the authority); empty for "*".
  [[nodiscard]] std::string_view Path() const { return std::string_view(target_).substr(pathBegin_, pathSize_); }
  // The text after the first "?", without it; empty when there is none.
  [[nodiscard]] std::string_view RawQuery() const {
    return hasQuery_ ? std::string_view(target_).substr(queryBegin_) : std::string_view();
  }
  [[nodiscard]] bool HasQuery() const { return hasQuery_; }

  // The first value of the header (names compare case-insensitively), or
  // empty; `found` tells the two apart.
  [[nodiscard]] std::string_view Header(std::string_view name, bool* found = nullptr) const;
  // Every value of the header, in arrival order.
  [[nodiscard]] std::vector<std::string_view> HeaderValues(std::string_view name) const;
  // The same into `out` (cleared first), which keeps its capacity.
  void HeaderValues(std::string_view name, std::vector<std::string_view>& out) const;

  // The fields, for the server to reuse their storage once the request has
  // been answered.
  std::vector<HeaderField> TakeHeaders() && { return std::move(headers_); }

 private:
  std::string method_;
  std::string target_;
  size_t pathBegin_ = 0;
  size_t pathSize_ = 0;
  size_t queryBegin_ = 0;
  bool hasQuery_ = false;
  std::vector<HeaderField> headers_;
  WorkerState* state_ = nullptr;
};

// Collects a handler's reply. Status defaults to 200. Headers keep their
// first-set order; SetHeader replaces a header of the same name.
class ResponseWriter {
 public:
  void SetHeader(std::string_view name, std::string_view value);
  // The value of the header (names compare case-insensitively), or empty;
  // `found` tells the two apart.
  std::string_view Header(std::string_view name, bool* found = nullptr) const;
  // The status line's code. Later calls are ignored, as once a status is out
  // it cannot be changed.
  void WriteHeader(int status);
  // Appends to the body.
  void Write(std::string_view bytes) { body_.append(bytes); }

  [[nodiscard]] int Status() const { return status_; }
  [[nodiscard]] std::span<const HeaderField> Headers() const { return {headers_.data(), fields_}; }
  // The body buffer itself, for encoders that write in place.
  [[nodiscard]] std::string& Body() { return body_; }
  [[nodiscard]] const std::string& Body() const { return body_; }

  // Empties the writer for the next request, keeping its buffers' capacity.
  void Reset();

 private:
  int status_ = 200;
  bool statusWritten_ = false;
  // The first fields_ are the reply's; the others keep their storage for
  // the next replies, which mostly set the same headers.
  std::vector<HeaderField> headers_;
  size_t fields_ = 0;
  std::string body_;
};

// The reply a failed lookup gets: 404, text/plain, "404 page not found\n".
void NotFound(ResponseWriter& writer);

}  // namespace quillon::platform::http
