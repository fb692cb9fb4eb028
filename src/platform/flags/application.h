// The option parser: declarations in order, the reading of a command line,
// and the outcome of parsing. It knows nothing of the program around it.
//
// Parse never writes or exits; it returns an Outcome that says either "the
// values are set, go on" or "write this text to this stream and end with
// this status". ExitWith (process.h) is the one place that acts on the latter.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/flags/flag.h"

namespace quillon::platform::flags {

// Argument files may name other argument files; a chain deeper than this is
// refused, so a file that names itself cannot expand without end.
inline constexpr int kMaxArgumentFileDepth = 64;

enum class Stream : uint8_t { kStdout, kStderr };

struct Outcome {
  bool exit = false;  // false: parsing succeeded and every value is set
  int status = 0;
  Stream stream = Stream::kStderr;
  std::string output;
};

// The total width (in columns) that help for a stream is wrapped to.
using WidthFunc = std::function<int64_t(Stream)>;

class Application {
 public:
  // Declares the built-in options: help, help-long, help-man,
  // completion-bash, completion-script-bash, completion-script-zsh.
  Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Adds an option after those declared so far. The returned reference stays
  // valid for the life of the Application. Declaring a long or short name
  // twice is a programming error and aborts.
  Flag& Declare(FlagSpec declared);

  [[nodiscard]] Flag* Find(std::string_view long_name) const;
  [[nodiscard]] Flag* FindShort(char32_t letter) const;
  [[nodiscard]] std::span<const std::unique_ptr<Flag>> Flags() const { return flags_; }

  // Parses `args` (the command line without the program path). `program` is
  // used in error lines and help. Every option is first reset to its zero
  // value. Not thread-safe; call before other threads read the values.
  Outcome Parse(std::string_view program, std::span<const std::string> args,
                const WidthFunc& width);

 private:
  // The text a built-in that prints a generated text asks for (long help, the
  // manual page, a completion script), or nothing for any other option.
  std::optional<std::string> generatedText(std::string_view program, const Flag* flag,
                                           const WidthFunc& width) const;

  std::vector<std::unique_ptr<Flag>> flags_;
  Flag* help_ = nullptr;
  Flag* helpLong_ = nullptr;
  Flag* helpMan_ = nullptr;
  Flag* completionBash_ = nullptr;
  Flag* completionScriptBash_ = nullptr;
  Flag* completionScriptZsh_ = nullptr;
};

// The last element of a program path: everything up to the last "/" removed.
std::string_view ProgramName(std::string_view path);

}  // namespace quillon::platform::flags
