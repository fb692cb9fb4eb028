// Reading the settings file: what each step leaves in the records and what it
// logs.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/exporter/settings_file.h"
#include "log_capture.h"

namespace quillon::exporter {
namespace {

const std::string kPackaging = QUILLON_TEST_DATA "/../../../packaging";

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

  std::string Fifo() {
    std::string path = dir_ + "/fifo";
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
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

void ExpectSameConfig(const Config& got, const Config& want) {
  EXPECT_EQ(got.Logging.Level, want.Logging.Level);
  EXPECT_EQ(got.Logging.LogPath, want.Logging.LogPath);
  EXPECT_EQ(got.Logging.MaxSize, want.Logging.MaxSize);
  EXPECT_EQ(got.Logging.MaxAge, want.Logging.MaxAge);
  EXPECT_EQ(got.Address, want.Address);
  EXPECT_EQ(got.Port, want.Port);
  EXPECT_EQ(got.MetricsPath, want.MetricsPath);
  EXPECT_EQ(got.WebConfigFile, want.WebConfigFile);
}

void ExpectSameSettings(const config::Settings& got, const config::Settings& want) {
  EXPECT_EQ(got.ScrapeUri, want.ScrapeUri);
  EXPECT_EQ(got.Insecure, want.Insecure);
  EXPECT_EQ(got.ExtendedSockstat, want.ExtendedSockstat);
  EXPECT_EQ(got.ExporterMetrics, want.ExporterMetrics);
  EXPECT_EQ(got.NamespaceSockstat, want.NamespaceSockstat);
  EXPECT_EQ(got.NamespaceSockstatMax, want.NamespaceSockstatMax);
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
    EXPECT_FALSE(LoadConfig(path, got));
    ExpectSameConfig(got, c.want);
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
      {"a directory", dir_, "read " + dir_ + ": not a regular file"},
      // Endless or blocking: refused before a byte is read.
      {"a device", "/dev/zero", "read /dev/zero: not a regular file"},
      {"a FIFO", Fifo(), "read " + dir_ + "/fifo: not a regular file"},
      {"too large", Write(std::string(kMaxSettingsFileBytes + 1, '#')),
       "read " + dir_ + "/quillon.yaml: larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    Config got = kDefaultConfig;
    EXPECT_FALSE(LoadConfig(c.path, got));
    ExpectSameConfig(got, kDefaultConfig);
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

TEST_F(SettingsFileTest, NamedWebConfigThatIsNotReadEndsTheStart) {
  struct Case {
    std::string name, content;
    bool fails;
    std::string why;  // in the error's parentheses
  };
  std::vector<Case> cases = {
      {"syntax error elsewhere", "web_config_file: /w.yml\naddress: a: b\n", true,
       "yaml: line 2: mapping values are not allowed in this context"},
      {"not text", "web_config_file: [/w.yml]\n", true,
       "yaml: unmarshal errors:; line 1: cannot unmarshal !!seq into string"},
      {"under log", "log:\n  web_config_file: /w.yml\n", true,
       "web_config_file is not a top-level key"},
      {"quoted as a value", "address: \"web_config_file\"\n", true,
       "web_config_file is not a top-level key"},
      // Read: the file's own choice, TLS or (empty, null) plain HTTP.
      {"read", "web_config_file: /w.yml\nport: x\n", false, ""},
      {"read as empty", "web_config_file: \"\"\n", false, ""},
      {"read as null", "web_config_file:\n", false, ""},
      // Not named outside a comment: the defaults, as before.
      {"comment only", "# web_config_file: /w.yml\nport: [\n", false, ""},
      {"trailing comment", "port: 1 # no web_config_file yet\n", false, ""},
      {"not named", "port: [\n", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Write(c.content);
    Config got = kDefaultConfig;
    Error error = LoadConfig(path, got);
    ASSERT_EQ(static_cast<bool>(error), c.fails) << error.Message();
    if (c.fails) {
      EXPECT_EQ(std::string(error.Message()),
                "settings file " + path + " names web_config_file but no web configuration was "
                "read from it (" + c.why + "): not serving without it");
      EXPECT_EQ(got.WebConfigFile, "");
    }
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

// The "Default:" of every key in the manual page's SETTINGS FILE section, in
// the form the file takes ("" for empty), by key as the page names it
// ("log.level").
std::map<std::string, std::string> ManualDefaults() {
  std::ifstream in(kPackaging + "/quillon.1");
  std::vector<std::string> lines;
  bool inSection = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(".SH ")) inSection = line == ".SH \"SETTINGS FILE\"";
    if (inSection) lines.push_back(line);
  }
  auto value = [](std::string text) {
    for (const char* macro : {".BR ", ".IR ", ".B ", ".I "}) {
      if (text.starts_with(macro)) text.erase(0, std::strlen(macro));
    }
    text = text.substr(0, text.find_first_of(" ("));
    while (!text.empty() && std::strchr(".;,", text.back()) != nullptr) text.pop_back();
    for (size_t at; (at = text.find("\\-")) != std::string::npos;) text.erase(at, 1);
    return text == "empty" ? std::string() : text;
  };
  std::map<std::string, std::string> defaults;
  std::string key;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == ".TP" && i + 1 < lines.size() && lines[i + 1].starts_with(".B ")) {
      key = lines[i + 1].substr(3);
    } else if (lines[i].starts_with("Default:") && !key.empty()) {
      std::string rest = lines[i].substr(8);
      if (rest.starts_with(" ")) rest.erase(0, 1);
      defaults[key] = value(rest.empty() && i + 1 < lines.size() ? lines[i + 1] : rest);
      key.clear();
    }
  }
  return defaults;
}

// A settings file that sets every key to the value in `values`.
std::string SettingsText(const std::map<std::string, std::string>& values) {
  auto at = [&](const std::string& key) {
    auto it = values.find(key);
    return it != values.end() ? it->second : "missing from the manual";
  };
  auto quoted = [&](const std::string& key) { return "\"" + at(key) + "\""; };
  return "log:\n  level: " + quoted("log.level") + "\n  log_path: " + quoted("log.log_path") +
         "\n  max_size: " + quoted("log.max_size") + "\n  max_age: " + at("log.max_age") +
         "\naddress: " + quoted("address") + "\nport: " + at("port") +
         "\nmetricsPath: " + quoted("metricsPath") +
         "\nweb_config_file: " + quoted("web_config_file") +
         "\nscrape_uri: " + quoted("scrape_uri") + "\ninsecure: " + at("insecure") +
         "\nextended_sockstat: " + at("extended_sockstat") +
         "\nexporter_metrics: " + at("exporter_metrics") +
         "\nnamespace_sockstat: " + at("namespace_sockstat") +
         "\nnamespace_sockstat_max: " + at("namespace_sockstat_max") + "\n";
}

// The built-in defaults are the ones the manual page gives, read by the
// program's own reader, so the code and the page cannot drift apart.
TEST_F(SettingsFileTest, BuiltInDefaultsAreTheManualPages) {
  std::map<std::string, std::string> manual = ManualDefaults();
  std::vector<std::string> keys;
  for (const auto& [key, value] : manual) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"address", "exporter_metrics", "extended_sockstat",
                                      "insecure", "log.level",
                                      "log.log_path", "log.max_age", "log.max_size", "metricsPath",
                                      "namespace_sockstat", "namespace_sockstat_max", "port",
                                      "scrape_uri", "web_config_file"}));
  std::string path = Write(SettingsText(manual));
  // Nothing left from the start state: every field is set by the file.
  Config got{.Logging = {.Level = "x", .LogPath = "x", .MaxSize = "x", .MaxAge = {}},
             .Address = "x",
             .Port = -1,
             .MetricsPath = "x",
             .WebConfigFile = "x"};
  EXPECT_FALSE(LoadConfig(path, got));
  ExpectSameConfig(got, kDefaultConfig);
  config::Settings settings{.ScrapeUri = "x",
                            .Insecure = true,
                            .ExtendedSockstat = true,
                            .ExporterMetrics = true,
                            .NamespaceSockstat = true,
                            .NamespaceSockstatMax = -1};
  EXPECT_FALSE(UnpackFile(path, settings));
  ExpectSameSettings(settings, config::Settings{});
}

// The packaged file shows every key with its built-in default, but for the
// ones the manual page says it sets otherwise: the log under the unit's
// LogsDirectory, the extended set and the health series on.
TEST_F(SettingsFileTest, PackagedFileKeepsTheDefaultsButThoseItNames) {
  const std::string packaged = kPackaging + "/quillon.yaml";
  Config got;
  EXPECT_FALSE(LoadConfig(packaged, got));
  Config want = kDefaultConfig;
  want.Logging.LogPath = "/var/log/quillon/exporter.log";
  ExpectSameConfig(got, want);
  config::Settings settings{.ScrapeUri = "x", .Insecure = true};
  EXPECT_FALSE(UnpackFile(packaged, settings));
  ExpectSameSettings(settings,
                     config::Settings{.ScrapeUri = "",
                                      .Insecure = false,
                                      .ExtendedSockstat = true,
                                      .ExporterMetrics = true});
  std::ifstream in(kPackaging + "/quillon.1");
  std::string manual((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(manual.find("the packaged settings use\n.IR /var/log/quillon/exporter.log .\n"),
            std::string::npos);
  EXPECT_NE(manual.find("the packaged settings file turns it on."), std::string::npos);
}

}  // namespace
}  // namespace quillon::exporter
