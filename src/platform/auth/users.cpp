#include "platform/auth/users.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/webconfig/names.h"

namespace quillon::platform::auth {

Users::Users(std::map<std::string, std::string> users) : users_(users.begin(), users.end()) {
  int cost = 4;
  for (const auto& [user, hash] : users_) cost = std::max(cost, webconfig::BcryptCost(hash));
  // An all-zero salt and digest: bcrypt does the full work for it, and no
  // password's digest is all zero bits.
  decoy_ = fmt::format("$2b${:02}${}", cost, std::string(53, '.'));
  maxCost_ = cost;
}

const std::string* Users::HashOf(std::string_view user) const {
  auto found = users_.find(user);
  return found == users_.end() ? nullptr : &found->second;
}

}  // namespace quillon::platform::auth
