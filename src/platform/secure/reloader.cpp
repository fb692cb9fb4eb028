#include "platform/secure/reloader.h"

#include <system_error>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <time.h>

#include "platform/base/file.h"
#include "platform/log/facade.h"
#include "platform/strconv/quote.h"
#include "platform/webconfig/parse.h"
#include "platform/webconfig/paths.h"

namespace quillon::platform::secure {
namespace {

using log::Level;

// Files larger than this are not a web configuration or a PEM bundle.
constexpr size_t kMaxFileBytes = 1 << 20;

// SHA-256 over the contents, each prefixed by its length: stands for the
// contents without keeping a key or hash around. Empty when OpenSSL could
// not compute it, which stands for no contents (see Poll's `seen`).
class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    ok_ = EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
  }
  void Add(std::string_view bytes) {
    uint64_t size = bytes.size();
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), &size, sizeof size) == 1 &&
          EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1;
  }
  std::string Finish() {
    std::string out(EVP_MAX_MD_SIZE, '\0');
    unsigned int size = 0;
    ok_ = ok_ && EVP_DigestFinal_ex(ctx_.get(), reinterpret_cast<unsigned char*>(out.data()),
                                    &size) == 1;
    out.resize(ok_ ? size : 0);
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
  bool ok_ = false;
};

// The files a version's TLS part names, in the order they are read.
std::vector<std::string> NamedFiles(const webconfig::WebConfig& config) {
  std::vector<std::string> files;
  if (!config.tls) return files;
  for (const webconfig::PemSource* source :
       {&config.tls->cert, &config.tls->key, &config.tls->clientCa}) {
    if (!source->file.empty()) files.push_back(source->file);
  }
  return files;
}

bool Unchanged(const Reloader::Stamps& stamps) {
  for (const auto& [path, stamp] : stamps) {
    if (base::StampOf(path) != stamp) return false;
  }
  return true;
}

// A file changed less than this before it was stamped may change again within
// the same clock tick of the file system, keeping the stamp: such stamps are
// not trusted, and the files are read again at the next poll.
constexpr int64_t kRacyNanos = 1'000'000'000;

int64_t RealNanos() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

bool Racy(const Reloader::Stamps& stamps, int64_t stampedAt) {
  for (const auto& [path, stamp] : stamps) {
    if (stamp.error == 0 && stamp.ctimeNs > stampedAt - kRacyNanos) return true;
  }
  return false;
}

// The files a TLS part names, for messages: " (cert_file /a, key_file /b)".
std::string NamedFilesText(const webconfig::TlsServerConfig& tls) {
  std::string out;
  for (auto [key, source] : {std::pair{"cert_file", &tls.cert}, std::pair{"key_file", &tls.key},
                             std::pair{"client_ca_file", &tls.clientCa}}) {
    if (source->file.empty()) continue;
    out += fmt::format("{}{} {}", out.empty() ? " (" : ", ", key,
                       base::PathForMessage(source->file));
  }
  return out.empty() ? out : out + ")";
}

void AddCertificates(const webconfig::PemSource& source, const std::string& pem,
                     std::vector<Certificate>& out) {
  if (pem.empty()) return;
  Result<std::vector<tls::Validity>> dates = tls::ReadValidity(pem);
  if (!dates) return;  // the context has already refused such a text
  for (tls::Validity& validity : *dates) {
    out.push_back({source.file.empty() ? std::string("inline") : source.file, std::move(validity)});
  }
}

// A warning for every certificate an operator must replace soon or now.
void WarnAboutCertificates(const std::string& path, const Version& version) {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  for (const Certificate& cert : version.certificates) {
    std::string problem = tls::ValidityProblem(cert.validity, now);
    if (problem.empty()) continue;
    log::Logf(Level::kWarning, "web config {}: certificate {} of {}: {}",
              base::PathForMessage(path),
              cert.validity.subject.empty() ? std::string("without subject")
                                            : strconv::Quote(cert.validity.subject),
              base::PathForMessage(cert.file), problem);
  }
}

}  // namespace

void Reloader::noteAttempt(bool successful) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  lastReloadSeconds_.store(std::chrono::duration<double>(now).count(), std::memory_order_relaxed);
  lastReloadSuccessful_.store(successful, std::memory_order_relaxed);
}

