#include "platform/flags/flag.h"

#include "platform/strconv/duration.h"
#include "platform/strconv/number.h"
#include "platform/strconv/quote.h"

namespace quillon::platform::flags {

Error Flag::Set(std::string_view word) {
  switch (spec_.kind) {
    case Kind::kText:
      text_.assign(word);
      return {};
    case Kind::kBool:
      if (word == "true") {
        bool_ = true;
      } else if (word == "false") {
        bool_ = false;
      } else {
        return Error(fmt::format("invalid boolean value {}", strconv::Quote(word)));
      }
      return {};
    case Kind::kDuration: {
      auto value = strconv::ParseDuration(word);
      if (!value) return value.error();
      number_ = *value;
      return {};
    }
    case Kind::kInteger: {
      auto value = strconv::ParseInt64ViaFloat(word);
      if (!value) return value.error();
      number_ = *value;
      return {};
    }
  }
  return {};
}

void Flag::Reset() {
  text_.clear();
  bool_ = false;
  number_ = 0;
}

}  // namespace quillon::platform::flags
