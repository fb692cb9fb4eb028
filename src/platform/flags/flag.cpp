#include "platform/flags/flag.h"

#include "platform/strconv/duration.h"
#include "platform/strconv/number.h"
#include "platform/strconv/quote.h"

namespace quillon::platform::flags {

Error Flag::Set(std::string_view word) {
  switch (spec_.kind) {
    case Kind::kText:
      text_.assign(word);
      break;
    case Kind::kBool:
      if (word == "true") {
        bool_ = true;
      } else if (word == "false") {
        bool_ = false;
      } else {
        return Error(fmt::format("invalid boolean value {}", strconv::Quote(word)));
      }
      break;
    case Kind::kDuration: {
      auto value = strconv::ParseDuration(word);
      if (!value) return value.error();
      number_ = value->count();
      break;
    }
    case Kind::kInteger: {
      auto value = strconv::ParseInt64ViaFloat(word);
      if (!value) return value.error();
      number_ = *value;
      break;
    }
  }
  store();
  return {};
}

void Flag::Reset() {
  text_.clear();
  bool_ = false;
  number_ = 0;
  store();
}

void Flag::store() {
  struct Store {
    const Flag& flag;
    void operator()(std::monostate) const {}
    void operator()(std::string* field) const { *field = flag.text_; }
    void operator()(bool* field) const { *field = flag.bool_; }
    void operator()(std::chrono::nanoseconds* field) const { *field = flag.Duration(); }
    void operator()(int64_t* field) const { *field = flag.number_; }
  };
  std::visit(Store{*this}, spec_.target);
}

}  // namespace quillon::platform::flags
