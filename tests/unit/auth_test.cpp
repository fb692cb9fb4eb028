// Basic auth: the header's forms, and the verifier's cache and bounded pool
// with real bcrypt hashes made at test time.
#include <crypt.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/auth/basic.h"
#include "platform/auth/fair_queue.h"
#include "platform/auth/users.h"
#include "platform/auth/verifier.h"

namespace quillon::platform::auth {
namespace {

std::string Bcrypt(const std::string& password, int cost) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn("$2b$", cost, nullptr, 0, salt, sizeof salt), nullptr);
  crypt_data data{};
  const char* hash = crypt_rn(password.c_str(), salt, &data, sizeof data);
  EXPECT_NE(hash, nullptr);
  return hash != nullptr ? hash : "";
}

// Waits for a submitted check's verdict.
class Waiter {
 public:
  Verifier::Done Done() {
    return [this](Verdict verdict) { promise_.set_value(verdict); };
  }
  Verdict Get() { return promise_.get_future().get(); }

 private:
  std::promise<Verdict> promise_;
};

Verdict CheckNow(Verifier& verifier, std::shared_ptr<const Users> users, Credentials credentials) {
  if (std::optional<Verdict> cached = verifier.Lookup(*users, credentials)) return *cached;
  std::promise<Verdict> promise;
  std::future<Verdict> future = promise.get_future();
  EXPECT_TRUE(verifier.Submit("192.0.2.1", std::move(users), std::move(credentials),
                              [&promise](Verdict v) { promise.set_value(v); }));
  return future.get();
}

TEST(ParseBasic, HeaderForms) {
  struct Case {
    const char* header;
    std::optional<std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {"Basic YWxpY2U6c2VjcmV0", std::pair{"alice", "secret"}},
      {"basic   YWxpY2U6c2VjcmV0", std::pair{"alice", "secret"}},
      {"BASIC YWxpY2U6c2U6Y3JldA==", std::pair{"alice", "se:cret"}},  // first colon splits
      {"Basic OnB3", std::pair{"", "pw"}},
      {"Basic YTo=", std::pair{"a", ""}},
      {"Bearer YWxpY2U6c2VjcmV0", std::nullopt},
      {"Basic", std::nullopt},
      {"Basic ", std::nullopt},
      {"BasicYWxpY2U6c2VjcmV0", std::nullopt},
      {"Basic YWxpY2U", std::nullopt},            // not a multiple of four
      {"Basic YWxpY2U6c2VjcmV0=", std::nullopt},  // padding where none belongs
      {"Basic YWxpY2U*c2VjcmV0", std::nullopt},   // outside the alphabet
      {"Basic YTp=", std::nullopt},               // bits set below the padding
      {"Basic YWxpY2U=", std::nullopt},           // no colon
      {"Basic YWxpY2U6cwBk", std::nullopt},       // a NUL in the password
      {"Basic YWxp Y2U6", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    std::optional<Credentials> got = ParseBasic(c.header);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->user, c.want->first);
      EXPECT_EQ(got->password, c.want->second);
    }
  }
}

TEST(ParseBasic, LengthIsBounded) {
  // "a:" and a password of x, padded so the base64 has no '=' to think of.
  auto header = [](size_t base64) {
    std::string decoded = "a:" + std::string(base64 / 4 * 3 - 2, 'x');
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = "Basic ";
    for (size_t i = 0; i < decoded.size(); i += 3) {
      uint32_t group = static_cast<unsigned char>(decoded[i]) << 16 |
                       static_cast<unsigned char>(decoded[i + 1]) << 8 |
                       static_cast<unsigned char>(decoded[i + 2]);
      for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[group >> shift & 63]);
    }
    return out;
  };
  std::string longest = header(kMaxAuthorizationBytes - 8);  // "Basic " and two to spare
  ASSERT_LE(longest.size(), kMaxAuthorizationBytes);
  EXPECT_TRUE(ParseBasic(longest));
  std::string over = header(kMaxAuthorizationBytes);
  ASSERT_GT(over.size(), kMaxAuthorizationBytes);
  EXPECT_FALSE(ParseBasic(over));
  EXPECT_FALSE(ParseBasic(header(600 * 1024)));
}

