#include "platform/yaml/decode.h"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/strconv/duration.h"
#include "platform/yaml/resolve.h"

namespace quillon::platform::yaml {
namespace {

using Kind = Node::Kind;

// The share of decoded nodes that may come from alias expansion: generous
// for small documents, tightening between 400k and 4M decoded nodes, so the
// work stays within a small multiple of the document's own size.
double AllowedAliasRatio(uint64_t visits) {
  constexpr double kLow = 400000, kHigh = 4000000;
  const auto count = static_cast<double>(visits);
  if (count <= kLow) return 0.99;
  if (count >= kHigh) return 0.10;
  return 0.99 - 0.89 * ((count - kLow) / (kHigh - kLow));
}

// One walk over the document that writes into the record it is given. The
// first fatal error stops the walk: every step returns at once when Failed().
class Decoder {
 public:
  explicit Decoder(const Document& document)
      : doc_(document), active_(document.nodes.size(), 0) {}

  void Root(const RecordType& type, void* target) {
    uint32_t root = doc_.root;
    if (root == kNoNode) return;
    RecordType::Field field;
    field.kind = FieldKind::kRecord;
    field.nested_type = &type;
    field.nested = [](void* r) { return r; };
    Value(root, field, target);
  }

  [[nodiscard]] bool Failed() const { return static_cast<bool>(failure_); }
  [[nodiscard]] const Error& Failure() const { return failure_; }
  [[nodiscard]] const std::vector<std::string>& Mismatches() const { return mismatches_; }

 private:
  [[nodiscard]] const Node& At(uint32_t id) const { return doc_.nodes[id]; }

  // Records the first fatal error; returns false for use in conditions.
  bool Fail(Error error) {
    if (!failure_) failure_ = std::move(error);
    return false;
  }

  // Counts one decoded node against the alias budget.
  [[nodiscard]] bool Visit() {
    ++visits_;
    if (aliasDepth_ > 0) ++aliasVisits_;
    if (aliasVisits_ > 100 && visits_ > 1000 &&
        static_cast<double>(aliasVisits_) >
            AllowedAliasRatio(visits_) * static_cast<double>(visits_)) {
      return Fail(Error("yaml: document contains excessive aliasing"));
    }
    return true;
  }

  [[nodiscard]] bool Enter() {
    if (++depth_ > kMaxDepth) {
      return Fail(Error(fmt::format("yaml: exceeded max depth of {}", kMaxDepth)));
    }
    return true;
  }

  // Marks the nesting of one mapping or alias expansion for its lifetime.
  struct Level {
    explicit Level(int& depth) : depth_(depth) {}
    ~Level() { --depth_; }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;
    int& depth_;
  };

  // Runs `body` with the alias `id` expanded; an alias met again inside its
  // own expansion is a cycle. `failed` is what to return without running it.
  template <class Body, class R>
  R ThroughAlias(uint32_t id, R failed, Body body) {
    if (active_[id]) {
      Fail(Error(fmt::format("yaml: anchor '{}' value contains itself", At(id).value)));
      return failed;
    }
    bool entered = Enter();
    Level level(depth_);
    if (!entered) return failed;
    active_[id] = 1;
    ++aliasDepth_;
    R result = body(At(id).target);
    active_[id] = 0;
    --aliasDepth_;
    return result;
  }

  void Mismatch(const Node& node, std::string_view tag, std::string_view type_name) {
    std::string value;
    if (node.kind == Kind::kScalar) {
      std::string_view text = node.value;
      value = text.size() > 10 ? fmt::format(" `{}...`", text.substr(0, 7))
                               : fmt::format(" `{}`", text);
    }
    mismatches_.push_back(fmt::format("line {}: cannot unmarshal {}{} into {}", node.line, tag,
                                      value, type_name));
  }

  void CollectionMismatch(const Node& node, std::string_view type_name) {
    std::string tag = node.tag.empty()
                          ? std::string(node.kind == Kind::kMapping ? "!!map" : "!!seq")
                          : ShortTag(node.tag);
    Mismatch(node, tag, type_name);
  }

  static std::string_view TypeName(const RecordType::Field& field) {
    switch (field.kind) {
      case FieldKind::kText: return kTextTypeName;
      case FieldKind::kInt: return kIntTypeName;
      case FieldKind::kBool: return kBoolTypeName;
      case FieldKind::kDuration: return kDurationTypeName;
      case FieldKind::kRecord: return field.nested_type->name;
    }
    return {};
  }

