// The web configuration as the server serves it: one consistent version of
// the TLS context, the users and the extra headers, built from the file and
// the files it names, and rebuilt when any of them changes. A version is
// swapped in only when all of it loaded; a connection keeps the version it
// started with.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/auth/users.h"
#include "platform/base/file.h"
#include "platform/errors/error.h"
#include "platform/tls/context.h"
#include "platform/tls/validity.h"
#include "platform/webconfig/config.h"

namespace quillon::platform::secure {

// A certificate the version serves or verifies clients with.
struct Certificate {
  std::string file;  // the file it came from, or "inline" for PEM text in the file
  tls::Validity validity;
};

// One version; immutable once published.
struct Version {
  webconfig::WebConfig config;
  // Null: plain HTTP.
  tls::ContextPtr tls;
  // Empty: no authentication.
  std::shared_ptr<const auth::Users> users;
  // The server's certificates (cert_file) and the client CA's, in that order.
  std::vector<Certificate> certificates;
};

class Reloader {
 public:
  // Reads `path` and every file it names and builds the first version.
  // Errors are one line naming the file: "web config <path>: line 3: unknown
  // key \"certfile\" in tls_server_config".
  static Result<std::unique_ptr<Reloader>> Load(std::string path);
  // Stops the polling thread, if started.
  ~Reloader();
  Reloader(const Reloader&) = delete;
  Reloader& operator=(const Reloader&) = delete;

  // The version to serve with now. Any thread; never blocks on a reload.
  std::shared_ptr<const Version> Current() const { return current_.load(); }
  // Changes (after the new version is current) with every version swapped
  // in: a reader that keeps a version need only load Current again when
  // this moved, and spares the lock a load of current_ takes. Any thread.
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

  // Each file an attempt read, as stat saw it just before the read.
  using Stamps = std::vector<std::pair<std::string, base::FileStamp>>;

  // Reads every file again, unless stat shows none changed since the last
  // read (same size, times and inode, and changed over a second before it). When their contents
  // differ from the served version's and build a whole valid version, swaps it in and returns true
  // (logged at info level). A failure keeps the served version and is
  // logged at error level once per distinct set of contents; so is a change
  // that would turn TLS on or off, which needs a restart.
  bool Poll();

  // Polls every `interval` on a thread of its own until destruction. Fails
  // when that thread cannot be created.
  [[nodiscard]] Error Start(std::chrono::milliseconds interval = std::chrono::milliseconds(500));

  const std::string& Path() const { return path_; }
  // Passes that read the files, the first load included (tests and
  // statistics).
  uint64_t Reads() const { return reads_.load(std::memory_order_relaxed); }

  // When the contents last changed and a version was built from them (the
  // first load included), in seconds since the epoch; any thread.
  double LastReloadSeconds() const { return lastReloadSeconds_.load(std::memory_order_relaxed); }
  // Whether the served version is the one the files hold now: false from a
  // failed reload until the files build a version again or return to the
  // served contents. Any thread.
  bool LastReloadSuccessful() const { return lastReloadSuccessful_.load(std::memory_order_relaxed); }

 private:
  explicit Reloader(std::string path) : path_(std::move(path)) {}

  // The contents read in one pass, their digest, and the version they build
  // (or why they do not). When `seen` holds for the digest, nothing is built
  // and `seen` is set.
  struct Attempt {
    std::string digest;
    Result<std::shared_ptr<const Version>> version;
    bool seen = false;
    Stamps stamps;
    int64_t stampedAt = 0;  // real time before the first stamp, in ns
  };
  Attempt attempt(const std::function<bool(const std::string&)>& seen) const;
  void noteAttempt(bool successful);

  const std::string path_;
  std::atomic<std::shared_ptr<const Version>> current_;
  std::atomic<uint64_t> generation_{0};
  std::string servedDigest_;  // Poll's thread only
  std::string failedDigest_;  // Poll's thread only
  std::atomic<double> lastReloadSeconds_{0};
  std::atomic<bool> lastReloadSuccessful_{true};
  Stamps stamps_;             // Poll's thread only
  bool racy_ = false;         // Poll's thread only
  mutable std::atomic<uint64_t> reads_ = 0;

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stop_ = false;
  std::thread poller_;
};

}  // namespace quillon::platform::secure
