// Any bytes as the web configuration and the files it names, read through
// the reloader. The input, cut at NUL bytes, is the web configuration, the
// certificate, key and client-CA files, then the four again for a second
// pass; "@/" in a text stands for the folder the files are written to. The
// first pass loads or fails with one line naming the file; a poll of
// unchanged files changes nothing; a poll after the second writes either
// swaps in a new version or keeps the old one.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz.h"
#include "platform/secure/reloader.h"

namespace {

namespace secure = quillon::platform::secure;

// Removed at exit; never destroyed, so the exit handler can still read it.
const std::string& Folder() {
  static const std::string* folder = [] {
    auto* path = new std::string("/tmp/quillon-fuzz-reloader-" + std::to_string(::getpid()));
    std::filesystem::create_directories(*path);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(Folder(), ignored);
    });
    return path;
  }();
  return *folder;
}

constexpr const char* kFiles[] = {"web.yml", "server.crt", "server.key", "ca.crt"};

void Write(const std::string& name, std::string_view text) {
  std::string expanded;
  for (size_t at = 0; at < text.size(); ++at) {
    if (text.substr(at, 2) == "@/") {
      expanded += Folder() + "/";
      ++at;
    } else {
      expanded += text[at];
    }
  }
  std::string path = Folder() + "/" + name;
  std::FILE* file = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(file != nullptr);
  FUZZ_CHECK(std::fwrite(expanded.data(), 1, expanded.size(), file) == expanded.size());
  std::fclose(file);
}

// Writes up to four parts from `parts`, from `first` on; the files of
// missing parts keep what they hold.
void WriteFiles(const std::vector<std::string_view>& parts, size_t first) {
  for (size_t i = 0; i < 4 && first + i < parts.size(); ++i) Write(kFiles[i], parts[first + i]);
}

void CheckVersion(const secure::Reloader& reloader) {
  std::shared_ptr<const secure::Version> version = reloader.Current();
  FUZZ_CHECK(version != nullptr);
  FUZZ_CHECK(version->config.tls.has_value() == (version->tls != nullptr));
  FUZZ_CHECK(version->users != nullptr);
  FUZZ_CHECK(version->users->Empty() == version->config.basicAuthUsers.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string_view> parts;
  std::string_view text = FuzzText(data, size);
  for (;;) {
    size_t cut = text.find('\0');
    parts.push_back(text.substr(0, cut));
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  // Each input starts from empty files, so none depends on the one before.
  for (const char* name : kFiles) Write(name, "");
  WriteFiles(parts, 0);
  std::string path = Folder() + "/web.yml";
  auto reloader = secure::Reloader::Load(path);
  if (!reloader) {
    std::string_view message = reloader.error().Message();
    FUZZ_CHECK(message.starts_with("web config " + path + ": "));
    FUZZ_CHECK(message.find('\n') == std::string_view::npos);
    return 0;
  }
  CheckVersion(**reloader);
  std::shared_ptr<const secure::Version> first = (*reloader)->Current();
  FUZZ_CHECK(!(*reloader)->Poll());
  FUZZ_CHECK((*reloader)->Current() == first);
  if (parts.size() > 4) {
    WriteFiles(parts, 4);
    bool swapped = (*reloader)->Poll();
    CheckVersion(**reloader);
    FUZZ_CHECK(swapped == ((*reloader)->Current() != first));
    // Read again unchanged: nothing new, whether it was taken or refused.
    std::shared_ptr<const secure::Version> now = (*reloader)->Current();
    FUZZ_CHECK(!(*reloader)->Poll());
    FUZZ_CHECK((*reloader)->Current() == now);
  }
  return 0;
}