  static void Zero(const RecordType::Field& field, void* record) {
    switch (field.kind) {
      case FieldKind::kText: field.set_text(record, {}); break;
      case FieldKind::kInt:
      case FieldKind::kDuration: field.set_int(record, 0); break;
      case FieldKind::kBool: field.set_bool(record, false); break;
      case FieldKind::kRecord:
        for (const RecordType::Field& nested : field.nested_type->fields) {
          Zero(nested, field.nested(record));
        }
        break;
    }
  }

  // Decodes node `id` into `field` of `record`.
  void Value(uint32_t id, const RecordType::Field& field, void* record) {
    if (!Visit()) return;
    const Node& node = At(id);
    if (node.kind == Kind::kAlias) {
      ThroughAlias(id, true, [&](uint32_t target) {
        Value(target, field, record);
        return true;
      });
      return;
    }
    if (node.kind != Kind::kScalar) {
      if (field.kind == FieldKind::kRecord && node.kind == Kind::kMapping) {
        Mapping(id, *field.nested_type, field.nested(record), 0);
      } else {
        CollectionMismatch(node, TypeName(field));
      }
      return;
    }
    Result<Scalar> resolved = Resolve(node);
    if (!resolved) {
      Fail(resolved.error());
      return;
    }
    const Scalar& scalar = *resolved;
    using Type = Scalar::Type;
    if (scalar.type == Type::kNull) {
      Zero(field, record);
      return;
    }
    switch (field.kind) {
      case FieldKind::kText:
        field.set_text(record, node.value);
        return;
      case FieldKind::kBool:
        if (scalar.type == Type::kBool) {
          field.set_bool(record, scalar.boolean);
          return;
        }
        break;
      case FieldKind::kInt:
      case FieldKind::kDuration: {
        std::optional<int64_t> number = Integer(scalar);
        if (!number && field.kind == FieldKind::kDuration &&
            (scalar.type == Type::kString || scalar.type == Type::kOther)) {
          auto span = strconv::ParseDuration(node.value);
          if (span) number = span->count();
        }
        if (number) {
          field.set_int(record, *number);
          return;
        }
        break;
      }
      case FieldKind::kRecord:
        break;
    }
    Mismatch(node, scalar.tag, TypeName(field));
  }

  // An integer value: an int, or a float up to 2^63 truncated toward zero
  // (clamped into the int64 range at the edges, where the cast would be
  // undefined).
  static std::optional<int64_t> Integer(const Scalar& scalar) {
    constexpr double kTwo63 = 9223372036854775808.0;
    if (scalar.type == Scalar::Type::kInt) return scalar.integer;
    if (scalar.type != Scalar::Type::kFloat) return std::nullopt;
    double value = scalar.floating;
    if (std::isnan(value) || value > kTwo63) return std::nullopt;
    if (value >= kTwo63) return std::numeric_limits<int64_t>::max();
    if (value <= -kTwo63) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(std::trunc(value));
  }

  // The text of a mapping key, or nothing (a mismatch, or a failure) for a
  // collection key.
  std::optional<std::string> Key(uint32_t id) {
    if (!Visit()) return std::nullopt;
    const Node& node = At(id);
    if (node.kind == Kind::kAlias) {
      return ThroughAlias(id, std::optional<std::string>(),
                          [&](uint32_t target) { return Key(target); });
    }
    if (node.kind != Kind::kScalar) {
      CollectionMismatch(node, kTextTypeName);
      return std::nullopt;
    }
    Result<Scalar> scalar = Resolve(node);
    if (!scalar) {
      Fail(scalar.error());
      return std::nullopt;
    }
    if (scalar->type == Scalar::Type::kNull) return std::string();
    return node.value;
  }

  // The known field a key names, looked up without decoding or counting.
  static int PeekField(const Document& doc, uint32_t id, const RecordType& type) {
    const Node* node = &doc.nodes[id];
    if (node->kind == Kind::kAlias) node = &doc.nodes[node->target];
    if (node->kind != Kind::kScalar) return -1;
    return type.Find(node->value);
  }

  static bool IsMergeKey(const Node& node) {
    if (node.kind != Kind::kScalar || node.value != "<<") return false;
    return node.plain || node.tag == "tag:yaml.org,2002:merge";
  }

