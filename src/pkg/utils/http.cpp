#include "pkg/utils/http.h"

#include <string>

#include "platform/base/ascii.h"
#include "platform/strconv/quote.h"

namespace quillon::utils {
namespace {

using platform::base::IsDigit;
using platform::base::IsHexDigit;

// RFC 3986 unreserved and sub-delims.
bool IsUnreserved(char c) {
  return platform::base::IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool IsSubDelim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

struct SchemeSplit {
  std::string scheme;
  std::string_view rest;
};

// "scheme:" is letters first, then letters, digits, "+", "-" or "."; any
// other first character means there is no scheme.
Result<SchemeSplit> SplitScheme(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (platform::base::IsLetter(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return SchemeSplit{"", text};
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::unexpected(Error("missing protocol scheme"));
      return SchemeSplit{std::string(text.substr(0, i)), text.substr(i + 1)};
    }
    break;
  }
  return SchemeSplit{"", text};
}

// Every "%" starts a two-digit hexadecimal escape.
Error CheckEscapes(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size() || !IsHexDigit(text[i + 1]) || !IsHexDigit(text[i + 2])) {
      std::string_view bad = text.substr(i, 3);
      return Error("invalid URL escape " + platform::strconv::Quote(bad));
    }
    i += 2;
  }
  return {};
}

Error CheckPort(std::string_view port) {
  // port is ":" followed by digits only, possibly none.
  for (size_t i = 1; i < port.size(); ++i) {
    if (!IsDigit(port[i])) {
      return Error("invalid port " + platform::strconv::Quote(port) + " after host");
    }
  }
  return {};
}

Error CheckHost(std::string_view host) {
  if (host.starts_with("[")) {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    std::string_view literal = host.substr(1, close - 1);
    for (char c : literal) {
      if (!(IsHexDigit(c) || c == ':' || c == '.' || c == '%' || IsUnreserved(c))) {
        return Error("invalid character " + platform::strconv::Quote(std::string_view(&c, 1)) +
                     " in host name");
      }
    }
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') {
        return Error("invalid port " + platform::strconv::Quote(after) + " after host");
      }
      return CheckPort(after);
    }
    return {};
  }
  std::string_view name = host;
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    if (Error error = CheckPort(host.substr(colon))) return error;
    name = host.substr(0, colon);
  }
  for (char c : name) {
    if (!(IsUnreserved(c) || IsSubDelim(c) || c == '%')) {
      return Error("invalid character " + platform::strconv::Quote(std::string_view(&c, 1)) +
                   " in host name");
    }
  }
  return CheckEscapes(name);
}

Error CheckUserinfo(std::string_view userinfo) {
  for (char c : userinfo) {
    if (!(IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '%')) {
      return Error("invalid userinfo");
    }
  }
  return CheckEscapes(userinfo);
}

Error CheckAuthority(std::string_view authority) {
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    if (Error error = CheckUserinfo(authority.substr(0, at))) return error;
    authority.remove_prefix(at + 1);
  }
  return CheckHost(authority);
}

// The reason a request target is refused, or the lower-cased scheme.
Result<std::string> ParseTarget(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return std::unexpected(Error("invalid control character in URL"));
    }
  }
  if (text.empty()) return std::unexpected(Error("empty url"));
  if (text == "*") return std::string();
  auto split = SplitScheme(text);
  if (!split) return std::unexpected(split.error());
  std::string scheme = std::move(split->scheme);
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view rest = split->rest;
  rest = rest.substr(0, rest.find('?'));
  if (!rest.starts_with("/")) {
    // A rootless rest after a scheme is an opaque URI ("localhost:9100").
    if (!scheme.empty()) return scheme;
    return std::unexpected(Error("invalid URI for request"));
  }
  if (!scheme.empty() && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    std::string_view path;
    if (slash != std::string_view::npos) {
      path = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Error error = CheckAuthority(authority)) return std::unexpected(error);
    rest = path;
  }
  if (Error error = CheckEscapes(rest)) return std::unexpected(error);
  return scheme;
}

}  // namespace

Result<std::string> ParseRequestURIScheme(std::string_view text) {
  auto scheme = ParseTarget(text);
  if (!scheme) {
    return std::unexpected(Error(fmt::format("parse {}: {}", platform::strconv::Quote(text),
                                             scheme.error().Message())));
  }
  return scheme;
}

Error ValidateURI(std::string_view text) {
  auto scheme = ParseRequestURIScheme(text);
  if (!scheme) {
    return Error::Wrap(fmt::format("invalid URI format: {}", scheme.error().Message()),
                       scheme.error());
  }
  if (*scheme != "http" && *scheme != "https") {
    return Error(fmt::format("unsupported scheme: {}", *scheme));
  }
  return {};
}

}  // namespace quillon::utils
