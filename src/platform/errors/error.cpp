#include "platform/errors/error.h"

#include <cctype>
#include <cstring>

namespace quillon {

Error::Error(std::string message)
    : state_(std::make_shared<const State>(State{std::move(message), nullptr})) {}

Error Error::Wrap(std::string message, const Error& cause) {
  return Error(std::make_shared<const State>(State{std::move(message), cause.state_}));
}

std::string_view Error::Message() const {
  return state_ ? std::string_view(state_->message) : std::string_view();
}

Error Error::Cause() const { return state_ ? Error(state_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  if (!target.state_) return !state_;
  for (const State* s = state_.get(); s != nullptr; s = s->cause.get()) {
    if (s == target.state_.get()) return true;
  }
  return false;
}

std::string ErrnoText(int errnum) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  std::string text = strerror_r(errnum, buffer, sizeof buffer);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error SystemError(std::string_view op, std::string_view path, int errnum) {
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(errnum)));
}

}  // namespace quillon
