#include "platform/auth/verifier.h"

#include <crypt.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sched.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/webconfig/names.h"
#include <system_error>

namespace quillon::platform::auth {
namespace {

unsigned UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

void AppendField(std::string& out, std::string_view field) {
  // Length-prefixed, so ("ab", "c") and ("a", "bc") never share a digest.
  uint64_t size = field.size();
  out.append(reinterpret_cast<const char*>(&size), sizeof size);
  out.append(field);
}

}  // namespace

Verifier::Verifier(VerifierOptions options)
    : options_(options),
      digestKey_(32, '\0'),
      queue_(options.queueLimit, options.peerQueueLimit) {
  if (RAND_bytes(reinterpret_cast<unsigned char*>(digestKey_.data()),
                 static_cast<int>(digestKey_.size())) != 1) {
    // Without randomness the key is still secret to this process: its
    // address and the clock.
    auto seed = reinterpret_cast<uintptr_t>(this) ^
                static_cast<uintptr_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::memcpy(digestKey_.data(), &seed, sizeof seed);
  }
  if (EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr)) {
    keyedMac_.reset(EVP_MAC_CTX_new(mac));
    EVP_MAC_free(mac);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (keyedMac_ &&
        EVP_MAC_init(keyedMac_.get(), reinterpret_cast<const unsigned char*>(digestKey_.data()),
                     digestKey_.size(), params) != 1) {
      keyedMac_.reset();
    }
  }
  unsigned threads = options_.threads != 0 ? options_.threads : UsableCpus();
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this] { run(); });
    } catch (const std::system_error& e) {
      // Fewer threads check more slowly; none is the owner's failure.
      startFailure_ = e.what();
      break;
    }
  }
}

Verifier::~Verifier() {
  std::vector<Job> dropped;
  {
    std::lock_guard lock(queueMu_);
    stopping_ = true;
    dropped = queue_.TakeAll();
  }
  queueReady_.notify_all();
  for (Job& job : dropped) job.done(Verdict::kBusy);
  for (std::thread& thread : threads_) thread.join();
  OPENSSL_cleanse(digestKey_.data(), digestKey_.size());
}

void Verifier::MacFree::operator()(EVP_MAC_CTX* mac) const { EVP_MAC_CTX_free(mac); }

Verifier::Key Verifier::keyOf(std::string_view user, std::string_view password,
                              std::string_view hash) const {
  std::string message;
  message.reserve(user.size() + password.size() + hash.size() + 24);
  AppendField(message, user);
  AppendField(message, password);
  AppendField(message, hash);
  Key key(32, '\0');
  // Without a MAC (no memory) the key is empty, which is never remembered
  // nor looked up: the check then runs bcrypt.
  std::unique_ptr<EVP_MAC_CTX, MacFree> mac(
      keyedMac_ ? EVP_MAC_CTX_dup(keyedMac_.get()) : nullptr);
  size_t size = 0;
  if (!mac ||
      EVP_MAC_update(mac.get(), reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1 ||
      EVP_MAC_final(mac.get(), reinterpret_cast<unsigned char*>(key.data()), &size,
                    key.size()) != 1) {
    key.clear();
  }
  OPENSSL_cleanse(message.data(), message.size());
  return key;
}

std::optional<Verdict> Verifier::Lookup(const Users& users, const Credentials& credentials) {
  const std::string* hash = users.HashOf(credentials.user);
  if (hash == nullptr) return std::nullopt;
  Key key = keyOf(credentials.user, credentials.password, *hash);
  if (key.empty()) return std::nullopt;
  std::lock_guard lock(cacheMu_);
  auto found = cache_.find(key);
  if (found == cache_.end()) return std::nullopt;
  recent_.splice(recent_.begin(), recent_, found->second);
  return Verdict::kAllowed;
}

bool Verifier::Submit(const std::string& peer, std::shared_ptr<const Users> users,
                      Credentials credentials, Done done) {
  FairQueue<Job>::Pushed pushed;
  {
    std::lock_guard lock(queueMu_);
    if (stopping_) return false;
    pushed = queue_.Push(peer, Job{std::move(users), std::move(credentials), std::move(done)});
  }
  // Outside the lock: the completion may submit again.
  if (pushed.dropped) {
    OPENSSL_cleanse(pushed.dropped->credentials.password.data(),
                    pushed.dropped->credentials.password.size());
    pushed.dropped->done(Verdict::kBusy);
  }
  if (pushed.queued) queueReady_.notify_one();
  return pushed.queued;
}

uint64_t Verifier::Checks() const {
  std::lock_guard lock(queueMu_);
  return checks_;
}

void Verifier::run() {
  // crypt_r's scratch space is large (about 32 KiB): one per thread.
  auto scratch = std::make_unique<crypt_data>();
  for (;;) {
    Job job;
    {
      std::unique_lock lock(queueMu_);
      queueReady_.wait(lock, [this] { return stopping_ || !queue_.Empty(); });
      if (stopping_) return;
      std::optional<Job> next = queue_.Pop();
      if (!next) continue;  // the wait saw the queue non-empty; this lock kept it so
      job = std::move(*next);
    }
    Verdict verdict = check(job, scratch.get());
    OPENSSL_cleanse(job.credentials.password.data(), job.credentials.password.size());
    job.done(verdict);
  }
}

const char* Verifier::timedCrypt(const Job& job, const std::string& setting, void* scratch) {
  auto* data = static_cast<crypt_data*>(scratch);
  std::memset(data, 0, sizeof *data);
  auto started = std::chrono::steady_clock::now();
  const char* result =
      crypt_rn(job.credentials.password.c_str(), setting.c_str(), data, sizeof *data);
  int64_t took = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::steady_clock::now() - started)
                     .count();
  int cost = webconfig::BcryptCost(setting);
  if (cost >= 0 && static_cast<size_t>(cost) < costNanos_.size()) {
    // A moving average, so one check slowed by a busy CPU moves it little.
    std::atomic<int64_t>& recent = costNanos_[static_cast<size_t>(cost)];
    int64_t before = recent.load(std::memory_order_relaxed);
    recent.store(before == 0 ? took : before - before / 8 + took / 8, std::memory_order_relaxed);
  }
  return result;
}

