// The table of users allowed in: name → bcrypt hash, and a decoy hash that
// an unknown name is checked against, so that a check takes as long whether
// or not the name exists.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace quillon::platform::auth {

class Users {
 public:
  // `users` holds well-formed bcrypt hashes (the web-config reader checks
  // them). The decoy has the highest cost among them.
  explicit Users(std::map<std::string, std::string> users);

  [[nodiscard]] bool Empty() const { return users_.empty(); }
  // The user's hash, or null for an unknown user.
  [[nodiscard]] const std::string* HashOf(std::string_view user) const;
  // A well-formed hash that no password matches.
  [[nodiscard]] const std::string& Decoy() const { return decoy_; }
  // The highest bcrypt cost among the hashes (4 when there are none): the
  // decoy's.
  [[nodiscard]] int MaxCost() const { return maxCost_; }

 private:
  std::map<std::string, std::string, std::less<>> users_;
  std::string decoy_;
  int maxCost_ = 4;
};

}  // namespace quillon::platform::auth
