#include "internal/check/check.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <utility>

#include "internal/exporter/settings_file.h"
#include "platform/base/file.h"
#include "platform/http/listen_address.h"
#include "platform/secure/reloader.h"
#include "platform/strconv/size.h"
#include "platform/tls/validity.h"
#include "platform/yaml/decode.h"
#include "platform/yaml/document.h"
#include "platform/yaml/schema.h"

namespace quillon::check {
namespace {

using platform::yaml::Document;
using platform::yaml::FieldKind;
using platform::yaml::Node;
using platform::yaml::RecordType;

// "line N: rest" at the start of `text`: N and rest.
std::optional<std::pair<int, std::string>> SplitLine(std::string_view text) {
  constexpr std::string_view kPrefix = "line ";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  int line = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), line);
  if (ec != std::errc() || end == text.data() + text.size() || *end != ':') return std::nullopt;
  text.remove_prefix(static_cast<size_t>(end - text.data()) + 1);
  if (text.starts_with(' ')) text.remove_prefix(1);
  return std::pair{line, std::string(text)};
}

// A decoder's error as problems: one per mismatch entry, or one for the
// error, with its line when it names one.
void AddDecodeError(const std::string& file, std::string_view text, std::vector<Problem>& out) {
  constexpr std::string_view kMismatches = "yaml: unmarshal errors:\n";
  if (text.starts_with(kMismatches)) {
    text.remove_prefix(kMismatches.size());
    while (!text.empty()) {
      size_t end = text.find('\n');
      std::string_view entry = text.substr(0, end);
      text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
      while (entry.starts_with(' ')) entry.remove_prefix(1);
      if (auto split = SplitLine(entry)) {
        out.push_back({file, split->first, split->second});
      } else if (!entry.empty()) {
        out.push_back({file, 0, std::string(entry)});
      }
    }
    return;
  }
  std::string_view rest = text;
  if (rest.starts_with("yaml: ")) rest.remove_prefix(6);
  if (auto split = SplitLine(rest)) {
    out.push_back({file, split->first, split->second});
  } else {
    out.push_back({file, 0, std::string(text)});
  }
}

const Node& Resolved(const Document& document, uint32_t index) {
  const Node* node = &document.nodes[index];
  for (int hops = 0;
       node->kind == Node::Kind::kAlias && node->target != platform::yaml::kNoNode && hops < 64;
       ++hops) {
    node = &document.nodes[node->target];
  }
  return *node;
}

// Where each key of interest was written, by its dotted path.
using KeyLines = std::map<std::string, int>;

struct Walker {
  const std::string& file;
  const Document& document;
  std::vector<Problem>& out;
  KeyLines& lines;

  // The keys of `node` against the fields of `types` (the settings file's
  // top level is read by two records at once).
  void Walk(const Node& node, const std::vector<const RecordType*>& types,
            const std::string& where) {
    if (node.kind != Node::Kind::kMapping) return;  // the decoder reports the mismatch
    std::vector<std::string> known;
    for (const RecordType* type : types) {
      for (const RecordType::Field& field : type->fields) known.push_back(field.key);
    }
    std::map<std::string, int> seen;
    for (size_t i = 0; i + 1 < node.children.size(); i += 2) {
      const Node& key = Resolved(document, node.children[i]);
      const Node& value = Resolved(document, node.children[i + 1]);
      if (key.kind != Node::Kind::kScalar) continue;
      const std::string& name = key.value;
      if (name == "<<" && key.plain) continue;  // merged mappings: the decoder's business
      std::string path = where.empty() ? name : fmt::format("{}.{}", where, name);
      auto [first, added] = seen.emplace(name, key.line);
      if (!added) {
        out.push_back({file, key.line,
                       fmt::format("duplicate key \"{}\" (first on line {}); the last one is used",
                                   path, first->second)});
      }
      lines[path] = key.line;
      const RecordType::Field* field = nullptr;
      for (const RecordType* type : types) {
        int at = type->Find(name);
        if (at >= 0) field = &type->fields[static_cast<size_t>(at)];
      }
      if (field == nullptr) {
        out.push_back({file, key.line,
                       fmt::format("unknown key \"{}\", ignored; did you mean \"{}\"?", path,
                                   NearestKey(name, known))});
        continue;
      }
      if (field->kind == FieldKind::kRecord) Walk(value, {field->nested_type}, path);
    }
  }
};

int LineOf(const KeyLines& lines, const std::string& key) {
  auto it = lines.find(key);
  return it == lines.end() ? 0 : it->second;
}

