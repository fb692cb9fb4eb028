// Basic-auth checks with bounded bcrypt work. A success is remembered in a
// bounded cache keyed by a keyed digest of the user, the password and the
// stored hash, so a changed hash or password never meets an old success and
// no password is kept. A check that misses the cache runs crypt_r on a small
// pool (one thread per usable CPU at most) behind a bounded queue; its
// completion is called on a pool thread, so a serving thread never waits on
// bcrypt, and a cached client is answered without the pool however busy it
// is. The queue is shared fairly between peer addresses (see FairQueue), so
// a flood of wrong passwords from some peers cannot shut out another's first
// login. A refusal takes as long whoever the user is: a wrong password of a
// user whose hash is cheaper than the costliest one is held back as long as
// a check at that cost takes, which is what an unknown user (checked against
// the decoy) costs.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/auth/basic.h"
#include "platform/auth/fair_queue.h"

struct evp_mac_ctx_st;
#include "platform/auth/users.h"

namespace quillon::platform::auth {

enum class Verdict : uint8_t {
  kAllowed,
  kDenied,
  kBusy,  // the queue was full, or the verifier stopped first
};

struct VerifierOptions {
  // Pool threads; 0: one per CPU the process may run on.
  unsigned threads = 0;
  // Checks waiting for a thread; beyond that Submit refuses.
  size_t queueLimit = 64;
  // Checks one peer address may have waiting.
  size_t peerQueueLimit = 4;
  // Successes remembered; the least recently used one goes first.
  size_t cacheEntries = 1024;
};

class Verifier {
 public:
  explicit Verifier(VerifierOptions options = {});
  // Stops the pool: waiting checks complete with kBusy, running ones finish.
  ~Verifier();
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  // kAllowed when these credentials were verified against the hash `users`
  // holds for them now; none otherwise. A digest and a hash lookup: no
  // bcrypt, no waiting beyond the cache's lock. Any thread.
  std::optional<Verdict> Lookup(const Users& users, const Credentials& credentials);

  using Done = std::function<void(Verdict)>;
  // Queues a bcrypt check for a client at `peer` (its address) and returns
  // true; `done` is later called once, on a pool thread, with kAllowed or
  // kDenied (kBusy if the verifier stops first, or, on the thread of a later
  // Submit, when a less busy peer's check takes its place). An unknown user is
  // checked against the decoy and denied. When the peer has peerQueueLimit
  // checks waiting, or the queue is full of fairly shared checks, returns
  // false and never calls `done`. Any thread.
  [[nodiscard]] bool Submit(const std::string& peer, std::shared_ptr<const Users> users,
                            Credentials credentials, Done done);

  // bcrypt checks run so far (tests and statistics).
  uint64_t Checks() const;
  // Threads checking; fewer than asked for when the rest could not be
  // created, and then StartFailure says why.
  size_t Threads() const { return threads_.size(); }
  const std::string& StartFailure() const { return startFailure_; }

 private:
  struct Job {
    std::shared_ptr<const Users> users;
    Credentials credentials;
    Done done;
  };
  using Key = std::string;  // 32 bytes of HMAC-SHA-256

  Key keyOf(std::string_view user, std::string_view password, std::string_view hash) const;
  void run();
  Verdict check(const Job& job, void* scratch);
  // Runs bcrypt and records how long a check of that cost takes.
  const char* timedCrypt(const Job& job, const std::string& setting, void* scratch);
  // Holds a refusal back until a check at the users' highest cost would have
  // ended.
  void holdRefusal(const Job& job, std::chrono::steady_clock::time_point started, void* scratch);
  void remember(Key key);

  const VerifierOptions options_;
  std::string digestKey_;  // random per verifier
  // HMAC-SHA-256 keyed with digestKey_, copied for each digest: keying and
  // looking the algorithm up again would cost more than the digest.
  struct MacFree {
    void operator()(evp_mac_ctx_st* mac) const;
  };
  std::unique_ptr<evp_mac_ctx_st, MacFree> keyedMac_;

  std::mutex cacheMu_;
  std::list<Key> recent_;  // most recent first
  std::unordered_map<Key, std::list<Key>::iterator> cache_;

  mutable std::mutex queueMu_;
  std::condition_variable queueReady_;
  FairQueue<Job> queue_;
  bool stopping_ = false;
  uint64_t checks_ = 0;
  std::vector<std::thread> threads_;
  // Recent duration of a check at each bcrypt cost, in nanoseconds; 0 until
  // one ran.
  std::array<std::atomic<int64_t>, 32> costNanos_{};
  std::string startFailure_;
};

}  // namespace quillon::platform::auth
