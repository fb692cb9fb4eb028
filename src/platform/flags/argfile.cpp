#include "platform/flags/argfile.h"

#include <memory>

#include "platform/base/file.h"
#include "platform/strconv/quote.h"

namespace quillon::platform::flags {
namespace {

Error ReadError(std::string_view path, std::string_view reason) {
  return Error(fmt::format("failed to read arguments from {}: {}", strconv::Quote(path), reason));
}

}  // namespace

Result<std::vector<std::string>> ReadArgumentsFile(std::string_view path) {
  std::string path_text(path);
  Result<base::UniqueFd> file = base::OpenForReading(path_text);
  if (!file) {
    return std::unexpected(Error(fmt::format("failed to open arguments file {}: {}",
                                             strconv::Quote(path), file.error())));
  }
  auto buffer = std::make_unique_for_overwrite<char[]>(kMaxArgumentLine);
  base::LineReader lines(file->Get(), path_text, {buffer.get(), kMaxArgumentLine});
  std::vector<std::string> words;
  std::string_view line;
  for (;;) {
    Result<bool> more = lines.Next(line);
    if (!more) return std::unexpected(ReadError(path, more.error().Message()));
    if (!*more) return words;
    if (!line.empty() && line.front() == '#') continue;
    words.emplace_back(line);
  }
}

}  // namespace quillon::platform::flags
