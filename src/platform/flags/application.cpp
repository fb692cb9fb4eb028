#include "platform/flags/application.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <utility>

#include "platform/flags/argfile.h"
#include "platform/flags/help.h"
#include "platform/strconv/quote.h"

namespace quillon::platform::flags {
namespace {

// One word still to be read. `plain` words are never classified: attached
// values and everything after "--".
struct Word {
  std::string text;
  int depth = 0;  // how many argument files deep the word came from
  bool plain = false;
};

enum class TokenType { kEnd, kLong, kShort, kPlain, kError };

struct Token {
  TokenType type = TokenType::kEnd;
  std::string text;  // long: the name as written; short: the letter; plain: the word
  Error error;       // kError only
};

// Splits the command line into tokens, expanding argument files on the way.
class Reader {
 public:
  Reader(const Application& app, std::span<const std::string> args) : app_(app) {
    for (const std::string& arg : args) words_.push_back(Word{arg, 0, false});
  }

  Token Next() {
    while (!words_.empty()) {
      Word word = std::move(words_.front());
      words_.pop_front();
      if (word.plain || argsOnly_) return {TokenType::kPlain, std::move(word.text), {}};
      const std::string& w = word.text;
      if (w == "--") {
        argsOnly_ = true;
        continue;
      }
      if (w.starts_with("--")) {
        std::string_view rest = std::string_view(w).substr(2);
        size_t equals = rest.find('=');
        Token token{TokenType::kLong, std::string(rest.substr(0, equals)), {}};
        if (equals != std::string_view::npos) {
          words_.push_front(Word{std::string(rest.substr(equals + 1)), word.depth, true});
        }
        return token;
      }
      if (w.starts_with("-")) return ShortToken(word);
      if (w.starts_with("@")) {
        if (Error error = Expand(word)) return {TokenType::kError, {}, std::move(error)};
        continue;
      }
      return {TokenType::kPlain, std::move(word.text), {}};
    }
    return {};
  }

 private:
  Token ShortToken(const Word& word) {
    std::string_view rest = std::string_view(word.text).substr(1);
    if (rest.empty()) return {TokenType::kShort, {}, {}};
    strconv::DecodedRune letter = strconv::DecodeRune(rest);
    std::string letter_text(rest.substr(0, letter.size));
    std::string_view after = rest.substr(letter.size);
    const Flag* flag = app_.FindShort(letter.rune);
    if (!after.empty()) {
      if (flag != nullptr && !flag->IsBool()) {
        words_.push_front(Word{std::string(after), word.depth, true});
      } else {
        words_.push_front(Word{"-" + std::string(after), word.depth, false});
      }
    }
    return {TokenType::kShort, std::move(letter_text), {}};
  }

  Error Expand(const Word& word) {
    std::string_view path = std::string_view(word.text).substr(1);
    if (path.empty()) return Error("expected @ file to expand arguments from");
    if (word.depth >= kMaxArgumentFileDepth) {
      return Error(fmt::format("failed to read arguments from {}: argument files nested more "
                               "than {} deep",
                               strconv::Quote(path), kMaxArgumentFileDepth));
    }
    auto lines = ReadArgumentsFile(path);
    if (!lines) return lines.error();
    for (auto it = lines->rbegin(); it != lines->rend(); ++it) {
      words_.push_front(Word{std::move(*it), word.depth + 1, false});
    }
    return {};
  }

