#include "platform/flags/application.h"

#include <cstdint>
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

enum class TokenType : uint8_t { kEnd, kLong, kShort, kPlain, kError };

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

// What reading found: the options in command-line order with their values,
// and the error reading stopped at, if any.
struct Reading {
  std::vector<Match> matches;
  Error error;

  bool Read(const Flag* flag) const {
    for (const Match& match : matches) {
      if (match.flag == flag) return true;
    }
    return false;
  }
};

// The option a long or short token names, or the error that it names none.
// A long "no-" form names a switch, negated.
Result<Flag*> FindNamed(const Application& app, const Token& token, bool& negated) {
  negated = false;
  if (token.type == TokenType::kLong) {
    Flag* flag = app.Find(token.text);
    if (flag == nullptr && token.text.starts_with("no-")) {
      flag = app.Find(std::string_view(token.text).substr(3));
      negated = flag != nullptr;
    }
    if (flag == nullptr || (negated && !flag->IsBool())) {
      return std::unexpected(Error(fmt::format("unknown long flag '--{}'", token.text)));
    }
    return flag;
  }
  strconv::DecodedRune letter = strconv::DecodeRune(token.text);
  Flag* flag = token.text.empty() ? nullptr : app.FindShort(letter.rune);
  if (flag == nullptr) {
    return std::unexpected(Error(fmt::format("unknown short flag '-{}'", token.text)));
  }
  return flag;
}

// Reads the whole command line, stopping at the first error.
Reading ReadCommandLine(const Application& app, std::span<const std::string> args) {
  Reader reader(app, args);
  Reading reading;
  while (true) {
    Token token = reader.Next();
    switch (token.type) {
      case TokenType::kEnd:
        return reading;
      case TokenType::kError:
        reading.error = token.error;
        return reading;
      case TokenType::kPlain:
        reading.error = Error("unexpected " + token.text);
        return reading;
      case TokenType::kLong:
      case TokenType::kShort:
        break;
    }
    bool negated = false;
    Result<Flag*> flag = FindNamed(app, token, negated);
    if (!flag) {
      reading.error = flag.error();
      return reading;
    }
    if ((*flag)->IsBool()) {
      reading.matches.push_back({*flag, negated ? "false" : "true"});
      continue;
    }
    Token value = reader.Next();
    if (value.type != TokenType::kPlain) {
      reading.error = Error(fmt::format("expected argument for flag '{}{}'",
                                        token.type == TokenType::kLong ? "--" : "-", token.text));
      return reading;
    }
    reading.matches.push_back({*flag, std::move(value.text)});
  }
}

// Sets the defaults of the options not read, then the values read in
// command-line order. Returns the first failure; a value after a failed one
// is not set.
Error SetValues(std::span<const std::unique_ptr<Flag>> flags, const Reading& reading) {
  Error value_error;
  for (const auto& flag : flags) {
    const std::optional<std::string>& default_text = flag->Spec().default_text;
    if (default_text && !reading.Read(flag.get())) {
      if (Error error = flag->Set(*default_text); error && !value_error) {
        value_error = error;
      }
    }
  }
  std::vector<const Flag*> seen;
  for (const Match& match : reading.matches) {
    bool repeated = false;
    for (const Flag* earlier : seen) repeated = repeated || earlier == match.flag;
    Error error = repeated
                      ? Error(fmt::format("flag '{}' cannot be repeated", match.flag->Name()))
                      : match.flag->Set(match.value);
    if (error) return value_error ? value_error : error;
    seen.push_back(match.flag);
  }
  return value_error;
}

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
  const Reading reading = ReadCommandLine(*this, args);
  const Error value_error = SetValues(flags_, reading);

  // Completion and the generated texts win over any error; help only over
  // the errors of the values.
  if (reading.Read(completionBash_)) {
    std::span<const std::string> words = args.empty() ? args : args.subspan(1);
    return OutputOutcome(Stream::kStdout, CompletionCandidates(flags_, words));
  }
  for (const Match& match : reading.matches) {
    if (std::optional<std::string> text = generatedText(program, match.flag, width)) {
      return OutputOutcome(Stream::kStdout, std::move(*text));
    }
  }
  if (reading.error) return ErrorOutcome(program, reading.error);
  if (reading.Read(help_)) {
    return OutputOutcome(Stream::kStderr, Usage(program, flags_, width(Stream::kStderr)));
  }
  if (value_error) return ErrorOutcome(program, value_error);
  return Outcome{};
}

std::optional<std::string> Application::generatedText(std::string_view program, const Flag* flag,
                                                       const WidthFunc& width) const {
  if (flag == helpLong_) return Usage(program, flags_, width(Stream::kStdout));
  if (flag == helpMan_) return ManPage(program, flags_);
  if (flag == completionScriptBash_) return BashCompletionScript(program);
  if (flag == completionScriptZsh_) return ZshCompletionScript(program);
  return std::nullopt;
}

std::string_view ProgramName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace quillon::platform::flags
