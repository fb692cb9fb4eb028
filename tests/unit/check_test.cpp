// quillon-check's rules over small settings files and web configurations.
#include "internal/check/check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tls_testing.h"

namespace quillon::check {
namespace {

// Each test gets a temporary folder of its own, made in SetUp and removed with its contents in
// TearDown. Only the case under /nonexistent reads outside it, and that path must not exist on the
// host.
class Check : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so the pattern has to be a writable array, not a
    // pointer to a literal.
    char pattern[] = "/tmp/quillon-check-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::string& content) const {
    // The temporary stream closes at the end of this statement, so the bytes have reached the file
    // before the checker opens it. Truncation lets a later case reuse the name without leftovers
    // of a longer earlier one.
    std::ofstream(Path(name), std::ios::trunc) << content;
  }
  // The problems of the settings file `content`, formatted, with the folder
  // shown as "D".
  std::vector<std::string> Problems(const std::string& content) const {
    Write("quillon.yaml", content);
    std::vector<std::string> out;
    for (const Problem& problem : CheckSettingsFile(Path("quillon.yaml"), Now())) {
      std::string line = FormatProblem(problem);
      // Loops because one line can name the folder several times, as the message with both
      // cert_file and key_file does. An empty dir_ would match at 0 forever; the fatal check in
      // SetUp keeps the test from getting here without a folder.
      for (size_t at; (at = line.find(dir_)) != std::string::npos;)
        line.replace(at, dir_.size(), "D");
      out.push_back(line);
    }
    return out;
  }
  static std::chrono::sys_seconds Now() {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  }

  std::string dir_;
};

TEST_F(Check, SettingsFileProblems) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"the packaged kind of file",
       "address: 0.0.0.0\nport: 9105\nlog:\n  level: info\n"
       "extended_sockstat: true\nexporter_metrics: true\n",
       {}},
      {"empty", "", {}},
      {"three mistakes",
       "extended_sockstats: true\nport: \"19132\"\nlog:\n  levle: debug\n",
       {"D/quillon.yaml:1: unknown key \"extended_sockstats\", ignored; did you mean "
        "\"extended_sockstat\"?",
        "D/quillon.yaml:2: cannot unmarshal !!str `19132` into int64",
        "D/quillon.yaml:4: unknown key \"log.levle\", ignored; did you mean \"level\"?"}},
      {"duplicate key",
       "port: 1\nport: 2\n",
       {"D/quillon.yaml:2: duplicate key \"port\" (first on line 1); the last one is used"}},
      {"syntax error", "port: [1\n", {"D/quillon.yaml:2: did not find expected ',' or ']'"}},
      {"refused metrics path",
       "metricsPath: /\n",
       {"D/quillon.yaml:1: metricsPath \"/\" is refused at start: it must not be empty, \"/\" "
        "or \"/favicon.ico\""}},
      {"bad size",
       "log:\n  max_size: lots\n",
       {"D/quillon.yaml:2: log.max_size \"lots\" is refused at start: ParseFloat: parsing "
        "\"\": invalid syntax"}},
      {"port out of range",
       "port: 70000\n",
       {"D/quillon.yaml:1: port 70000 is not between 0 and 65535"}},
      {"record given a scalar",
       "log: 3\n",
       {"D/quillon.yaml:1: cannot unmarshal !!int `3` into logger.Config"}},
      {"unreadable web configuration",
       "web_config_file: /nonexistent/web.yml\n",
       {"/nonexistent/web.yml: open /nonexistent/web.yml: no such file or directory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Problems(c.content), c.want);
  }
  std::filesystem::remove(Path("quillon.yaml"));
  auto missing = CheckSettingsFile(Path("quillon.yaml"), Now());
  ASSERT_EQ(missing.size(), 1u);
  // No line number, since there was no text to parse; the path shows twice, as the place and
  // inside the open error.
  EXPECT_EQ(FormatProblem(missing[0]), Path("quillon.yaml") + ": open " + Path("quillon.yaml") +
                                           ": no such file or directory");
}

TEST_F(Check, WebConfigurationAndCertificates) {
  constexpr long kDay = 24 * 3600;
  using testing_tls::Issue;
  testing_tls::Identity ca = Issue("ca", nullptr, "", -kDay, 365 * kDay);
  testing_tls::Identity good = Issue("good", &ca, "", -kDay, 90 * kDay);
  testing_tls::Identity expired = Issue("old", &ca, "", -30 * kDay, -kDay);
  // Ends 2 * 86400 + 600 = 173400 seconds from now: still valid, yet near enough for the warning
  // that the 90-day certificate does not get.
  testing_tls::Identity soon = Issue("soon", &ca, "", -kDay, 2 * kDay + 600);
  struct Case {
    const char* name;
    const testing_tls::Identity* cert;
    const testing_tls::Identity* key;
    std::string extra;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"valid", &good, &good, "", {}},
      {"expired", &expired, &expired, "", {"D/server.crt: certificate \"CN = old\": expired on "}},
      {"close to expiry (a warning)",
       &soon,
       &soon,
       "",
       {"D/server.crt: warning: certificate \"CN = soon\": expires on "}},
      {"key of another certificate",
       &good,
       &soon,
       "",
       {"D/web.yml: tls_server_config: cert and key do not match (cert_file D/server.crt, "
        "key_file D/server.key)"}},
      {"unknown key",
       &good,
       &good,
       "  certfile: x\n",
       {"D/web.yml:4: unknown key \"certfile\" in tls_server_config"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("server.crt", c.cert->certPem);
    Write("server.key", c.key->keyPem);
    Write("web.yml",
          "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n" + c.extra);
    std::vector<std::string> got = Problems("web_config_file: " + Path("web.yml") + "\n");
    ASSERT_EQ(got.size(), c.want.size()) << (got.empty() ? "" : got[0]);
    for (size_t i = 0; i < got.size(); ++i) {
      // A match at position 0 means got[i] starts with the wanted text. The rest is left open
      // because the date after "expires on" changes with the run.
      EXPECT_EQ(got[i].rfind(c.want[i], 0), 0u) << got[i];
    }
  }
}

TEST(NearestKey, ClosestByEditDistance) {
  const std::vector<std::string> keys = {"address", "port", "metricsPath", "extended_sockstat"};
  EXPECT_EQ(NearestKey("prot", keys), "port");
  EXPECT_EQ(NearestKey("metrics_path", keys), "metricsPath");
  EXPECT_EQ(NearestKey("adress", keys), "address");
  // From an empty word the distance to a key is the key's length, so port wins with 4 against 7
  // for address.
  EXPECT_EQ(NearestKey("", keys), "port");
}

}  // namespace
}  // namespace quillon::check
