#include "platform/http/message.h"

#include <strings.h>

namespace quillon::platform::http {
namespace {

bool SameName(std::string_view a, std::string_view b) {
  // The sizes are compared first, so strncasecmp never reads past either view.
  // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage)
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view FindHeader(std::span<const HeaderField> headers, std::string_view name,
                            bool* found) {
  for (const HeaderField& field : headers) {
    if (SameName(field.name, name)) {
      if (found) *found = true;
      return field.value;
    }
  }
  if (found) *found = false;
  return {};
}

}  // namespace

Request::Request(std::string method, std::string target, std::vector<HeaderField> headers,
                 WorkerState* state)
    : method_(std::move(method)),
      target_(std::move(target)),
      headers_(std::move(headers)),
      state_(state) {
  std::string_view t = target_;
  size_t question = t.find('?');
  size_t end = question == std::string_view::npos ? t.size() : question;
  if (question != std::string_view::npos) {
    hasQuery_ = true;
    queryBegin_ = question + 1;
  }
  size_t begin = 0;
  if (!t.empty() && t[0] != '/') {
    // Absolute form: scheme "://" authority path. "*" has no path.
    size_t scheme_end = t.find("://");
    if (scheme_end == std::string_view::npos || scheme_end > end) {
      pathBegin_ = pathSize_ = 0;
      return;
    }
    size_t slash = t.find('/', scheme_end + 3);
    begin = slash == std::string_view::npos || slash > end ? end : slash;
  }
  pathBegin_ = begin;
  pathSize_ = end - begin;
}

std::string_view Request::Header(std::string_view name, bool* found) const {
  return FindHeader(headers_, name, found);
}

std::vector<std::string_view> Request::HeaderValues(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const HeaderField& field : headers_) {
    if (SameName(field.name, name)) values.emplace_back(field.value);
  }
  return values;
}

void Request::HeaderValues(std::string_view name, std::vector<std::string_view>& out) const {
  out.clear();
  for (const HeaderField& field : headers_) {
    if (SameName(field.name, name)) out.emplace_back(field.value);
  }
}

void ResponseWriter::SetHeader(std::string_view name, std::string_view value) {
  for (size_t i = 0; i < fields_; ++i) {
    if (SameName(headers_[i].name, name)) {
      headers_[i].value.assign(value);
      return;
    }
  }
  if (fields_ < headers_.size()) {
    headers_[fields_].name.assign(name);
    headers_[fields_].value.assign(value);
  } else {
    headers_.push_back({std::string(name), std::string(value)});
  }
  ++fields_;
}

std::string_view ResponseWriter::Header(std::string_view name, bool* found) const {
  return FindHeader(Headers(), name, found);
}

void ResponseWriter::WriteHeader(int status) {
  if (statusWritten_) return;
  status_ = status;
  statusWritten_ = true;
}

void ResponseWriter::Reset() {
  status_ = 200;
  statusWritten_ = false;
  fields_ = 0;
  body_.clear();
}

void NotFound(ResponseWriter& writer) {
  writer.SetHeader("Content-Type", "text/plain; charset=utf-8");
  writer.SetHeader("X-Content-Type-Options", "nosniff");
  writer.WriteHeader(404);
  writer.Write("404 page not found\n");
}

}  // namespace quillon::platform::http