  // Decodes mapping `id` into `record`, skipping the fields in `blocked` (a
  // bit per field index: keys that a merging mapping sets itself). Returns
  // the fields this mapping sets, merged ones included.
  uint64_t Mapping(uint32_t id, const RecordType& type, void* record, uint64_t blocked) {
    bool entered = Enter();
    Level level(depth_);
    if (!entered) return 0;
    const std::vector<uint32_t>& children = At(id).children;
    uint64_t own = 0;
    for (size_t i = 0; i + 1 < children.size(); i += 2) {
      if (IsMergeKey(At(children[i]))) continue;
      int index = PeekField(doc_, children[i], type);
      if (index >= 0) own |= uint64_t{1} << index;
    }
    uint64_t merged = 0;
    for (size_t i = 0; i + 1 < children.size() && !Failed(); i += 2) {
      if (IsMergeKey(At(children[i]))) {
        merged |= Merge(children[i + 1], type, record, blocked | own | merged);
        continue;
      }
      std::optional<std::string> key = Key(children[i]);
      if (!key) continue;
      int index = type.Find(*key);
      if (index < 0 || (blocked >> index) & 1) continue;
      Value(children[i + 1], type.fields[static_cast<size_t>(index)], record);
    }
    return own | merged;
  }

  [[nodiscard]] bool WantMap() {
    return Fail(Error("yaml: map merge requires map or sequence of maps as the value"));
  }

  // One merged mapping, given directly or through an alias.
  uint64_t MergeSource(uint32_t id, const RecordType& type, void* record, uint64_t blocked) {
    if (!Visit()) return 0;
    const Node& node = At(id);
    if (node.kind == Kind::kAlias) {
      return ThroughAlias(id, uint64_t{0}, [&](uint32_t target) -> uint64_t {
        if (At(target).kind != Kind::kMapping) return WantMap();
        if (!Visit()) return 0;
        return Mapping(target, type, record, blocked);
      });
    }
    if (node.kind != Kind::kMapping) return WantMap();
    return Mapping(id, type, record, blocked);
  }

  uint64_t Merge(uint32_t id, const RecordType& type, void* record, uint64_t blocked) {
    const Node& node = At(id);
    if (node.kind != Kind::kSequence) return MergeSource(id, type, record, blocked);
    // Earlier mappings in the list win over later ones.
    uint64_t set = 0;
    for (uint32_t item : node.children) {
      if (At(item).kind == Kind::kSequence) return WantMap();
      set |= MergeSource(item, type, record, blocked | set);
      if (Failed()) return set;
    }
    return set;
  }

  const Document& doc_;
  std::vector<uint8_t> active_;
  std::vector<std::string> mismatches_;
  Error failure_;
  uint64_t visits_ = 0;
  uint64_t aliasVisits_ = 0;
  int aliasDepth_ = 0;
  int depth_ = 0;
};

Error Finish(Result<std::optional<Document>> parsed, const RecordType& type, void* target,
             bool missing_is_eof) {
  if (!parsed) return parsed.error();
  const std::optional<Document>& document = *parsed;
  if (!document) return missing_is_eof ? ErrEOF() : Error();
  return DecodeDocument(*document, type, target);
}

}  // namespace

const Error& ErrEOF() {
  static const Error error("EOF");
  return error;
}

Error DecodeDocument(const Document& document, const RecordType& type, void* target) {
  // Decoded into a copy and committed only when no fatal error stopped the
  // walk, so such an error leaves the record untouched while a mismatch still
  // lets every other key apply.
  std::shared_ptr<void> scratch = type.copy(target);
  Decoder decoder(document);
  decoder.Root(type, scratch.get());
  if (decoder.Failed()) return decoder.Failure();
  type.move_assign(target, scratch.get());
  if (decoder.Mismatches().empty()) return Error();
  std::string message = "yaml: unmarshal errors:";
  for (const std::string& entry : decoder.Mismatches()) {
    message += "\n  ";
    message += entry;
  }
  return Error(std::move(message));
}

Error Unmarshal(std::string_view content, const RecordType& type, void* target) {
  return Finish(ParseFirstDocument(content), type, target, false);
}

Error DecodeStream(std::FILE* file, const RecordType& type, void* target) {
  return Finish(ParseFirstDocument(file), type, target, true);
}

}  // namespace quillon::platform::yaml
