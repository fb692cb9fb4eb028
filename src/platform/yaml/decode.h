// Decoding the first YAML document into a record described by a Schema.
//
// Rules: decoding is in place (absent keys keep their values); keys match
// exactly and unknown keys are ignored at every level; a later duplicate key
// wins; anchors, aliases and "<<" merge keys (a mapping or a list of them;
// the mapping's own keys win over merged ones, earlier merged mappings over
// later ones) are honoured; null sets the zero value (a null record zeroes all
// its fields, a null document zeroes the whole record).
//
// A value of the wrong type is a mismatch: the field keeps its value, the rest
// is still decoded, and the result is
//   "yaml: unmarshal errors:\n  line N: cannot unmarshal !!str `8080` into int64"
// with one entry per mismatch in document order (values over 10 bytes cut to
// 7 bytes and "..."). All other errors leave the record untouched: syntax
// errors ("yaml: line N: ..."), an unknown anchor, "yaml: document contains
// excessive aliasing" (alias expansions are counted against a budget that
// grows with the document, so a billion-laughs file fails fast in bounded
// memory), "yaml: anchor 'x' value contains itself", a merge of something
// other than mappings, an explicit tag that disagrees with its text, and
// merge nesting beyond kMaxDepth.
#pragma once

#include <cstdio>
#include <string_view>

#include "platform/errors/error.h"
#include "platform/yaml/document.h"
#include "platform/yaml/schema.h"

namespace quillon::platform::yaml {

inline constexpr int kMaxDepth = 1000;

// The fixed error of a stream that holds no document: "EOF".
const Error& ErrEOF();

// Decodes a parsed document into `target`, a record of type `type`.
Error DecodeDocument(const Document& document, const RecordType& type, void* target);

// Decodes the first document of `content`. No document: no error, no change.
Error Unmarshal(std::string_view content, const RecordType& type, void* target);

// Decodes the first document read from `file`. No document: ErrEOF().
Error DecodeStream(std::FILE* file, const RecordType& type, void* target);

template <class R>
Error Unmarshal(std::string_view content, const Schema<R>& schema, R& target) {
  return Unmarshal(content, schema.Type(), &target);
}

template <class R>
Error DecodeStream(std::FILE* file, const Schema<R>& schema, R& target) {
  return DecodeStream(file, schema.Type(), &target);
}

}  // namespace quillon::platform::yaml
