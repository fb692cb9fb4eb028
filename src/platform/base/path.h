// Lexical path cleaning on slash-separated paths.
#pragma once

#include <string>
#include <string_view>

namespace quillon::platform::base {

// The shortest path naming the same file by lexical processing alone:
// repeated slashes collapse, "." segments go, ".." removes the segment
// before it ("/.." is "/"; a relative path keeps leading ".."), and no
// trailing slash remains except on "/". An empty result is ".".
// "a//b/./c/../d/" -> "a/b/d", "/../x" -> "/x", "../a" -> "../a", "" -> ".".
std::string CleanPath(std::string_view path);

}  // namespace quillon::platform::base
