// A minimal plain-text template engine: "{{.Field}}" inserts a text field of
// the current data, "{{range .List}}...{{end}}" repeats its body once per item
// of a list field with that item as the current data. Values are inserted
// byte for byte: nothing is escaped, so the output is only as safe as the
// data. Spaces just inside the braces are allowed ("{{ .Name }}").
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/errors/error.h"

namespace quillon::platform::tmpl {

class Data;
using List = std::vector<Data>;

// The values a template sees: named text fields and named lists of nested
// Data. Setting a name again replaces its value; lookups are by exact name.
class Data {
 public:
  Data& Set(std::string name, std::string text);
  Data& Set(std::string name, List items);

  // The named field, or nullptr when there is none or it has the other kind.
  const std::string* FindText(std::string_view name) const;
  const List* FindList(std::string_view name) const;
  bool Has(std::string_view name) const;

 private:
  struct Field;
  Field* find(std::string_view name);
  const Field* find(std::string_view name) const;

  std::vector<Field> fields_;
};

struct Data::Field {
  std::string name;
  std::variant<std::string, List> value;
};

// A parsed template. Immutable after Parse, so one value may be executed by
// any number of threads at once.
class Template {
 public:
  // Parses `text`. `name` appears in every error message
  // ("template: NAME:LINE: ..."). Fails on an action without "}}", an action
  // other than the three forms above, a "{{range}}" without "{{end}}" and an
  // "{{end}}" without "{{range}}".
  static Result<Template> Parse(std::string name, std::string_view text);

  // Appends the rendering for `data` to `out`. Fails when a field is missing,
  // when "{{.X}}" names a list or when "{{range .X}}" names a text; `out` then
  // holds what was rendered before the failing action.
  Error Execute(std::string& out, const Data& data) const;

  struct Node;

 private:
  Template() = default;
  Error execute(const std::vector<Node>& nodes, std::string& out, const Data& data) const;

  std::string name_;
  std::vector<Node> nodes_;
};

struct Template::Node {
  enum class Kind { kText, kField, kRange };
  Kind kind = Kind::kText;
  // The literal text, or the field name without its dot.
  std::string text;
  // Where the action starts, 1-based, for error messages.
  int line = 0;
  int column = 0;
  // The body of a range.
  std::vector<Node> children;
};

}  // namespace quillon::platform::tmpl