void Verifier::holdRefusal(const Job& job, std::chrono::steady_clock::time_point started,
                           void* scratch) {
  auto cost = static_cast<size_t>(job.users->MaxCost());
  if (cost >= costNanos_.size()) return;
  // Until a check at the highest cost has been timed, this refusal times
  // one: against the decoy, which is what an unknown user costs.
  if (costNanos_[cost].load(std::memory_order_relaxed) == 0) {
    static_cast<void>(timedCrypt(job, job.users->Decoy(), scratch));
    return;
  }
  auto until = started + std::chrono::nanoseconds(costNanos_[cost].load(std::memory_order_relaxed));
  // The last stretch is spun, not slept: a sleeping thread wakes late by the
  // timer's slack and an idle CPU's wake-up, which would tell these apart.
  std::this_thread::sleep_until(until - std::chrono::milliseconds(1));
  while (std::chrono::steady_clock::now() < until) {
  }
}

Verdict Verifier::check(const Job& job, void* scratch) {
  auto started = std::chrono::steady_clock::now();
  const std::string* hash = job.users->HashOf(job.credentials.user);
  const std::string& setting = hash != nullptr ? *hash : job.users->Decoy();
  const char* result = timedCrypt(job, setting, scratch);
  {
    std::lock_guard lock(queueMu_);
    ++checks_;
  }
  bool matches = result != nullptr && std::strlen(result) == setting.size() &&
                 CRYPTO_memcmp(result, setting.data(), setting.size()) == 0;
  if (hash == nullptr || !matches) {
    if (webconfig::BcryptCost(setting) < job.users->MaxCost()) holdRefusal(job, started, scratch);
    return Verdict::kDenied;
  }
  remember(keyOf(job.credentials.user, job.credentials.password, *hash));
  return Verdict::kAllowed;
}

void Verifier::remember(Key key) {
  if (key.empty()) return;
  std::lock_guard lock(cacheMu_);
  if (cache_.contains(key)) return;
  if (options_.cacheEntries == 0) return;
  if (cache_.size() >= options_.cacheEntries) {
    cache_.erase(recent_.back());
    recent_.pop_back();
  }
  recent_.push_front(key);
  cache_.emplace(std::move(key), recent_.begin());
}

}  // namespace quillon::platform::auth