TEST(FairQueue, TurnsLimitsAndMakingRoom) {
  FairQueue<std::string> queue(/*limit=*/4, /*perKeyLimit=*/3);
  EXPECT_TRUE(queue.Push("a", "a1").queued);
  EXPECT_TRUE(queue.Push("a", "a2").queued);
  EXPECT_TRUE(queue.Push("a", "a3").queued);
  EXPECT_FALSE(queue.Push("a", "a4").queued);  // a's share
  EXPECT_TRUE(queue.Push("b", "b1").queued);   // now full
  // Full: c takes the place of a's newest; b, with one, may not take b's or a's.
  FairQueue<std::string>::Pushed pushed = queue.Push("c", "c1");
  EXPECT_TRUE(pushed.queued);
  EXPECT_EQ(pushed.dropped, "a3");
  EXPECT_FALSE(queue.Push("b", "b2").queued);
  pushed = queue.Push("d", "d1");
  EXPECT_TRUE(pushed.queued);
  EXPECT_EQ(pushed.dropped, "a2");
  EXPECT_FALSE(queue.Push("e", "e1").queued);  // nobody holds two more than e
  EXPECT_EQ(queue.Size(), 4u);
  std::vector<std::string> order;
  while (std::optional<std::string> item = queue.Pop()) order.push_back(*item);
  // One at a time per key, in the order the keys came.
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "c1", "d1"}));
  EXPECT_TRUE(queue.Push("a", "a5").queued);
  EXPECT_TRUE(queue.Push("b", "b3").queued);
  EXPECT_TRUE(queue.Push("a", "a6").queued);
  order.clear();
  while (std::optional<std::string> item = queue.Pop()) order.push_back(*item);
  EXPECT_EQ(order, (std::vector<std::string>{"a5", "b3", "a6"}));
  EXPECT_TRUE(queue.Empty());
}

TEST(Users, DecoyHasTheHighestCostAndMatchesNothing) {
  Users users({{"a", Bcrypt("x", 4)}, {"b", Bcrypt("y", 5)}});
  EXPECT_EQ(users.Decoy().substr(0, 7), "$2b$05$");
  EXPECT_EQ(users.HashOf("c"), nullptr);
  ASSERT_NE(users.HashOf("a"), nullptr);
  crypt_data data{};
  const char* result = crypt_rn("", users.Decoy().c_str(), &data, sizeof data);
  ASSERT_NE(result, nullptr);  // a well-formed setting: the work is done
  EXPECT_NE(std::string(result), users.Decoy());
}

TEST(Verifier, Verdicts) {
  auto users = std::make_shared<const Users>(
      std::map<std::string, std::string>{{"alice", Bcrypt("secret", 4)}});
  Verifier verifier(VerifierOptions{.threads = 1});
  struct Case {
    const char* name;
    Credentials credentials;
    Verdict want;
  };
  const Case cases[] = {
      {"right password", {"alice", "secret"}, Verdict::kAllowed},
      {"wrong password", {"alice", "Secret"}, Verdict::kDenied},
      {"longer password", {"alice", "secret!"}, Verdict::kDenied},
      {"unknown user", {"mallory", "secret"}, Verdict::kDenied},
      {"empty user", {"", "secret"}, Verdict::kDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckNow(verifier, users, c.credentials), c.want);
  }
  // Each of them cost one bcrypt run, the unknown users too (the decoy).
  EXPECT_EQ(verifier.Checks(), 5u);
}

TEST(Verifier, CacheNeverOutlivesTheHashOrPassword) {
  Verifier verifier(VerifierOptions{.threads = 1});
  auto before = std::make_shared<const Users>(
      std::map<std::string, std::string>{{"alice", Bcrypt("old", 4)}});
  EXPECT_FALSE(verifier.Lookup(*before, {"alice", "old"}));
  EXPECT_EQ(CheckNow(verifier, before, {"alice", "old"}), Verdict::kAllowed);
  EXPECT_EQ(verifier.Lookup(*before, {"alice", "old"}), Verdict::kAllowed);
  EXPECT_EQ(verifier.Checks(), 1u);
  // A wrong password never meets the cached success.
  EXPECT_FALSE(verifier.Lookup(*before, {"alice", "ol"}));
  EXPECT_FALSE(verifier.Lookup(*before, {"alic", "eold"}));

  // The file now holds a new hash for alice: the old password is checked
  // again, and fails; the new one succeeds.
  auto after = std::make_shared<const Users>(
      std::map<std::string, std::string>{{"alice", Bcrypt("new", 4)}});
  EXPECT_FALSE(verifier.Lookup(*after, {"alice", "old"}));
  EXPECT_EQ(CheckNow(verifier, after, {"alice", "old"}), Verdict::kDenied);
  EXPECT_EQ(CheckNow(verifier, after, {"alice", "new"}), Verdict::kAllowed);
  // A new hash of the same password is another key too.
  auto rehashed = std::make_shared<const Users>(
      std::map<std::string, std::string>{{"alice", Bcrypt("new", 4)}});
  EXPECT_FALSE(verifier.Lookup(*rehashed, {"alice", "new"}));
}