  const Application& app_;
  std::deque<Word> words_;
  bool argsOnly_ = false;
};

struct Match {
  Flag* flag;
  std::string value;
};

Outcome ErrorOutcome(std::string_view program, const Error& error) {
  return Outcome{true, 1, Stream::kStderr,
                 fmt::format("{}: error: {}, try --help\n", program, error.Message())};
}

Outcome OutputOutcome(Stream stream, std::string text) {
  return Outcome{true, 0, stream, std::move(text)};
}

}  // namespace

Application::Application() {
  help_ = &Declare({.name = "help",
                    .help = "Show context-sensitive help (also try --help-long and --help-man).",
                    .kind = Kind::kBool});
  helpLong_ = &Declare(
      {.name = "help-long", .help = "Generate long help.", .kind = Kind::kBool, .hidden = true});
  helpMan_ = &Declare(
      {.name = "help-man", .help = "Generate a man page.", .kind = Kind::kBool, .hidden = true});
  completionBash_ = &Declare({.name = "completion-bash",
                               .help = "Output possible completions for the given args.",
                               .kind = Kind::kBool,
                               .hidden = true});
  completionScriptBash_ = &Declare({.name = "completion-script-bash",
                                      .help = "Generate completion script for bash.",
                                      .kind = Kind::kBool,
                                      .hidden = true});
  completionScriptZsh_ = &Declare({.name = "completion-script-zsh",
                                     .help = "Generate completion script for ZSH.",
                                     .kind = Kind::kBool,
                                     .hidden = true});
}

Flag& Application::Declare(FlagSpec declared) {
  if (Find(declared.name) != nullptr ||
      (declared.short_name != 0 && FindShort(static_cast<unsigned char>(declared.short_name)) != nullptr)) {
    std::fprintf(stderr, "flags: option %s declared twice\n", declared.name.c_str());
    std::abort();
  }
  flags_.push_back(std::make_unique<Flag>(std::move(declared)));
  return *flags_.back();
}

Flag* Application::Find(std::string_view long_name) const {
  for (const auto& flag : flags_) {
    if (flag->Name() == long_name) return flag.get();
  }
  return nullptr;
}

Flag* Application::FindShort(char32_t letter) const {
  if (letter == 0) return nullptr;
  for (const auto& flag : flags_) {
    if (flag->Short() != 0 && static_cast<unsigned char>(flag->Short()) == letter) {
      return flag.get();
    }
  }
  return nullptr;
}

Outcome Application::Parse(std::string_view program, std::span<const std::string> args,
                           const WidthFunc& width) {
  for (const auto& flag : flags_) flag->Reset();

  // Reading: stops at the end of the words or at the first error.
  Reader reader(*this, args);
  std::vector<Match> matches;
  Error read_error;
  for (bool reading = true; reading;) {
    Token token = reader.Next();
    switch (token.type) {
      case TokenType::kEnd:
        reading = false;
        break;
      case TokenType::kError:
        read_error = token.error;
        reading = false;
        break;
      case TokenType::kPlain:
        read_error = Error("unexpected " + token.text);
        reading = false;
        break;
      case TokenType::kLong:
      case TokenType::kShort: {
        bool is_long = token.type == TokenType::kLong;
        std::string written = (is_long ? "--" : "-") + token.text;
        Flag* flag = nullptr;
        bool negated = false;
        if (is_long) {
          flag = Find(token.text);
          if (flag == nullptr && token.text.starts_with("no-")) {
            flag = Find(std::string_view(token.text).substr(3));
            negated = flag != nullptr;
          }
          if (flag == nullptr || (negated && !flag->IsBool())) {
            read_error = Error(fmt::format("unknown long flag '{}'", written));
            reading = false;
            break;
          }
        } else {
          strconv::DecodedRune letter = strconv::DecodeRune(token.text);
          flag = token.text.empty() ? nullptr : FindShort(letter.rune);
          if (flag == nullptr) {
            read_error = Error(fmt::format("unknown short flag '{}'", written));
            reading = false;
            break;
          }
        }
        if (flag->IsBool()) {
          matches.push_back({flag, negated ? "false" : "true"});
          break;
        }
        Token value = reader.Next();
        if (value.type != TokenType::kPlain) {
          read_error = Error(fmt::format("expected argument for flag '{}'", written));
          reading = false;
          break;
        }
        matches.push_back({flag, std::move(value.text)});
        break;
      }
    }
  }

  auto was_read = [&matches](const Flag* flag) {
    for (const Match& match : matches) {
      if (match.flag == flag) return true;
    }
    return false;
  };

  // Defaults, then the values in command-line order; the first failure is
  // kept for later.
  Error value_error;
  for (const auto& flag : flags_) {
    if (flag->Spec().default_text && !was_read(flag.get())) {
      if (Error error = flag->Set(*flag->Spec().default_text); error && !value_error) {
        value_error = error;
      }
    }
  }
  std::vector<const Flag*> seen;
  for (const Match& match : matches) {
    bool repeated = false;
    for (const Flag* earlier : seen) repeated = repeated || earlier == match.flag;
    Error error = repeated
                      ? Error(fmt::format("flag '{}' cannot be repeated", match.flag->Name()))
                      : match.flag->Set(match.value);
    if (error) {
      if (!value_error) value_error = error;
      break;
    }
    seen.push_back(match.flag);
  }

  const bool completing = was_read(completionBash_);
  if (!completing) {
    for (const Match& match : matches) {
      if (match.flag == helpLong_) {
        return OutputOutcome(Stream::kStdout,
                             Usage(program, flags_, width(Stream::kStdout)));
      }
      if (match.flag == helpMan_) return OutputOutcome(Stream::kStdout, ManPage(program, flags_));
      if (match.flag == completionScriptBash_) {
        return OutputOutcome(Stream::kStdout, BashCompletionScript(program));
      }
      if (match.flag == completionScriptZsh_) {
        return OutputOutcome(Stream::kStdout, ZshCompletionScript(program));
      }
    }
  } else {
    std::span<const std::string> words = args.empty() ? args : args.subspan(1);
    return OutputOutcome(Stream::kStdout, CompletionCandidates(flags_, words));
  }
  if (read_error) return ErrorOutcome(program, read_error);
  if (was_read(help_)) {
    return OutputOutcome(Stream::kStderr, Usage(program, flags_, width(Stream::kStderr)));
  }
  if (value_error) return ErrorOutcome(program, value_error);
  return Outcome{};
}

std::string_view ProgramName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace quillon::platform::flags