Reloader::Attempt Reloader::attempt(const std::function<bool(const std::string&)>& seen) const {
  Attempt out{.digest = {},
              .version = std::unexpected(Error()),
              .seen = false,
              .stamps = {},
              .stampedAt = 0};
  Digest digest;
  const std::string shown = base::PathForMessage(path_);
  auto fail = [&](const Error& error) {
    out.digest = digest.Finish();
    out.version = std::unexpected(Error(fmt::format("web config {}: {}", shown, error)));
    return std::move(out);
  };
  reads_.fetch_add(1, std::memory_order_relaxed);
  // Stamped before reading: a change during the read shows at the next poll.
  out.stampedAt = RealNanos();
  out.stamps.emplace_back(path_, base::StampOf(path_));
  Result<std::string> content = base::ReadRegularFile(path_, kMaxFileBytes);
  if (!content) {
    digest.Add(content.error().Message());
    return fail(content.error());
  }
  digest.Add(*content);
  Result<webconfig::WebConfig> config = webconfig::Parse(*content);
  if (!config) return fail(config.error());
  auto version = std::make_shared<Version>();
  version->config = std::move(*config);
  webconfig::ResolveRelativeTo(version->config, webconfig::FolderOf(path_));
  if (const std::optional<webconfig::TlsServerConfig>& tls_config = version->config.tls) {
    for (std::string& file : NamedFiles(version->config)) {
      base::FileStamp stamp = base::StampOf(file);
      out.stamps.emplace_back(std::move(file), stamp);
    }
    Result<tls::Material> material = tls::ReadMaterial(*tls_config);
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
    if (!out.seen) ctx = tls::NewServerContext(*tls_config, *material);
    OPENSSL_cleanse(material->keyPem.data(), material->keyPem.size());
    if (out.seen) return out;
    if (!ctx) {
      out.version = std::unexpected(Error(fmt::format("web config {}: {}{}", shown, ctx.error(),
                                                      NamedFilesText(*tls_config))));
      return out;
    }
    version->tls = std::move(*ctx);
    AddCertificates(tls_config->cert, material->certPem, version->certificates);
    AddCertificates(tls_config->clientCa, material->clientCaPem, version->certificates);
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
  WarnAboutCertificates(reloader->path_, **first.version);
  reloader->noteAttempt(true);
  reloader->current_.store(std::move(*first.version));
  reloader->servedDigest_ = std::move(first.digest);
  reloader->racy_ = Racy(first.stamps, first.stampedAt);
  reloader->stamps_ = std::move(first.stamps);
  return reloader;
}

bool Reloader::Poll() {
  // A digest that could not be computed matches nothing: those contents are
  // built and judged again.
  auto seen = [this](const std::string& digest) {
    return !digest.empty() && (digest == servedDigest_ || digest == failedDigest_);
  };
  // Nothing is read again while stat says no file changed: a large or
  // refused file then costs a stat per poll, and its refusal is logged once.
  if (!stamps_.empty() && !racy_ && Unchanged(stamps_)) return false;
  Attempt next = attempt(seen);
  racy_ = Racy(next.stamps, next.stampedAt);
  stamps_ = std::move(next.stamps);
  if (next.seen || seen(next.digest)) {
    // Back to the served contents: a later breakage is news again, and the
    // served version is the newest once more.
    if (next.digest == servedDigest_ && !failedDigest_.empty()) {
      failedDigest_.clear();
      noteAttempt(true);
    }
    return false;
  }
  std::shared_ptr<const Version> served = current_.load();
  if (next.version && (*next.version)->tls.operator bool() != served->tls.operator bool()) {
    next.version = std::unexpected(
        Error(fmt::format("web config {}: turning TLS {} needs a restart",
                          base::PathForMessage(path_), served->tls ? "off" : "on")));
  }
  if (!next.version) {
    noteAttempt(false);
    failedDigest_ = std::move(next.digest);
    log::Logf(Level::kError, "{}; still serving the last good version", next.version.error());
    return false;
  }
  WarnAboutCertificates(path_, **next.version);
  noteAttempt(true);
  current_.store(std::move(*next.version));
  generation_.fetch_add(1, std::memory_order_release);
  servedDigest_ = std::move(next.digest);
  failedDigest_.clear();
  log::Logf(Level::kInfo, "web config {}: reloaded", base::PathForMessage(path_));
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
