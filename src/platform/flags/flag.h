// One declared command-line option and the value parsing gave it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/error.h"

namespace quillon::platform::flags {

enum class Kind {
  kText,      // the word unchanged
  kBool,      // set by presence; never takes a value
  kDuration,  // time-span text, held as nanoseconds
  kInteger,   // read as a 64-bit float, truncated toward zero
};

struct FlagSpec {
  std::string name{};             // long name, without dashes
  char short_name = 0;            // 0 when there is no short form
  std::string help{};
  Kind kind = Kind::kText;
  std::optional<std::string> default_text{};  // converted as if given
  bool hidden = false;            // accepted, but not listed in help
};

// Holds the declaration and the value. Before parsing the value is the zero
// value of its kind (empty, false, 0). Values are written by the parser on the
// main thread before any other thread exists and only read afterwards.
class Flag {
 public:
  explicit Flag(FlagSpec declared) : spec_(std::move(declared)) {}

  const FlagSpec& Spec() const { return spec_; }
  const std::string& Name() const { return spec_.name; }
  char Short() const { return spec_.short_name; }
  Kind GetKind() const { return spec_.kind; }
  bool IsBool() const { return spec_.kind == Kind::kBool; }

  // Gives the option a short form after its declaration.
  void SetShort(char letter) { spec_.short_name = letter; }

  const std::string& Text() const { return text_; }
  bool Bool() const { return bool_; }
  int64_t Duration() const { return number_; }  // nanoseconds
  int64_t Integer() const { return number_; }

  // Replaces a text value after parsing (the scrape URI check clears it).
  void SetText(std::string text) { text_ = std::move(text); }

  // Converts `word` by the option's kind and stores it. On failure the value
  // is left unchanged and the conversion's error is returned.
  Error Set(std::string_view word);

  // Back to the zero value of the kind.
  void Reset();

 private:
  FlagSpec spec_;
  std::string text_;
  bool bool_ = false;
  int64_t number_ = 0;
};

}  // namespace quillon::platform::flags
