// Any bytes as an Authorization header: parsed credentials must be what the
// header's base64 says, and the verifier lets in exactly each user's right
// password (checked with bcrypt the first time, from its cache after).
#include <crypt.h>

#include <algorithm>
#include <future>
#include <map>
#include <memory>
#include <string>

#include "fuzz.h"
#include "platform/auth/basic.h"
#include "platform/auth/verifier.h"

namespace {

using quillon::platform::auth::Credentials;
using quillon::platform::auth::ParseBasic;
using quillon::platform::auth::Users;
using quillon::platform::auth::Verdict;
using quillon::platform::auth::Verifier;

// The users and their passwords.
const std::map<std::string, std::string> kPasswords = {{"alice", "secret"}, {"bob", "hunter2"}};

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 2]);
    size_t chars = std::min<size_t>(bytes.size() - i, 3) + 1;
    for (size_t k = 0; k < 4; ++k)
      out.push_back(k < chars ? kAlphabet[(group >> (18 - 6 * k)) & 63] : '=');
  }
  return out;
}

// The lowest bcrypt cost, so a check takes about a millisecond.
std::string HashOf(std::string_view password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  FUZZ_CHECK(crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt) != nullptr);
  crypt_data data{};
  const char* hash = crypt_rn(std::string(password).c_str(), salt, &data, sizeof data);
  FUZZ_CHECK(hash != nullptr && hash[0] == '$');
  return hash;
}

struct Gate {
  std::shared_ptr<const Users> users;
  Verifier verifier{{.threads = 1, .queueLimit = 4, .cacheEntries = 16}};
};

Gate& TheGate() {
  static Gate gate{[] {
    std::map<std::string, std::string> hashes;
    for (const auto& [user, password] : kPasswords) hashes[user] = HashOf(password);
    return std::make_shared<Users>(std::move(hashes));
  }()};
  return gate;
}

Verdict Check(Gate& gate, const Credentials& credentials) {
  if (std::optional<Verdict> known = gate.verifier.Lookup(*gate.users, credentials)) {
    return *known;
  }
  std::promise<Verdict> verdict;
  std::future<Verdict> result = verdict.get_future();
  FUZZ_CHECK(gate.verifier.Submit("fuzz", gate.users, credentials,
                                  [&verdict](Verdict v) { verdict.set_value(v); }));
  return result.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view header = FuzzText(data, size);
  std::optional<Credentials> credentials = ParseBasic(header);
  if (!credentials) return 0;
  // Only "basic", any case, a space and the padded base64 of user:password.
  FUZZ_CHECK(header.size() > 6 && header[5] == ' ');
  std::string_view encoded = header.substr(6);
  while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
  FUZZ_CHECK(Base64(credentials->user + ":" + credentials->password) == encoded);
  FUZZ_CHECK(credentials->user.find(':') == std::string::npos);
  FUZZ_CHECK(credentials->user.find('\0') == std::string::npos);
  FUZZ_CHECK(credentials->password.find('\0') == std::string::npos);
  // bcrypt reads the first 72 bytes of a password only; the right ones are
  // far shorter, so a longer one is wrong too.
  auto known = kPasswords.find(credentials->user);
  bool right = known != kPasswords.end() && known->second == credentials->password;
  Gate& gate = TheGate();
  FUZZ_CHECK((Check(gate, *credentials) == Verdict::kAllowed) == right);
  if (right) {
    FUZZ_CHECK(gate.verifier.Lookup(*gate.users, *credentials) == Verdict::kAllowed);
  }
  return 0;
}
