// One declared command-line option and the value parsing gave it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/errors/error.h"

namespace quillon::platform::flags {

enum class Kind : uint8_t {
  kText,      // the word unchanged
  kBool,      // set by presence; never takes a value
  kDuration,  // time-span text
  kInteger,   // read as a 64-bit float, truncated toward zero
};

// A field that parsing writes the option's value into as well: a member of
// the declaring module's options record, of the kind's type (text:
// std::string, bool: bool, duration: std::chrono::nanoseconds, integer:
// int64_t).
using FlagTarget =
    std::variant<std::monostate, std::string*, bool*, std::chrono::nanoseconds*, int64_t*>;

struct FlagSpec {
  std::string name{};             // long name, without dashes
  char short_name = 0;            // 0 when there is no short form
  std::string help{};
  Kind kind = Kind::kText;
  std::optional<std::string> default_text{};  // converted as if given
  bool hidden = false;            // accepted, but not listed in help
  FlagTarget target{};            // none for the built-in options
};

// Holds the declaration and the value. Before parsing the value is the zero
// value of its kind (empty, false, 0). Values are written by the parser on the
// main thread before any other thread exists and only read afterwards.
class Flag {
 public:
  explicit Flag(FlagSpec declared) : spec_(std::move(declared)) {}

  [[nodiscard]] const FlagSpec& Spec() const { return spec_; }
  [[nodiscard]] const std::string& Name() const { return spec_.name; }
  [[nodiscard]] char Short() const { return spec_.short_name; }
  [[nodiscard]] bool IsBool() const { return spec_.kind == Kind::kBool; }

  // Gives the option a short form after its declaration.
  void SetShort(char letter) { spec_.short_name = letter; }

  [[nodiscard]] const std::string& Text() const { return text_; }
  [[nodiscard]] bool Bool() const { return bool_; }
  [[nodiscard]] std::chrono::nanoseconds Duration() const {
    return std::chrono::nanoseconds(number_);
  }
  [[nodiscard]] int64_t Integer() const { return number_; }

  // Converts `word` by the option's kind and stores it, in the target too.
  // On failure the value is left unchanged and the conversion's error is
  // returned.
  Error Set(std::string_view word);

  // Back to the zero value of the kind, in the target too.
  void Reset();

 private:
  // Copies the value into the target, if there is one.
  void store();

  FlagSpec spec_;
  std::string text_;
  bool bool_ = false;
  int64_t number_ = 0;
};

}  // namespace quillon::platform::flags