TEST(Verifier, CacheIsBounded) {
  std::map<std::string, std::string> table;
  for (const char* user : {"a", "b", "c"}) table[user] = Bcrypt(user, 4);
  auto users = std::make_shared<const Users>(table);
  Verifier verifier(VerifierOptions{.threads = 1, .queueLimit = 8, .cacheEntries = 2});
  for (const char* user : {"a", "b"})
    EXPECT_EQ(CheckNow(verifier, users, {user, user}), Verdict::kAllowed);
  EXPECT_TRUE(verifier.Lookup(*users, {"a", "a"}));  // now the most recent
  EXPECT_EQ(CheckNow(verifier, users, {"c", "c"}), Verdict::kAllowed);
  EXPECT_TRUE(verifier.Lookup(*users, {"a", "a"}));
  EXPECT_TRUE(verifier.Lookup(*users, {"c", "c"}));
  EXPECT_FALSE(verifier.Lookup(*users, {"b", "b"}));  // the least recently used went
}

TEST(Verifier, FloodOfWrongPasswordsLeavesCachedUsersAlone) {
  // Costly enough that the pool is still busy with the first wrong password
  // while the rest arrive.
  auto users = std::make_shared<const Users>(std::map<std::string, std::string>{
      {"prometheus", Bcrypt("right", 4)}, {"victim", Bcrypt("x", 10)}});
  Verifier verifier(VerifierOptions{.threads = 1, .queueLimit = 3});
  ASSERT_EQ(CheckNow(verifier, users, {"prometheus", "right"}), Verdict::kAllowed);
  uint64_t checks = verifier.Checks();

  std::vector<std::unique_ptr<Waiter>> flood;
  size_t refused = 0;
  for (int i = 0; i < 10; ++i) {
    auto waiter = std::make_unique<Waiter>();
    if (verifier.Submit("192.0.2.66", users, {"victim", "guess" + std::to_string(i)},
                        waiter->Done())) {
      flood.push_back(std::move(waiter));
    } else {
      ++refused;
    }
  }
  // One check running and three waiting at most; the rest were refused, not
  // queued behind the others.
  EXPECT_LE(flood.size(), 4u);
  EXPECT_GE(refused, 6u);
  // With the queue full, the cached scraper is answered at once, without the
  // pool, and a new client is told the verifier is busy.
  EXPECT_EQ(verifier.Lookup(*users, {"prometheus", "right"}), Verdict::kAllowed);
  Waiter late;
  bool queued = verifier.Submit("192.0.2.66", users, {"prometheus", "wrong"}, late.Done());
  for (auto& waiter : flood) EXPECT_EQ(waiter->Get(), Verdict::kDenied);
  if (queued) {
    EXPECT_EQ(late.Get(), Verdict::kDenied);
  }
  EXPECT_EQ(verifier.Checks(), checks + flood.size() + (queued ? 1 : 0));
}

