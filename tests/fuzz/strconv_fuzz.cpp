// Number, size and time-span text, and the quoting that error messages wrap them in.
#include <cmath>
#include <cstring>
#include <string>

#include "fuzz.h"
#include "platform/strconv/duration.h"
#include "platform/strconv/number.h"
#include "platform/strconv/quote.h"
#include "platform/strconv/size.h"

namespace sc = quillon::platform::strconv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = FuzzText(data, size);

  auto number = sc::ParseFloat(text);
  double lenient = sc::ParseFloatOrZero(text);
  if (number) FUZZ_CHECK(*number == lenient || (std::isnan(*number) && std::isnan(lenient)));
  (void)sc::ParseInt64ViaFloat(text);

  auto span = sc::ParseDuration(text);
  if (span) {
    // The display form reads back as the same span.
    auto again = sc::ParseDuration(sc::FormatDuration(*span));
    FUZZ_CHECK(again.has_value() && *again == *span);
  }
  if (size >= 8) {
    int64_t raw;
    std::memcpy(&raw, data, sizeof raw);
    auto back = sc::ParseDuration(sc::FormatDuration(std::chrono::nanoseconds(raw)));
    FUZZ_CHECK(back.has_value() && back->count() == raw);
  }

  (void)sc::ParseSize(text);

  std::string quoted = sc::Quote(text);
  FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  for (char c : quoted) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
  std::string span_quoted = sc::QuoteDurationText(text);
  FUZZ_CHECK(span_quoted.size() >= 2);

  for (std::string_view rest = text; !rest.empty();) {
    sc::DecodedRune rune = sc::DecodeRune(rest);
    FUZZ_CHECK(rune.size >= 1 && rune.size <= rest.size());
    (void)sc::IsPrint(rune.rune);
    rest.remove_prefix(rune.size);
  }
  return 0;
}
