// How a record looks to the decoder: a type name for messages and a table of
// fields, each with its key in the file, its kind and a way to set it. The
// decoder knows records only through this table.
#pragma once

#include <cassert>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::platform::yaml {

enum class FieldKind : uint8_t {
  kText,      // any scalar, as written
  kInt,       // signed 64-bit integer
  kBool,      // the YAML 1.1 boolean words
  kDuration,  // nanoseconds: a time-span text ("1h30m") or an integer / float count
  kRecord,    // a nested record
};

// The type names that mismatch entries print for the scalar kinds.
inline constexpr std::string_view kTextTypeName = "string";
inline constexpr std::string_view kIntTypeName = "int64";
inline constexpr std::string_view kBoolTypeName = "bool";
inline constexpr std::string_view kDurationTypeName = "duration";

// A record type with its fields erased to `void*`; built by Schema<R>.
struct RecordType {
  struct Field {
    std::string key;
    FieldKind kind;
    std::function<void(void*, std::string_view)> set_text;
    std::function<void(void*, int64_t)> set_int;  // kInt, and kDuration in nanoseconds
    std::function<void(void*, bool)> set_bool;
    std::function<void*(void*)> nested;  // kRecord: the nested record
    const RecordType* nested_type = nullptr;
  };
  std::string name;
  std::vector<Field> fields;
  // A new copy of a record of this type, and moving one record into another.
  std::function<std::shared_ptr<void>(const void*)> copy;
  std::function<void(void*, void*)> move_assign;

  // The field index for `key`, or -1.
  int Find(std::string_view key) const {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key == key) return static_cast<int>(i);
    }
    return -1;
  }
};

// The table for record type R, filled from member pointers:
//   Schema<Config> schema("exporter.Config");
//   schema.Int("port", &Config::Port).Record("log", &Config::Logging, log_schema);
// A nested schema must outlive the schemas that use it. At most 64 fields.
template <class R>
class Schema {
 public:
  explicit Schema(std::string type_name) {
    type_.name = std::move(type_name);
    type_.copy = [](const void* r) -> std::shared_ptr<void> {
      return std::make_shared<R>(*static_cast<const R*>(r));
    };
    type_.move_assign = [](void* to, void* from) {
      *static_cast<R*>(to) = std::move(*static_cast<R*>(from));
    };
  }
  Schema(const Schema&) = delete;
  Schema& operator=(const Schema&) = delete;

  Schema& Text(std::string key, std::string R::*member) {
    RecordType::Field& field = Add(std::move(key), FieldKind::kText);
    field.set_text = [member](void* r, std::string_view v) { static_cast<R*>(r)->*member = v; };
    return *this;
  }
  Schema& Int(std::string key, int64_t R::*member) {
    Add(std::move(key), FieldKind::kInt).set_int = IntSetter(member);
    return *this;
  }
  Schema& Duration(std::string key, std::chrono::nanoseconds R::*member) {
    Add(std::move(key), FieldKind::kDuration).set_int = [member](void* r, int64_t v) {
      static_cast<R*>(r)->*member = std::chrono::nanoseconds(v);
    };
    return *this;
  }
  Schema& Bool(std::string key, bool R::*member) {
    RecordType::Field& field = Add(std::move(key), FieldKind::kBool);
    field.set_bool = [member](void* r, bool v) { static_cast<R*>(r)->*member = v; };
    return *this;
  }
  template <class N>
  Schema& Record(std::string key, N R::*member, const Schema<N>& nested) {
    RecordType::Field& field = Add(std::move(key), FieldKind::kRecord);
    field.nested = [member](void* r) -> void* { return &(static_cast<R*>(r)->*member); };
    field.nested_type = &nested.Type();
    return *this;
  }

  const RecordType& Type() const { return type_; }

 private:
  RecordType::Field& Add(std::string key, FieldKind kind) {
    assert(type_.fields.size() < 64);
    RecordType::Field& field = type_.fields.emplace_back();
    field.key = std::move(key);
    field.kind = kind;
    return field;
  }
  static std::function<void(void*, int64_t)> IntSetter(int64_t R::*member) {
    return [member](void* r, int64_t v) { static_cast<R*>(r)->*member = v; };
  }

  RecordType type_;
};

}  // namespace quillon::platform::yaml