// The web configuration as the program loads it, then its certificates'
// dates.
void CheckWebConfig(const std::string& path, std::chrono::sys_seconds now,
                    std::vector<Problem>& out) {
  auto loaded = platform::secure::Reloader::Load(path);
  if (!loaded) {
    std::string text(loaded.error().Message());
    std::string prefix = "web config " + path + ": ";
    if (text.starts_with(prefix)) text.erase(0, prefix.size());
    if (auto split = SplitLine(text)) {
      out.push_back({path, split->first, split->second});
    } else {
      out.push_back({path, 0, text});
    }
    return;
  }
  for (const platform::secure::Certificate& cert : (*loaded)->Current()->certificates) {
    std::string problem = platform::tls::ValidityProblem(cert.validity, now);
    if (problem.empty()) continue;
    bool soon = now >= cert.validity.notBefore && now < cert.validity.notAfter;
    out.push_back({cert.file == "inline" ? path : cert.file, 0,
                   fmt::format("certificate \"{}\": {}", cert.validity.subject, problem), soon});
  }
}

}  // namespace

std::string FormatProblem(const Problem& problem) {
  std::string where =
      problem.line > 0 ? fmt::format("{}:{}", problem.file, problem.line) : problem.file;
  return fmt::format("{}: {}{}", where, problem.warning ? "warning: " : "", problem.message);
}

std::string_view NearestKey(std::string_view key, std::span<const std::string> candidates) {
  std::string_view best;
  size_t best_distance = SIZE_MAX;
  std::vector<size_t> row;
  for (const std::string& candidate : candidates) {
    // Levenshtein distance, one row at a time.
    row.resize(candidate.size() + 1);
    for (size_t j = 0; j <= candidate.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= key.size(); ++i) {
      size_t diagonal = row[0];
      row[0] = i;
      for (size_t j = 1; j <= candidate.size(); ++j) {
        size_t above = row[j];
        size_t cost = key[i - 1] == candidate[j - 1] ? 0 : 1;
        row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + cost});
        diagonal = above;
      }
    }
    if (row[candidate.size()] < best_distance) {
      best_distance = row[candidate.size()];
      best = candidate;
    }
  }
  return best;
}

std::vector<Problem> CheckSettingsFile(const std::string& path, std::chrono::sys_seconds now) {
  std::vector<Problem> out;
  Result<std::string> content = platform::base::ReadFile(path);
  if (!content) {
    out.push_back({path, 0, std::string(content.error().Message())});
    return out;
  }
  auto parsed = platform::yaml::ParseFirstDocument(*content);
  if (!parsed) {
    AddDecodeError(path, parsed.error().Message(), out);
    return out;
  }
  const std::optional<Document>& first_document = *parsed;
  if (!first_document) return out;  // no document: the defaults
  const Document& document = *first_document;
  if (document.root == platform::yaml::kNoNode) return out;

  KeyLines lines;
  Walker walker{path, document, out, lines};
  const RecordType& common = exporter::CommonConfigSchema().Type();
  const RecordType& settings = exporter::SettingsSchema().Type();
  walker.Walk(Resolved(document, document.root), {&common, &settings}, "");

  exporter::Config config = exporter::kDefaultConfig;
  std::vector<Problem> decoding;
  if (Error error = platform::yaml::DecodeDocument(document, common, &config)) {
    AddDecodeError(path, error.Message(), decoding);
  }
  config::Settings exporter_settings;
  if (Error error = platform::yaml::DecodeDocument(document, settings, &exporter_settings)) {
    AddDecodeError(path, error.Message(), decoding);
  }
  out.insert(out.end(), decoding.begin(), decoding.end());

  // What the start refuses once the values are in.
  const std::string& metrics_path = config.MetricsPath;
  if (metrics_path.empty() || metrics_path == "/" || metrics_path == "/favicon.ico") {
    out.push_back({path, LineOf(lines, "metricsPath"),
                   fmt::format("metricsPath \"{}\" is refused at start: it must not be empty, "
                               "\"/\" or \"/favicon.ico\"",
                               metrics_path)});
  }
  if (auto size = platform::strconv::ParseSize(config.Logging.MaxSize); !size) {
    out.push_back({path, LineOf(lines, "log.max_size"),
                   fmt::format("log.max_size \"{}\" is refused at start: {}",
                               config.Logging.MaxSize, size.error())});
  }
  if (auto split = platform::http::SplitHostPort(fmt::format("{}:{}", config.Address, config.Port));
      !split) {
    out.push_back({path, LineOf(lines, "address"),
                   fmt::format("address \"{}\" is refused at start: {}", config.Address,
                               split.error())});
  }
  if (config.Port < 0 || config.Port > 65535) {
    out.push_back({path, LineOf(lines, "port"),
                   fmt::format("port {} is not between 0 and 65535", config.Port)});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Problem& a, const Problem& b) { return a.line < b.line; });
  if (!config.WebConfigFile.empty()) {
    CheckWebConfig(config.WebConfigFile, now, out);
  }
  return out;
}

}  // namespace quillon::check