// A flood of wrong passwords from some addresses, and a scraper's first
// login from another while the pool is busy with them.
TEST(Verifier, FloodFromSomePeersLeavesAnotherPeersFirstLoginIn) {
  auto users = std::make_shared<const Users>(std::map<std::string, std::string>{
      {"prometheus", Bcrypt("right", 4)}, {"victim", Bcrypt("x", 9)}});
  struct Case {
    const char* name;
    std::vector<std::string> flooders;
    size_t dropped;  // flood checks that gave up their place to the scraper
  };
  const Case cases[] = {
      {"one flooding address", {"10.0.0.1"}, 0},
      {"two filling the queue", {"10.0.0.1", "10.0.0.3"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Verifier verifier(VerifierOptions{.threads = 1, .queueLimit = 4, .peerQueueLimit = 2});
    std::mutex mu;
    std::vector<std::string> finished;
    size_t busy = 0;
    std::vector<std::promise<void>> flood(20 * c.flooders.size());
    size_t queued = 0;
    for (size_t i = 0; i < flood.size(); ++i) {
      auto& promise = flood[i];
      bool in = verifier.Submit(c.flooders[i % c.flooders.size()], users,
                                {"victim", "guess" + std::to_string(i)}, [&, i](Verdict verdict) {
                                  std::lock_guard lock(mu);
                                  if (verdict == Verdict::kBusy) ++busy;
                                  finished.push_back("flood" + std::to_string(i));
                                  flood[i].set_value();
                                });
      if (in) {
        ++queued;
      } else {
        promise.set_value();
      }
    }
    // Each address got its share of two waiting (and one more if the pool
    // took the first before the second came).
    EXPECT_GE(queued, 2 * c.flooders.size());
    EXPECT_LE(queued, 2 * c.flooders.size() + 1);
    std::promise<Verdict> scraper;
    bool in = verifier.Submit("10.0.0.2", users, {"prometheus", "right"}, [&](Verdict verdict) {
      std::lock_guard lock(mu);
      finished.push_back("scraper");
      scraper.set_value(verdict);
    });
    EXPECT_TRUE(in);
    if (in) {
      EXPECT_EQ(scraper.get_future().get(), Verdict::kAllowed);
    }
    for (auto& promise : flood) promise.get_future().get();
    std::lock_guard lock(mu);
    EXPECT_EQ(busy, c.dropped);
    // The scraper's turn came before the flood's last check.
    ASSERT_FALSE(finished.empty());
    EXPECT_NE(finished.back(), "scraper");
  }
}

// How long a refusal takes tells nothing of the user: a wrong password of a
// cheap hash, of the costliest, and an unknown name take as long.
TEST(Verifier, RefusalsTakeAsLongWhoeverTheUserIs) {
  auto users = std::make_shared<const Users>(
      std::map<std::string, std::string>{{"cheap", Bcrypt("x", 4)}, {"dear", Bcrypt("x", 9)}});
  Verifier verifier(VerifierOptions{.threads = 1});
  auto timed = [&](const char* user) {
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(CheckNow(verifier, users, {user, "wrong"}), Verdict::kDenied);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  // The cheap user first: before any check at the highest cost was timed.
  std::map<std::string, std::vector<double>> took;
  for (int round = 0; round < 3; ++round) {
    for (const char* user : {"cheap", "dear", "nobody"}) took[user].push_back(timed(user));
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double unknown = median(took["nobody"]);
  for (const char* user : {"cheap", "dear"}) {
    SCOPED_TRACE(user);
    // A cost-4 check alone is 1/32 of a cost-9 one.
    EXPECT_GT(median(took[user]), 0.7 * unknown);
    EXPECT_LT(median(took[user]), 1.5 * unknown);
  }
  // The cold cheap refusal timed the costliest check itself.
  EXPECT_GT(took["cheap"].front(), 0.7 * unknown);
}

TEST(Verifier, StoppingCompletesWaitingChecksAsBusy) {
  auto users = std::make_shared<const Users>(
      std::map<std::string, std::string>{{"victim", Bcrypt("x", 10)}});
  std::vector<std::unique_ptr<Waiter>> waiters;
  std::vector<Verdict> verdicts;
  {
    Verifier verifier(VerifierOptions{.threads = 1, .queueLimit = 4});
    for (int i = 0; i < 3; ++i) {
      waiters.push_back(std::make_unique<Waiter>());
      ASSERT_TRUE(
          verifier.Submit("192.0.2.66", users, {"victim", "guess"}, waiters.back()->Done()));
    }
  }
  for (auto& waiter : waiters) verdicts.push_back(waiter->Get());
  // The running check finished as denied; the waiting ones were never run.
  EXPECT_GE(std::count(verdicts.begin(), verdicts.end(), Verdict::kBusy), 2);
  EXPECT_EQ(std::count(verdicts.begin(), verdicts.end(), Verdict::kAllowed), 0);
}

}  // namespace
}  // namespace quillon::platform::auth
