// The first document of a YAML stream as a tree of nodes, built from
// libyaml's events. Aliases stay references to their anchored node, so the
// tree is never larger than the text it came from.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"

namespace quillon::platform::yaml {

inline constexpr uint32_t kNoNode = UINT32_MAX;
// Mappings and sequences nest at most this deep.
inline constexpr size_t kMaxNesting = 1000;

struct Node {
  enum class Kind : uint8_t { kScalar, kMapping, kSequence, kAlias };
  Kind kind = Kind::kScalar;
  // Plain scalar without a tag: its type comes from its text.
  bool plain = false;
  // Line of the node's first character, counted from 1.
  int line = 0;
  // The tag as written, expanded ("tag:yaml.org,2002:int"); empty when none.
  std::string tag;
  // A scalar's text, or the anchor name an alias refers to.
  std::string value;
  // Mappings: key, value, key, value... Sequences: the items.
  std::vector<uint32_t> children;
  // Aliases: the node the anchor named when the alias was read.
  uint32_t target = kNoNode;
};

// All nodes live in one vector, so a deep tree is freed without recursion.
struct Document {
  std::vector<Node> nodes;
  uint32_t root = kNoNode;
};

// Parses the first document of `content`. Returns std::nullopt when the
// stream holds no document (empty, or comments only). Errors:
//   "yaml: line N: <libyaml's description>" for a syntax error (N counted
//   from 1; no line part for errors in the byte encoding),
//   "yaml: unknown anchor 'x' referenced" for an alias without anchor,
//   "yaml: line N: exceeded max depth of 1000" for nesting beyond kMaxNesting.
Result<std::optional<Document>> ParseFirstDocument(std::string_view content);

// The same, reading `file` as a stream from its current position; only as
// much of the file is read as the first document needs (plus libyaml's read
// buffer). The caller keeps ownership of `file`.
Result<std::optional<Document>> ParseFirstDocument(std::FILE* file);

}  // namespace quillon::platform::yaml
