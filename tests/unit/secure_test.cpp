// The web configuration as served: the first load, and reloads that swap in
// only a wholly valid new version, logging a broken one once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/logger.h"
#include "platform/secure/reloader.h"
#include "tls_testing.h"

namespace quillon::platform::secure {
namespace {

using testing_tls::Identity;
using testing_tls::Issue;

class Capture final : public log::Formatter, public log::Writer {
 public:
  explicit Capture(std::shared_ptr<std::vector<std::string>> lines) : lines_(std::move(lines)) {}
  Result<std::string> Format(const log::Record& record) override { return record.message; }
  Result<size_t> Write(std::string_view bytes) override {
    lines_->emplace_back(bytes);
    return bytes.size();
  }

 private:
  std::shared_ptr<std::vector<std::string>> lines_;
};

constexpr const char* kHash = "$2y$10$mDwo.lAisC94iLAyP81MCesa29IzH37oigHC/42V2pdJlUprsJPze";

class Reload : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quillon-secure-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    auto capture = std::make_shared<Capture>(lines_);
    log::StandardLogger().SetFormatter(std::make_unique<Capture>(lines_));
    log::StandardLogger().SetOutput(capture);
  }
  void TearDown() override {
    log::StandardLogger().SetOutput(std::make_shared<log::FdWriter>(STDERR_FILENO));
    std::filesystem::remove_all(dir_);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  void Write(const std::string& name, const std::string& content) const {
    // In place, not renamed: the reloader sees half-done rotations too.
    std::ofstream(Path(name), std::ios::trunc) << content;
  }

  void WriteTlsConfig(const std::string& extra = "") const {
    Write("web.yml", "tls_server_config:\n  cert_file: " + Path("server.crt") +
                         "\n  key_file: " + Path("server.key") + "\n" + extra);
  }

  void WritePair(const Identity& identity) const {
    Write("server.crt", identity.certPem);
    Write("server.key", identity.keyPem);
  }

  static std::string Served(const Reloader& reloader) {
    X509* cert = SSL_CTX_get0_certificate(reloader.Current()->tls.get());
    return cert != nullptr ? testing_tls::CertPem(cert) : "";
  }

  std::string dir_;
  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
};

TEST_F(Reload, CertificateReplacedThenMismatchedPairKeepsTheLastGood) {
  Identity ca = Issue("ca", nullptr);
  Identity a = Issue("a", &ca, "DNS:localhost");
  Identity b = Issue("b", &ca, "DNS:localhost");
  WritePair(a);
  WriteTlsConfig();
  Result<std::unique_ptr<Reloader>> loaded = Reloader::Load(Path("web.yml"));
  ASSERT_TRUE(loaded) << loaded.error().Message();
  Reloader& reloader = **loaded;
  EXPECT_EQ(Served(reloader), a.certPem);
  EXPECT_FALSE(reloader.Poll());  // nothing changed

  std::shared_ptr<const Version> first = reloader.Current();
  WritePair(b);
  EXPECT_TRUE(reloader.Poll());
  EXPECT_EQ(Served(reloader), b.certPem);
  // Whoever held the first version still has it whole.
  EXPECT_NE(SSL_CTX_get0_certificate(first->tls.get()), nullptr);

  // A half-done rotation: A's certificate beside B's key.
  lines_->clear();
  Write("server.crt", a.certPem);
  EXPECT_FALSE(reloader.Poll());
  EXPECT_FALSE(reloader.Poll());
  EXPECT_EQ(Served(reloader), b.certPem);
  ASSERT_EQ(lines_->size(), 1u);
  // The reason names the files, so the operator knows which pair to fix.
  EXPECT_EQ((*lines_)[0], "web config " + Path("web.yml") +
                              ": tls_server_config: cert and key do not match (cert_file " +
                              Path("server.crt") + ", key_file " + Path("server.key") +
                              "); still serving the last good version");

  // The rotation completes.
  Write("server.key", a.keyPem);
  EXPECT_TRUE(reloader.Poll());
  EXPECT_EQ(Served(reloader), a.certPem);
  EXPECT_EQ(lines_->back(), "web config " + Path("web.yml") + ": reloaded");
}

TEST_F(Reload, BrokenChangesAreLoggedOncePerChange) {
  Identity ca = Issue("ca", nullptr);
  Identity a = Issue("a", &ca);
  WritePair(a);
  WriteTlsConfig();
  auto reloader = Reloader::Load(Path("web.yml"));
  ASSERT_TRUE(reloader);
  struct Step {
    const char* name;
    std::function<void()> change;
    const char* logged;  // null: nothing logged
  };
  const Step steps[] = {
      {"unknown key", [&] { WriteTlsConfig("  bogus: 1\n"); }, "unknown key \"bogus\""},
      {"same broken file", [] {}, nullptr},
      {"another problem", [&] { WriteTlsConfig("  min_version: TLS9\n"); },
       "unknown min_version \"TLS9\""},
      {"key file gone",
       [&] {
         WriteTlsConfig();
         std::filesystem::remove(Path("server.key"));
       },
       "key_file: open"},
      {"TLS turned off", [&] { Write("web.yml", ""); }, "turning TLS off needs a restart"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    lines_->clear();
    step.change();
    EXPECT_FALSE((*reloader)->Poll());
    if (step.logged == nullptr) {
      EXPECT_TRUE(lines_->empty());
    } else {
      ASSERT_EQ(lines_->size(), 1u);
      EXPECT_NE((*lines_)[0].find(step.logged), std::string::npos) << (*lines_)[0];
      EXPECT_NE((*lines_)[0].find(Path("web.yml")), std::string::npos);
    }
    EXPECT_EQ(Served(**reloader), a.certPem);
  }
}

TEST_F(Reload, UsersFollowTheFile) {
  Write("web.yml", std::string("basic_auth_users:\n  alice: ") + kHash + "\n");
  auto reloader = Reloader::Load(Path("web.yml"));
  ASSERT_TRUE(reloader) << reloader.error().Message();
  std::shared_ptr<const Version> first = (*reloader)->Current();
  EXPECT_FALSE(first->tls);
  ASSERT_NE(first->users->HashOf("alice"), nullptr);
  Write("web.yml", std::string("basic_auth_users:\n  bob: ") + kHash + "\n");
  EXPECT_TRUE((*reloader)->Poll());
  EXPECT_EQ((*reloader)->Current()->users->HashOf("alice"), nullptr);
  EXPECT_NE((*reloader)->Current()->users->HashOf("bob"), nullptr);
  // Turning TLS on is refused like turning it off.
  Identity ca = Issue("ca", nullptr);
  WritePair(Issue("a", &ca));
  WriteTlsConfig();
  lines_->clear();
  EXPECT_FALSE((*reloader)->Poll());
  ASSERT_EQ(lines_->size(), 1u);
  EXPECT_NE((*lines_)[0].find("turning TLS on needs a restart"), std::string::npos);
}

TEST_F(Reload, StartedPollerPicksUpAChange) {
  Write("web.yml", std::string("basic_auth_users:\n  alice: ") + kHash + "\n");
  auto reloader = Reloader::Load(Path("web.yml"));
  ASSERT_TRUE(reloader);
  ASSERT_FALSE((*reloader)->Start(std::chrono::milliseconds(10)));
  Write("web.yml", std::string("basic_auth_users:\n  bob: ") + kHash + "\n");
  // Waits for the event itself; the limit only keeps a broken poller from
  // hanging the suite.
  for (int i = 0; i < 3000 && (*reloader)->Current()->users->HashOf("bob") == nullptr; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_NE((*reloader)->Current()->users->HashOf("bob"), nullptr);
}

// A certificate file replaced, while serving, by what never ends, blocks or
// fills memory: refused at once with one line, and the next valid
// certificate is served.
TEST_F(Reload, HostileCertificateFilesAreRefusedAtOnce) {
  Identity ca = Issue("ca", nullptr);
  Identity a = Issue("a", &ca);
  Identity b = Issue("b", &ca);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> put;
    std::string reason;
  };
  const Case cases[] = {
      {"FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "not a regular file"},
      {"endless device",
       [](const std::string& path) { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); },
       "not a regular file"},
      {"too large",
       [](const std::string& path) { std::ofstream(path) << std::string(2 << 20, 'x'); },
       "larger than 1 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WritePair(a);
    WriteTlsConfig();
    auto reloader = Reloader::Load(Path("web.yml"));
    ASSERT_TRUE(reloader) << reloader.error().Message();
    lines_->clear();
    std::filesystem::remove(Path("server.crt"));
    c.put(Path("server.crt"));
    for (int poll = 0; poll < 2; ++poll) {
      auto polled = std::async(std::launch::async, [&] { return (*reloader)->Poll(); });
      if (polled.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // Release a poller stuck in the FIFO's open before failing.
        int fd = ::open(Path("server.crt").c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
        ADD_FAILURE() << "the poll did not end";
      }
      EXPECT_FALSE(polled.get());
    }
    ASSERT_EQ(lines_->size(), 1u);  // once, not at every poll
    EXPECT_EQ((*lines_)[0], "web config " + Path("web.yml") +
                                ": tls_server_config: cert_file: read " + Path("server.crt") +
                                ": " + c.reason + "; still serving the last good version");
    EXPECT_EQ(Served(**reloader), a.certPem);
    std::filesystem::remove(Path("server.crt"));
    WritePair(b);
    EXPECT_TRUE((*reloader)->Poll());
    EXPECT_EQ(Served(**reloader), b.certPem);
  }
}

// Unchanged files are not read again: a stat each per poll.
TEST_F(Reload, UnchangedFilesAreNotReadAgain) {
  Identity ca = Issue("ca", nullptr);
  WritePair(Issue("a", &ca));
  WriteTlsConfig();
  auto reloader = Reloader::Load(Path("web.yml"));
  ASSERT_TRUE(reloader) << reloader.error().Message();
  EXPECT_EQ((*reloader)->Reads(), 1u);
  // Files changed just before a read may change again unseen by stat within
  // the same clock tick: they are read once more.
  EXPECT_FALSE((*reloader)->Poll());
  EXPECT_EQ((*reloader)->Reads(), 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_FALSE((*reloader)->Poll());
  EXPECT_EQ((*reloader)->Reads(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE((*reloader)->Poll());
  EXPECT_EQ((*reloader)->Reads(), 3u);
  Identity b = Issue("b", &ca);
  WritePair(b);
  EXPECT_TRUE((*reloader)->Poll());
  EXPECT_EQ(Served(**reloader), b.certPem);
}

TEST_F(Reload, FirstLoadErrorsNameTheFile) {
  struct Case {
    const char* name;
    std::string content;
    std::string error;
  };
  const std::vector<Case>
      cases =
          {
              {"missing file", "",
               "web config " + Path("absent.yml") + ": open " + Path("absent.yml") +
                   ": no such file or directory"},
              {"invalid", "tls_server_config: 3\n",
               "web config " + Path("web.yml") + ": line 1: tls_server_config must be a mapping"},
              {"missing cert file",
               "tls_server_config:\n  cert_file: /nonexistent.crt\n  key_file: k\n",
               "web config " + Path("web.yml") +
                   ": tls_server_config: cert_file: open /nonexistent.crt: no such file or "
                   "directory"},  // What comes from the file never breaks the line.
              {"newline in a key", "tls_server_config:\n  \"cert\\nfile\": x\n",
               "web config " + Path("web.yml") +
                   ": line 2: unknown key \"cert\\nfile\" in "
                   "tls_server_config"},
              {"newline in a path",
               "tls_server_config:\n  cert_file: \"/x\\nlevel=error\"\n  key_file: k\n",
               "web config " + Path("web.yml") +
                   ": tls_server_config: cert_file: open \"/x\\x0alevel=error\": no such file or "
                   "directory"},
              {"too large", "#" + std::string(1 << 20, ' '),
               "web config " + Path("web.yml") + ": read " + Path("web.yml") +
                   ": larger than 1 MiB"},
          };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Path(c.content.empty() ? "absent.yml" : "web.yml");
    if (!c.content.empty()) Write("web.yml", c.content);
    auto reloader = Reloader::Load(path);
    ASSERT_FALSE(reloader);
    EXPECT_EQ(reloader.error().Message(), c.error);
  }
}

// What the health series read: the time of the last change tried, and
// whether the served version is the newest.
TEST_F(Reload, ReloadStateFollowsAttempts) {
  Identity ca = Issue("ca", nullptr);
  Identity a = Issue("a", &ca);
  WritePair(a);
  WriteTlsConfig();
  auto now = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  double before = now();
  auto loaded = Reloader::Load(Path("web.yml"));
  ASSERT_TRUE(loaded);
  Reloader& reloader = **loaded;
  EXPECT_TRUE(reloader.LastReloadSuccessful());
  EXPECT_GE(reloader.LastReloadSeconds(), before - 1);
  EXPECT_LE(reloader.LastReloadSeconds(), now() + 1);

  struct Step {
    const char* name;
    std::function<void()> change;
    bool successful;
    bool attempted;  // the time moved
  };
  Identity b = Issue("b", &ca);
  const Step steps[] = {
      {"unchanged", [] {}, true, false},
      {"broken", [&] { WriteTlsConfig("  bogus: 1\n"); }, false, true},
      {"same broken contents", [] {}, false, false},
      {"back to the served contents", [&] { WriteTlsConfig(); }, true, true},
      {"half-done rotation", [&] { Write("server.crt", b.certPem); }, false, true},
      {"rotation done", [&] { Write("server.key", b.keyPem); }, true, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    double last = reloader.LastReloadSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    step.change();
    static_cast<void>(reloader.Poll());
    EXPECT_EQ(reloader.LastReloadSuccessful(), step.successful);
    EXPECT_EQ(reloader.LastReloadSeconds() != last, step.attempted);
  }
}

// Names in the file are taken from its folder, whatever the working
// directory, as the exporters' toolkit reads them.
TEST_F(Reload, RelativeFilesAreBesideTheConfiguration) {
  Identity ca = Issue("ca", nullptr);
  Identity a = Issue("a", &ca);
  WritePair(a);
  Write("ca.crt", ca.certPem);
  Write("web.yml",
        "tls_server_config:\n  cert_file: server.crt\n  key_file: ./server.key\n"
        "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ../" +
            std::filesystem::path(dir_).filename().string() + "/ca.crt\n");
  std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path("/");
  auto loaded = Reloader::Load(Path("web.yml"));
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(Served(**loaded), a.certPem);
  const std::vector<Certificate>& certs = (*loaded)->Current()->certificates;
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_EQ(certs[0].file, Path("server.crt"));
  EXPECT_EQ(certs[1].file, Path("ca.crt"));
}

TEST_F(Reload, WarnsAboutCertificatesNearOrPastTheirDates) {
  constexpr long kDay = 24 * 3600;
  struct Case {
    const char* name;
    long from, until;  // seconds from now
    const char* warning;  // null: none
  };
  const Case cases[] = {
      {"valid a month", -kDay, 30 * kDay, nullptr},
      {"expires in three days", -kDay, 3 * kDay + 600, "expires on "},
      {"expired", -30 * kDay, -kDay, "expired on "},
      {"not valid yet", kDay, 30 * kDay, "not valid before "},
  };
  Identity ca = Issue("ca", nullptr, "", -kDay, 365 * kDay);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WritePair(Issue("leaf", &ca, "", c.from, c.until));
    WriteTlsConfig();
    lines_->clear();
    auto loaded = Reloader::Load(Path("web.yml"));
    ASSERT_TRUE(loaded) << loaded.error().Message();
    if (c.warning == nullptr) {
      EXPECT_TRUE(lines_->empty()) << (*lines_)[0];
      continue;
    }
    ASSERT_EQ(lines_->size(), 1u);
    const std::string& line = (*lines_)[0];
    EXPECT_EQ(line.rfind("web config " + Path("web.yml") + ": certificate \"CN = leaf\" of " +
                             Path("server.crt") + ": " + c.warning,
                         0),
              0u)
        << line;
  }
  // The three-day case says how long is left.
  WritePair(Issue("leaf", &ca, "", -kDay, 3 * kDay + 600));
  lines_->clear();
  ASSERT_TRUE(Reloader::Load(Path("web.yml")));
  ASSERT_EQ(lines_->size(), 1u);
  EXPECT_NE((*lines_)[0].find("(in 3 days)"), std::string::npos) << (*lines_)[0];
}

}  // namespace
}  // namespace quillon::platform::secure
