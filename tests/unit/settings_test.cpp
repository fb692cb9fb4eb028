// Reading the settings file: what each step leaves in the records and what it
// logs.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/exporter/settings_file.h"
#include "log_capture.h"

namespace quillon::exporter {
namespace {

class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quillon-settings-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string Write(const std::string& content) {
    std::string path = dir_ + "/quillon.yaml";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), file);
    std::fclose(file);
    return path;
  }

  std::string dir_;
  test::LogCapture log_;
};

const std::string kFullFile =
    "log:\n"
    "  level: info\n"
    "  log_path: /tmp/x.log\n"
    "  max_size: 1MB\n"
    "  max_age: 1h\n"
    "address: 0.0.0.0\n"
    "port: 9100\n"
    "metricsPath: /m\n"
    "web_config_file: /etc/brelkit/web.yml\n"
    "scrape_uri: \"http://localhost/status\"\n"
    "insecure: true\n";

struct LoadCase {
  std::string name;
  std::string content;
  Config want;
  std::vector<std::string> logs;  // "<path>" stands for the file's path
};

Config Defaults() { return kDefaultConfig; }
template <class F>
Config With(F change) {
  Config c = kDefaultConfig;
  change(c);
  return c;
}

TEST_F(SettingsFileTest, LoadConfig) {
  const std::vector<std::string> loaded = {"info: Loaded config file from: <path>",
                                           "info: CommonConfig file loaded"};
  std::vector<LoadCase> cases = {
      {"empty file", "", Defaults(), loaded},
      {"comments only", "# settings\n", Defaults(), loaded},
      {"every key", kFullFile,
       Config{.Logging = {.Level = "info",
                          .LogPath = "/tmp/x.log",
                          .MaxSize = "1MB",
                          .MaxAge = std::chrono::hours(1)},
              .Address = "0.0.0.0",
              .Port = 9100,
              .MetricsPath = "/m",
              .WebConfigFile = "/etc/brelkit/web.yml"},
       loaded},
      {"port only", "port: 9090\n", With([](Config& c) { c.Port = 9090; }), loaded},
      {"undeclared key", "timeout: 5\n", Defaults(), loaded},
      {"log without value", "log:\n", With([](Config& c) { c.Logging = {}; }), loaded},
      {"only ---", "---\n", Config{}, loaded},
      {"quoted port", "metricsPath: /x\nport: \"8080\"\n",
       With([](Config& c) { c.MetricsPath = "/x"; }),
       {"error: Failed to parse config file: yaml: unmarshal errors:\n"
        "  line 2: cannot unmarshal !!str `8080` into int64",
        "info: Use default config"}},
      {"max_age 7d", "log:\n  max_age: 7d\n", Defaults(),
       {"error: Failed to parse config file: yaml: unmarshal errors:\n"
        "  line 2: cannot unmarshal !!str `7d` into duration",
        "info: Use default config"}},
      {"log as a list", "log: [a]\n", Defaults(),
       {"error: Failed to parse config file: yaml: unmarshal errors:\n"
        "  line 1: cannot unmarshal !!seq into logger.Config",
        "info: Use default config"}},
      {"syntax error", "port: 1\naddress: a: b\n", Defaults(),
       {"error: Failed to parse config file: yaml: line 2: mapping values are not allowed in "
        "this context",
        "info: Use default config"}},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    std::string path = Write(c.content);
    Config got = kDefaultConfig;
    LoadConfig(path, got);
    EXPECT_EQ(got.Logging.Level, c.want.Logging.Level);
    EXPECT_EQ(got.Logging.LogPath, c.want.Logging.LogPath);
    EXPECT_EQ(got.Logging.MaxSize, c.want.Logging.MaxSize);
    EXPECT_EQ(got.Logging.MaxAge, c.want.Logging.MaxAge);
    EXPECT_EQ(got.Address, c.want.Address);
    EXPECT_EQ(got.Port, c.want.Port);
    EXPECT_EQ(got.MetricsPath, c.want.MetricsPath);
    EXPECT_EQ(got.WebConfigFile, c.want.WebConfigFile);
    std::vector<std::string> want_logs;
    for (std::string line : c.logs) {
      if (auto at = line.find("<path>"); at != std::string::npos) line.replace(at, 6, path);
      want_logs.push_back(line);
    }
    EXPECT_EQ(log_.Lines(), want_logs);
  }
}

TEST_F(SettingsFileTest, LoadConfigUnreadable) {
  struct Case {
    std::string name, path, error;
  };
  std::vector<Case> cases = {
      {"missing", dir_ + "/none.yaml", "open " + dir_ + "/none.yaml: no such file or directory"},
      {"a directory", dir_, "read " + dir_ + ": is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    Config got = kDefaultConfig;
    LoadConfig(c.path, got);
    EXPECT_EQ(got.Port, 8080);
    EXPECT_EQ(got.Logging.MaxSize, "10MB");
    EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"error: Failed to read config file: " + c.error,
                                                 "info: Use default config"}));
  }
}

struct UnpackCase {
  std::string name;
  std::string content;
  config::Settings want;
  std::string error;
};

TEST_F(SettingsFileTest, Unpack) {
  std::vector<UnpackCase> cases = {
      {"every key", kFullFile, {.ScrapeUri = "http://localhost/status", .Insecure = true}, ""},
      {"empty file is EOF", "", {}, "EOF"},
      {"comments only is EOF", "# only\n", {}, "EOF"},
      {"insecure yes", "insecure: yes\n", {.ScrapeUri = "", .Insecure = true}, ""},
      {"insecure 1 is a mismatch, scrape_uri still applies", "insecure: 1\nscrape_uri: http://a\n",
       {.ScrapeUri = "http://a"},
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `1` into bool"},
      {"syntax error", "scrape_uri: [\n", {}, "yaml: line 2: did not find expected node content"},
  };
  for (const UnpackCase& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    config::Settings got;
    Error error = UnpackFile(Write(c.content), got);
    EXPECT_EQ(std::string(error.Message()), c.error);
    EXPECT_EQ(got.ScrapeUri, c.want.ScrapeUri);
    EXPECT_EQ(got.Insecure, c.want.Insecure);
    EXPECT_TRUE(log_.Lines().empty());
  }
}

TEST_F(SettingsFileTest, UnpackMissingFileIsNoError) {
  config::Settings got{.ScrapeUri = "kept"};
  std::string path = dir_ + "/none.yaml";
  Error error = UnpackFile(path, got);
  EXPECT_FALSE(error);
  EXPECT_EQ(got.ScrapeUri, "kept");
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"error: " + path + " file not found",
                                               "debug: Use default config"}));
}

TEST_F(SettingsFileTest, UnpackFileThatCannotBeOpened) {
  // A socket file: the look-up succeeds, opening it fails, even for root.
  std::string path = dir_ + "/socket.yaml";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  config::Settings got;
  Error error = UnpackFile(path, got);
  ::close(fd);
  EXPECT_EQ(std::string(error.Message()), "open " + path + ": no such device or address");
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"error: Failed to open config file: open " + path +
                                               ": no such device or address"}));
}

TEST_F(SettingsFileTest, OverrideScrapeUri) {
  config::Settings settings{.ScrapeUri = "from-file"};
  OverrideScrapeUri(settings, "");
  EXPECT_EQ(settings.ScrapeUri, "from-file");
  EXPECT_TRUE(log_.Lines().empty());
  OverrideScrapeUri(settings, "http://cli/");
  EXPECT_EQ(settings.ScrapeUri, "http://cli/");
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{
                         "info: Using command-line parameters to override configuration parameters"}));
}

}  // namespace
}  // namespace quillon::exporter
