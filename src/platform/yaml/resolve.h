// What a scalar node means: the YAML 1.1 types of plain text, and the
// standard tags written explicitly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/error.h"
#include "platform/yaml/document.h"

namespace quillon::platform::yaml {

struct Scalar {
  enum class Type : uint8_t {
    kNull,
    kBool,
    kInt,    // fits int64
    kUint,   // above INT64_MAX, fits uint64
    kFloat,
    kString,
    kTimestamp,
    kMerge,
    kOther,  // a tag this decoder has no type for; the text as written
  };
  Type type = Type::kString;
  // The tag in short form for messages: "!!int", or a local tag as written.
  std::string tag;
  bool boolean = false;
  int64_t integer = 0;
  uint64_t unsigned_integer = 0;
  double floating = 0;
};

// Resolves a scalar node. Plain text without a tag is typed by its form
// (null words, y/yes/on... booleans, 0x/0o/0/0b integers with "_" ignored
// after the first character, floats, .inf/.nan, timestamps, "<<"); quoted
// text is a string; an explicit standard tag must agree with the text.
// Error: "yaml: cannot decode !!str `abc` as a !!int".
Result<Scalar> Resolve(const Node& node);

// "tag:yaml.org,2002:int" → "!!int"; other tags unchanged.
std::string ShortTag(std::string_view tag);

}  // namespace quillon::platform::yaml
