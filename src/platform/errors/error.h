// Error values: a message and an optional wrapped cause. An empty Error means
// "no error". Copies share identity, so a fixed error created once can be
// recognised with Is() wherever it travels.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quillon {

// Both error-carrying types are [[nodiscard]]: a call whose failure is
// dropped must say so with a cast to void.
class [[nodiscard]] Error {
 public:
  // No error.
  Error() = default;
  explicit Error(std::string message);

  // An error whose text is `message` and whose cause is `cause` (the %w form:
  // the caller has already put the cause's text into `message`).
  static Error Wrap(std::string message, const Error& cause);

  // True when this holds an error.
  explicit operator bool() const { return state_ != nullptr; }

  // The full text; empty for no error.
  [[nodiscard]] std::string_view Message() const;
  // The wrapped cause, or no error.
  Error Cause() const;
  // True when this error, or one it wraps, is the very value `target`.
  [[nodiscard]] bool Is(const Error& target) const;

 private:
  struct State {
    std::string message;
    std::shared_ptr<const State> cause;
  };
  explicit Error(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

// A value or the error that stopped it. A std::expected in all but name,
// which exists so the type can carry [[nodiscard]].
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result() = default;
  Result(std::expected<T, Error> other) : std::expected<T, Error>(std::move(other)) {}
};

// "op path: description" for a failed system call, with the system's
// description of errno in lower case ("open /x: no such file or directory").
Error SystemError(std::string_view op, std::string_view path, int errnum);
// The system's description of errno, first letter lower-cased.
std::string ErrnoText(int errnum);

}  // namespace quillon

template <>
struct fmt::formatter<quillon::Error> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const quillon::Error& error, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.Message(), ctx);
  }
};
