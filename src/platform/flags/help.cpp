#include "platform/flags/help.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "platform/base/ascii.h"
#include "platform/strconv/quote.h"

namespace quillon::platform::flags {
namespace {

// Flag columns this wide or wider get their help on the next line and do not
// count towards the column width.
constexpr size_t kWideColumn = 30;
constexpr int64_t kIndent = 2;
constexpr int64_t kPadding = 2;

// Characters, not bytes: a UTF-8 continuation byte does not count.
int64_t CharCount(std::string_view text) {
  int64_t count = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

using base::IsSpace;

std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

bool EndsClause(std::string_view word) {
  char last = word.back();
  return last == '.' || last == ',' || last == ':' || last == ';';
}

struct Cost {
  uint64_t overflow = 0;
  uint64_t fit = 0;
  bool operator<(const Cost& other) const {
    return overflow != other.overflow ? overflow < other.overflow : fit < other.fit;
  }
};

uint64_t Square(int64_t x) { return static_cast<uint64_t>(x) * static_cast<uint64_t>(x); }

std::string Placeholder(const Flag& flag) {
  const FlagSpec& declared = flag.Spec();
  if (declared.default_text) {
    if (declared.kind == Kind::kText) return strconv::Quote(*declared.default_text);
    return *declared.default_text;
  }
  return base::ToUpper(declared.name);
}

bool AnyVisibleShort(FlagList flags) {
  for (const auto& flag : flags) {
    if (!flag->Spec().hidden && flag->Short() != 0) return true;
  }
  return false;
}

// "[<flags>]" is shown when there is more to give than the help option.
bool HasOtherFlags(FlagList flags) {
  for (const auto& flag : flags) {
    if (!flag->Spec().hidden && flag->Name() != "help") return true;
  }
  return false;
}

std::string SynopsisLine(std::string_view program, FlagList flags) {
  std::string line(program);
  if (HasOtherFlags(flags)) line += " [<flags>]";
  return line;
}

}  // namespace

std::vector<std::string> Wrap(std::string_view text, int64_t width) {
  std::vector<std::string_view> words = Words(text);
  if (words.empty()) return {std::string()};
  if (width < 0) {
    std::string line;
    for (std::string_view word : words) {
      if (!line.empty()) line.push_back(' ');
      line.append(word);
    }
    return {line};
  }
  if (width == 0) width = 80;

  const size_t n = words.size();
  std::vector<int64_t> sizes(n);
  for (size_t i = 0; i < n; ++i) sizes[i] = CharCount(words[i]);

  // best[i]: the cheapest breaking of words i..n-1; next[i]: where its first
  // line ends.
  std::vector<Cost> best(n + 1);
  std::vector<size_t> next(n + 1, n);
  for (size_t i = n; i-- > 0;) {
    Cost chosen{std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max()};
    int64_t length = -1;
    for (size_t j = i + 1; j <= n; ++j) {
      length += 1 + sizes[j - 1];
      // Only a single word may overflow; longer lines only grow.
      if (length > width && j - i > 1) break;
      Cost line;
      if (length > width) {
        line.overflow = Square(length - width);
      } else if (j < n) {
        line.fit = Square(width - length) + (EndsClause(words[j - 1]) ? 0 : 64);
      }
      Cost total{line.overflow + best[j].overflow, line.fit + best[j].fit};
      // On a tie the longer first line wins.
      if (!(chosen < total)) {
        chosen = total;
        next[i] = j;
      }
    }
    best[i] = chosen;
  }

  std::vector<std::string> lines;
  for (size_t i = 0; i < n; i = next[i]) {
    std::string line;
    for (size_t k = i; k < next[i]; ++k) {
      if (k > i) line.push_back(' ');
      line.append(words[k]);
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string FlagColumn(const Flag& flag, bool any_short) {
  std::string column;
  if (flag.Short() != 0) {
    column = fmt::format("-{}, --{}", flag.Short(), flag.Name());
  } else {
    column = fmt::format("{}--{}", any_short ? "    " : "", flag.Name());
  }
  if (!flag.IsBool()) {
    column.push_back('=');
    column.append(Placeholder(flag));
  }
  return column;
}

std::string Usage(std::string_view program, FlagList flags, int64_t columns) {
  std::string out = fmt::format("usage: {}\n\nFlags:\n", SynopsisLine(program, flags));
  bool any_short = AnyVisibleShort(flags);
  std::vector<std::pair<std::string, const Flag*>> rows;
  int64_t s = 0;
  for (const auto& flag : flags) {
    if (flag->Spec().hidden) continue;
    std::string column = FlagColumn(*flag, any_short);
    int64_t size = CharCount(column);
    if (size > s && size < static_cast<int64_t>(kWideColumn)) s = size;
    rows.emplace_back(std::move(column), flag.get());
  }
  const std::string indent(kIndent, ' ');
  const std::string offset(static_cast<size_t>(s + kPadding), ' ');
  const int64_t help_width = columns - s - kPadding - kIndent;
  for (const auto& [column, flag] : rows) {
    int64_t size = CharCount(column);
    out += indent;
    out += column;
    if (size < s) out.append(static_cast<size_t>(s - size), ' ');
    out.append(kPadding, ' ');
    if (size >= static_cast<int64_t>(kWideColumn)) {
      out += '\n';
      out += indent;
      out += offset;
    }
    std::vector<std::string> lines = Wrap(flag->Spec().help, help_width);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) {
        out += indent;
        out += offset;
      }
      out += lines[i];
      out += '\n';
    }
  }
  out += '\n';
  return out;
}

std::string ManPage(std::string_view program, FlagList flags) {
  std::string out = fmt::format(".TH {} 1  \"\"\n", program);
  out += fmt::format(".SH \"NAME\"\n{}\n", program);
  out += fmt::format(".SH \"SYNOPSIS\"\n.TP\n\\fB{}\\fR\n\n", SynopsisLine(program, flags));
  out += ".SH \"DESCRIPTION\"\n\n";
  out += ".SH \"OPTIONS\"\n";
  for (const auto& flag : flags) {
    if (flag->Spec().hidden) continue;
    out += ".TP\n\\fB";
    if (flag->Short() != 0) out += fmt::format("-{}, ", flag->Short());
    out += "--";
    out += flag->Name();
    if (!flag->IsBool()) {
      out += '=';
      out += Placeholder(*flag);
    }
    out += "\\fR\n";
    out += flag->Spec().help;
    out += '\n';
  }
  return out;
}

namespace {
std::string BashFunction(std::string_view program) {
  return fmt::format(
      "_{0}_bash_autocomplete() {{\n"
      "    local cur prev opts base\n"
      "    COMPREPLY=()\n"
      "    cur=\"${{COMP_WORDS[COMP_CWORD]}}\"\n"
      "    opts=$( ${{COMP_WORDS[0]}} --completion-bash ${{COMP_WORDS[@]:1:$COMP_CWORD}} 2>/dev/null )\n"
      "    COMPREPLY=( $(compgen -W \"${{opts}}\" -- ${{cur}}) )\n"
      "    return 0\n"
      "}}\n"
      "complete -F _{0}_bash_autocomplete {0}\n",
      program);
}
}  // namespace

std::string BashCompletionScript(std::string_view program) {
  return "\n" + BashFunction(program) + "\n";
}

std::string ZshCompletionScript(std::string_view program) {
  return fmt::format(
             "#compdef {}\n"
             "autoload -U compinit && compinit\n"
             "autoload -U bashcompinit && bashcompinit\n"
             "\n",
             program) +
         BashFunction(program);
}

// The current word is the last one, the previous the one before. A word
// starting with "--" names a prefix to complete: the current word first,
// else the previous one. A complete option name offers nothing more.
std::string CompletionCandidates(FlagList flags, std::span<const std::string> words) {
  std::string_view current = words.empty() ? std::string_view() : words.back();
  std::string_view previous = words.size() < 2 ? std::string_view() : words[words.size() - 2];
  std::string_view name;
  if (current.starts_with("--")) {
    name = current.substr(2);
  } else if (previous.starts_with("--")) {
    name = previous.substr(2);
  } else {
    return {};
  }
  for (const auto& flag : flags) {
    if (flag->Name() == name) return {};
  }
  std::string out;
  for (const auto& flag : flags) {
    if (flag->Spec().hidden) continue;
    if (!out.empty()) out.push_back('\n');
    out += "--";
    out += flag->Name();
  }
  return out;
}

}  // namespace quillon::platform::flags
