// libFuzzer target: any bytes as a settings file must decode or fail with an
// error value, never crash, hang or grow without bound; the same for the size
// text the decoded max_size holds.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/strconv/size.h"
#include "platform/yaml/decode.h"

namespace {

struct Inner {
  std::string level, path, size;
  std::chrono::nanoseconds age{0};
};

struct Outer {
  Inner log;
  std::string address, metrics_path, scrape_uri;
  int64_t port = 0;
  bool insecure = false;
};

const quillon::platform::yaml::Schema<Outer>& OuterSchema() {
  using quillon::platform::yaml::Schema;
  static Schema<Inner> log("fuzz.Inner");
  static Schema<Outer> outer("fuzz.Outer");
  static bool built = [] {
    log.Text("level", &Inner::level)
        .Text("log_path", &Inner::path)
        .Text("max_size", &Inner::size)
        .Duration("max_age", &Inner::age);
    outer.Record("log", &Outer::log, log)
        .Text("address", &Outer::address)
        .Int("port", &Outer::port)
        .Text("metricsPath", &Outer::metrics_path)
        .Text("scrape_uri", &Outer::scrape_uri)
        .Bool("insecure", &Outer::insecure);
    return true;
  }();
  (void)built;
  return outer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Outer target;
  quillon::Error error = quillon::platform::yaml::Unmarshal(
      std::string_view(reinterpret_cast<const char*>(data), size), OuterSchema(), target);
  (void)error;
  // The logger set-up reads max_size next; its parser sees what the file gave.
  auto bytes = quillon::platform::strconv::ParseSize(target.log.size);
  (void)bytes;
  return 0;
}
