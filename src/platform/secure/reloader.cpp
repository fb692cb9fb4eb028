#include "platform/secure/reloader.h"

#include <system_error>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "platform/base/file.h"
#include "platform/log/facade.h"
#include "platform/webconfig/parse.h"

namespace quillon::platform::secure {
namespace {

using log::Level;

// Files larger than this are not a web configuration or a PEM bundle.
constexpr size_t kMaxFileBytes = 1 << 20;

// SHA-256 over the contents, each prefixed by its length: stands for the
// contents without keeping a key or hash around.
class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }
  void Add(std::string_view bytes) {
    uint64_t size = bytes.size();
    EVP_DigestUpdate(ctx_.get(), &size, sizeof size);
    EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
  }
  std::string Finish() {
    std::string out(EVP_MAX_MD_SIZE, '\0');
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_.get(), reinterpret_cast<unsigned char*>(out.data()), &size);
    out.resize(size);
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

Result<std::string> ReadBounded(const std::string& path) {
  Result<std::string> content = base::ReadFile(path);
  if (content && content->size() > kMaxFileBytes) {
    return std::unexpected(Error(fmt::format("{}: larger than 1 MiB", path)));
  }
  return content;
}

}  // namespace

Reloader::Attempt Reloader::attempt(const std::function<bool(const std::string&)>& seen) const {
  Attempt out{.digest = {}, .version = std::unexpected(Error()), .seen = false};
  Digest digest;
  auto fail = [&](const Error& error) {
    out.digest = digest.Finish();
    out.version = std::unexpected(Error(fmt::format("web config {}: {}", path_, error)));
    return std::move(out);
  };
  Result<std::string> content = ReadBounded(path_);
  if (!content) {
    digest.Add(content.error().Message());
    return fail(content.error());
  }
  digest.Add(*content);
  Result<webconfig::WebConfig> config = webconfig::Parse(*content);
  if (!config) return fail(config.error());
  auto version = std::make_shared<Version>();
  version->config = std::move(*config);
  if (version->config.tls) {
    Result<tls::Material> material = tls::ReadMaterial(*version->config.tls);
    if (!material) {
      digest.Add(material.error().Message());
      return fail(material.error());
    }
    digest.Add(material->certPem);
    digest.Add(material->keyPem);
    digest.Add(material->clientCaPem);
    // Contents already served or refused are not built again.
    out.digest = digest.Finish();
    Result<tls::ContextPtr> ctx = std::unexpected(Error());
    out.seen = seen(out.digest);
    if (!out.seen) ctx = tls::NewServerContext(*version->config.tls, *material);
    OPENSSL_cleanse(material->keyPem.data(), material->keyPem.size());
    if (out.seen) return out;
    if (!ctx) {
      out.version = std::unexpected(Error(fmt::format("web config {}: {}", path_, ctx.error())));
      return out;
    }
    version->tls = std::move(*ctx);
  } else {
    out.digest = digest.Finish();
  }
  version->users = std::make_shared<auth::Users>(version->config.basicAuthUsers);
  out.version = std::shared_ptr<const Version>(std::move(version));
  return out;
}

Result<std::unique_ptr<Reloader>> Reloader::Load(std::string path) {
  std::unique_ptr<Reloader> reloader(new Reloader(std::move(path)));
  Attempt first = reloader->attempt([](const std::string&) { return false; });
  if (!first.version) return std::unexpected(first.version.error());
  reloader->current_.store(std::move(*first.version));
  reloader->servedDigest_ = std::move(first.digest);
  return reloader;
}

bool Reloader::Poll() {
  auto seen = [this](const std::string& digest) {
    return digest == servedDigest_ || digest == failedDigest_;
  };
  Attempt next = attempt(seen);
  if (next.seen || seen(next.digest)) {
    // Back to the served contents: a later breakage is news again.
    if (next.digest == servedDigest_) failedDigest_.clear();
    return false;
  }
  std::shared_ptr<const Version> served = current_.load();
  if (next.version && (*next.version)->tls.operator bool() != served->tls.operator bool()) {
    next.version = std::unexpected(Error(fmt::format(
        "web config {}: turning TLS {} needs a restart", path_, served->tls ? "off" : "on")));
  }
  if (!next.version) {
    failedDigest_ = std::move(next.digest);
    log::Logf(Level::kError, "{}; still serving the last good version", next.version.error());
    return false;
  }
  current_.store(std::move(*next.version));
  generation_.fetch_add(1, std::memory_order_release);
  servedDigest_ = std::move(next.digest);
  failedDigest_.clear();
  log::Logf(Level::kInfo, "web config {}: reloaded", path_);
  return true;
}

Error Reloader::Start(std::chrono::milliseconds interval) {
  if (poller_.joinable()) return Error();
  try {
    poller_ = std::thread([this, interval] {
      std::unique_lock lock(stopMu_);
      while (!stopCv_.wait_for(lock, interval, [this] { return stop_; })) {
        lock.unlock();
        Poll();
        lock.lock();
      }
    });
  } catch (const std::system_error& e) {
    return Error(fmt::format("web config {}: cannot start its reload thread: {}", path_, e.what()));
  }
  return Error();
}

Reloader::~Reloader() {
  {
    std::lock_guard lock(stopMu_);
    stop_ = true;
  }
  stopCv_.notify_all();
  if (poller_.joinable()) poller_.join();
}

}  // namespace quillon::platform::secure
