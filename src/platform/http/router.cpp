#include "platform/http/router.h"

#include <vector>

#include <fmt/format.h>

#include "platform/base/ascii.h"
#include "platform/base/path.h"

namespace quillon::platform::http {
namespace {

std::string HtmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    default: return "";
  }
}

}  // namespace

bool IsCleanPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  // Every segment after a slash: not empty (but the last), not "." or "..".
  size_t begin = 1;
  while (begin <= path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(begin, end - begin);
    bool last = end == path.size();
    if ((segment.empty() && !last) || segment == "." || segment == "..") return false;
    begin = end + 1;
  }
  return true;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted = path[0] == '/' ? std::string(path) : "/" + std::string(path);
  std::string clean = base::CleanPath(rooted);
  if (rooted.back() == '/' && clean != "/") clean.push_back('/');
  return clean;
}

bool UnescapePath(std::string_view escaped, std::string& out) {
  out.clear();
  out.reserve(escaped.size());
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '%') {
      out.push_back(escaped[i]);
      continue;
    }
    if (i + 2 >= escaped.size()) return false;
    int high = base::HexValue(escaped[i + 1]);
    int low = base::HexValue(escaped[i + 2]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    bool keep = base::IsAlnum(c);
    switch (c) {
      case '-': case '_': case '.': case '~': case '$': case '&': case '+':
      case ',': case '/': case ':': case ';': case '=': case '@':
        keep = true;
        break;
      default: break;
    }
    if (keep) {
      out.push_back(c);
    } else {
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

void Redirect(ResponseWriter& writer, const Request& request, std::string_view location,
              int status) {
  writer.SetHeader("Location", location);
  std::string_view method = request.Method();
  if (method == "GET" || method == "HEAD") {
    writer.SetHeader("Content-Type", "text/html; charset=utf-8");
  }
  writer.WriteHeader(status);
  if (method == "GET") {
    writer.Write(fmt::format("<a href=\"{}\">{}</a>.\n\n", HtmlEscape(location), StatusText(status)));
  }
}

Error Router::Handle(std::string pattern, Handler handler) {
  if (pattern.empty()) return Error("http: invalid pattern");
  if (exact_.contains(pattern)) {
    return Error(fmt::format("http: multiple registrations for {}", pattern));
  }
  auto [it, inserted] = exact_.emplace(pattern, std::move(handler));
  if (pattern.front() == '/' && pattern.back() == '/') prefixes_.emplace(pattern, &it->second);
  return Error();
}

const Handler* Router::Match(std::string_view path) const {
  if (auto it = exact_.find(path); it != exact_.end()) return &it->second;
  // Reverse byte order puts longer patterns with a shared prefix first.
  for (const auto& [pattern, handler] : prefixes_) {
    if (path.starts_with(pattern)) return handler;
  }
  return nullptr;
}

bool Router::RedirectToSlash(std::string_view path) const {
  if (exact_.contains(path)) return false;
  std::string with_slash(path);
  with_slash.push_back('/');
  return exact_.contains(with_slash);
}

void Router::ServeHTTP(ResponseWriter& writer, const Request& request) const {
  if (request.Target() == "*") {
    writer.WriteHeader(400);
    return;
  }
  std::string path;
  if (!UnescapePath(request.Path(), path)) {
    writer.SetHeader("Content-Type", "text/plain; charset=utf-8");
    writer.WriteHeader(400);
    writer.Write("400 Bad Request");
    return;
  }
  // Only a path that needs cleaning is copied.
  std::string cleaned;
  bool already = IsCleanPath(path);
  if (!already) cleaned = CleanPath(path);
  const std::string& clean = already ? path : cleaned;
  auto with_query = [&](std::string location) {
    if (request.HasQuery()) {
      location.push_back('?');
      location.append(request.RawQuery());
    }
    return location;
  };
  if (RedirectToSlash(clean)) {
    Redirect(writer, request, with_query(EscapePath(clean + "/")), 301);
    return;
  }
  if (!already && clean != path) {
    Redirect(writer, request, with_query(EscapePath(clean)), 301);
    return;
  }
  if (const Handler* handler = Match(path)) {
    (*handler)(writer, request);
    return;
  }
  NotFound(writer);
}

}  // namespace quillon::platform::http
