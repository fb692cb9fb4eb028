/*
 * Turns libyaml's event stream into a flat vector of nodes that refer to each other by index,
 * stopping at the end of the first document. Both entry points share one template that owns the
 * parser and differ only in the input they attach. The builder appends nodes in text order and
 * finds each parent through a stack of open collections. Aliases stay as nodes pointing at their
 * target instead of being expanded, so the result grows with the text, not with what it expands
 * to.
 */
#include "platform/yaml/document.h"

#include <memory>
#include <unordered_map>

#include <fmt/format.h>
#include <yaml.h>

namespace quillon::platform::yaml {
namespace {

Error SyntaxError(const yaml_parser_t& parser) {
  std::string_view problem =
      parser.problem != nullptr ? parser.problem : "unknown problem parsing YAML content";
  // Reader errors (bad encoding) carry a byte offset, not a position.
  if (parser.error == YAML_SCANNER_ERROR || parser.error == YAML_PARSER_ERROR) {
    return Error(fmt::format("yaml: line {}: {}", parser.problem_mark.line + 1, problem));
  }
  return Error(fmt::format("yaml: {}", problem));
}

// A null pointer and an empty string both come back empty, so an absent tag reads as "".
std::string Text(const yaml_char_t* text) {
  return text != nullptr ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

class Builder {
 public:
  explicit Builder(yaml_parser_t& parser) : parser_(parser) {}

  Result<std::optional<Document>> Run() {
    bool in_document = false;
    for (;;) {
      yaml_event_t event;
      // The guard below is created only after success, when there is an event to free. It frees
      // the event on each pass, so whatever a node keeps must be copied out.
      if (!yaml_parser_parse(&parser_, &event)) return std::unexpected(SyntaxError(parser_));
      std::unique_ptr<yaml_event_t, decltype(&yaml_event_delete)> guard(&event,
                                                                       &yaml_event_delete);
      switch (event.type) {
        case YAML_STREAM_END_EVENT:
          return std::optional<Document>();
        case YAML_DOCUMENT_START_EVENT:
          in_document = true;
          break;
        case YAML_DOCUMENT_END_EVENT:
          // Later documents are never looked at.
          if (in_document) return std::optional<Document>(std::move(document_));
          break;
        case YAML_SCALAR_EVENT: {
          uint32_t id = Add(Node::Kind::kScalar, event, event.data.scalar.anchor,
                            event.data.scalar.tag);
          Node& node = document_.nodes[id];
          // Copied by length because a double-quoted scalar may hold a NUL byte.
          node.value.assign(reinterpret_cast<const char*>(event.data.scalar.value),
                            event.data.scalar.length);
          // True for 8080, false for "8080" in quotes or !!str 8080.
          node.plain = event.data.scalar.plain_implicit && event.data.scalar.tag == nullptr;
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
          if (Error error = CheckDepth(event)) return std::unexpected(error);
          open_.push_back(Add(Node::Kind::kSequence, event, event.data.sequence_start.anchor,
                              event.data.sequence_start.tag));
          break;
        case YAML_MAPPING_START_EVENT:
          if (Error error = CheckDepth(event)) return std::unexpected(error);
          open_.push_back(Add(Node::Kind::kMapping, event, event.data.mapping_start.anchor,
                              event.data.mapping_start.tag));
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          if (!open_.empty()) open_.pop_back();
          break;
        case YAML_ALIAS_EVENT: {
          std::string name = Text(event.data.alias.anchor);
          auto found = anchors_.find(name);
          // Only anchors already met are known, so an alias ahead of its anchor is an error.
          if (found == anchors_.end()) {
            return std::unexpected(
                Error(fmt::format("yaml: unknown anchor '{}' referenced", name)));
          }
          uint32_t id = Add(Node::Kind::kAlias, event, nullptr, nullptr);
          document_.nodes[id].value = std::move(name);
          document_.nodes[id].target = found->second;
          break;
        }
        default:
          break;
      }
    }
  }

 private:
  // libyaml's scanner does work proportional to the nesting depth for every
  // token, so deep nesting costs quadratic time; stop long before it shows.
  Error CheckDepth(const yaml_event_t& event) const {
    // Counts collections already open: kMaxNesting levels pass and the next one is refused.
    if (open_.size() < kMaxNesting) return Error();
    return Error(fmt::format("yaml: line {}: exceeded max depth of {}", event.start_mark.line + 1,
                             kMaxNesting));
  }

  // Appends a node under the innermost open collection (or as the root) and
  // records its anchor; a collection's anchor is known before its content,
  // so an alias inside it refers to the collection itself.
  uint32_t Add(Node::Kind kind, const yaml_event_t& event, const yaml_char_t* anchor,
               const yaml_char_t* tag) {
    // For `a: 1` the mapping is node 0 and its children are {1, 2}, key then value. Indices
    // survive growth of the vector; references do not, so none may be held across another Add.
    uint32_t id = static_cast<uint32_t>(document_.nodes.size());
    Node& node = document_.nodes.emplace_back();
    node.kind = kind;
    node.line = static_cast<int>(event.start_mark.line) + 1;
    node.tag = Text(tag);
    if (open_.empty()) {
      if (document_.root == kNoNode) document_.root = id;
    } else {
      document_.nodes[open_.back()].children.push_back(id);
    }
    // A reused anchor name overwrites the earlier entry; aliases already resolved keep their old
    // target.
    if (anchor != nullptr) anchors_[Text(anchor)] = id;
    return id;
  }

  yaml_parser_t& parser_;
  Document document_;
  std::vector<uint32_t> open_;
  std::unordered_map<std::string, uint32_t> anchors_;
};

template <class SetInput>
Result<std::optional<Document>> Parse(SetInput set_input) {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return std::unexpected(Error("yaml: out of memory"));
  std::unique_ptr<yaml_parser_t, decltype(&yaml_parser_delete)> guard(&parser,
                                                                      &yaml_parser_delete);
  // The input must be attached before the first event is requested.
  set_input(parser);
  return Builder(parser).Run();
}

}  // namespace

Result<std::optional<Document>> ParseFirstDocument(std::string_view content) {
  return Parse([&](yaml_parser_t& parser) {
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(content.data()),
                                 content.size());
  });
}

// The file is left open for the caller to close. libyaml reads in blocks, so its position
// afterwards may lie past the document's end.
Result<std::optional<Document>> ParseFirstDocument(std::FILE* file) {
  return Parse([&](yaml_parser_t& parser) { yaml_parser_set_input_file(&parser, file); });
}

}  // namespace quillon::platform::yaml
