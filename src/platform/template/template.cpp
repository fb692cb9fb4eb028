#include "platform/template/template.h"

#include <fmt/format.h>

#include "platform/base/ascii.h"
#include "platform/strconv/quote.h"

namespace quillon::platform::tmpl {

Data::Field* Data::find(std::string_view name) {
  for (Field& field : fields_) {
    if (field.name == name) return &field;
  }
  return nullptr;
}

const Data::Field* Data::find(std::string_view name) const {
  return const_cast<Data*>(this)->find(name);
}

Data& Data::Set(std::string name, std::string text) {
  if (Field* field = find(name)) {
    field->value = std::move(text);
  } else {
    fields_.push_back({std::move(name), std::move(text)});
  }
  return *this;
}

Data& Data::Set(std::string name, List items) {
  if (Field* field = find(name)) {
    field->value = std::move(items);
  } else {
    fields_.push_back({std::move(name), std::move(items)});
  }
  return *this;
}

const std::string* Data::FindText(std::string_view name) const {
  const Field* field = find(name);
  return field ? std::get_if<std::string>(&field->value) : nullptr;
}

const List* Data::FindList(std::string_view name) const {
  const Field* field = find(name);
  return field ? std::get_if<List>(&field->value) : nullptr;
}

bool Data::Has(std::string_view name) const { return find(name) != nullptr; }

namespace {

constexpr std::string_view kOpen = "{{";
constexpr std::string_view kClose = "}}";
constexpr std::string_view kSpace = " \t\r\n";

std::string_view Trim(std::string_view text) {
  size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(kSpace);
  return text.substr(begin, end - begin + 1);
}

bool IsIdentifier(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter = base::IsLetter(c) || c == '_';
    bool digit = base::IsDigit(c);
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

// Tracks the line and column of a growing offset into the text.
class Position {
 public:
  explicit Position(std::string_view text) : text_(text) {}
  void AdvanceTo(size_t offset) {
    for (; offset_ < offset; ++offset_) {
      if (text_[offset_] == '\n') {
        ++line_;
        lineStart_ = offset_ + 1;
      }
    }
  }
  [[nodiscard]] int Line() const { return line_; }
  [[nodiscard]] int Column() const { return static_cast<int>(offset_ - lineStart_) + 1; }

 private:
  std::string_view text_;
  size_t offset_ = 0;
  size_t lineStart_ = 0;
  int line_ = 1;
};

}  // namespace

Result<Template> Template::Parse(std::string name, std::string_view text) {
  Template tmpl;
  tmpl.name_ = std::move(name);
  auto parse_error = [&](int line, std::string_view message) {
    return std::unexpected(Error(fmt::format("template: {}:{}: {}", tmpl.name_, line, message)));
  };

  // The innermost open list of nodes is at the back. Only the back list ever
  // grows, so pointers to the enclosing lists stay valid.
  std::vector<std::vector<Node>*> open{&tmpl.nodes_};
  std::vector<const Node*> ranges;
  Position position(text);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = text.find(kOpen, pos);
    if (start == std::string_view::npos) start = text.size();
    if (start > pos) {
      open.back()->push_back(
          Node{Node::Kind::kText, std::string(text.substr(pos, start - pos)), 0, 0, {}});
    }
    if (start == text.size()) break;

    position.AdvanceTo(start);
    const int line = position.Line();
    const int column = position.Column();
    size_t end = text.find(kClose, start + kOpen.size());
    if (end == std::string_view::npos) return parse_error(line, "unclosed action");
    std::string_view action = Trim(text.substr(start + kOpen.size(), end - start - kOpen.size()));
    pos = end + kClose.size();

    auto field_name = [&](std::string_view operand) -> Result<std::string> {
      if (operand.empty() || operand[0] != '.') {
        return parse_error(
            line, fmt::format("expected a field such as .Name, found {}", strconv::Quote(operand)));
      }
      if (!IsIdentifier(operand.substr(1))) {
        return parse_error(line, fmt::format("bad field name {}", strconv::Quote(operand)));
      }
      return std::string(operand.substr(1));
    };

    if (action.empty()) return parse_error(line, "empty action");
    if (action[0] == '.') {
      Result<std::string> field = field_name(action);
      if (!field) return std::unexpected(field.error());
      open.back()->push_back(Node{Node::Kind::kField, std::move(*field), line, column, {}});
      continue;
    }
    size_t word_end = action.find_first_of(kSpace);
    std::string_view word = action.substr(0, word_end);
    std::string_view operand =
        word_end == std::string_view::npos ? std::string_view() : Trim(action.substr(word_end));
    if (word == "range") {
      Result<std::string> field = field_name(operand);
      if (!field) return std::unexpected(field.error());
      std::vector<Node>& list = *open.back();
      list.push_back(Node{Node::Kind::kRange, std::move(*field), line, column, {}});
      ranges.push_back(&list.back());
      open.push_back(&list.back().children);
    } else if (word == "end" && operand.empty()) {
      if (ranges.empty()) return parse_error(line, "unexpected {{end}}");
      ranges.pop_back();
      open.pop_back();
    } else {
      return parse_error(line, fmt::format("unsupported action {}", strconv::Quote(action)));
    }
  }
  if (!ranges.empty()) {
    return parse_error(ranges.back()->line, "unexpected EOF: {{range}} without {{end}}");
  }
  return tmpl;
}

Error Template::Execute(std::string& out, const Data& data) const {
  return execute(nodes_, out, data);
}

Error Template::execute(const std::vector<Node>& nodes, std::string& out, const Data& data) const {
  auto exec_error = [&](const Node& node, std::string_view message) {
    return Error(fmt::format("template: {}:{}:{}: executing {} at <.{}>: {}", name_, node.line,
                             node.column, strconv::Quote(name_), node.text, message));
  };
  for (const Node& node : nodes) {
    switch (node.kind) {
      case Node::Kind::kText:
        out.append(node.text);
        break;
      case Node::Kind::kField: {
        if (const std::string* text = data.FindText(node.text)) {
          out.append(*text);
        } else if (data.Has(node.text)) {
          return exec_error(node, fmt::format("field {} is a list, not text", node.text));
        } else {
          return exec_error(node, fmt::format("can't evaluate field {}", node.text));
        }
        break;
      }
      case Node::Kind::kRange: {
        const List* items = data.FindList(node.text);
        if (items == nullptr) {
          if (data.Has(node.text)) {
            return exec_error(node,
                              fmt::format("range can't iterate over text field {}", node.text));
          }
          return exec_error(node, fmt::format("can't evaluate field {}", node.text));
        }
        for (const Data& item : *items) {
          if (Error error = execute(node.children, out, item)) return error;
        }
        break;
      }
    }
  }
  return Error();
}

}  // namespace quillon::platform::tmpl
