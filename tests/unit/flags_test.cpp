#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/flags/application.h"
#include "platform/flags/argfile.h"
#include "platform/flags/help.h"
#include "platform/flags/terminal.h"

namespace quillon::platform::flags {
namespace {

using namespace std::chrono_literals;

// A table of its own, one option of each kind and form the program's has
// (short names, a text default with a path, a duration, an integer, flags),
// so these tests pin the module's rules rather than the program's texts.
void DeclareDemoTable(Application& app) {
  app.Declare({.name = "target_url", .short_name = 's', .help = "Target URL"});
  app.Declare({.name = "readonly",
               .help = "Ignore cached certificate if using proxy, Default: false.",
               .kind = Kind::kBool});
  app.Find("help")->SetShort('h');
  app.Declare({.name = "layout",
               .short_name = 'c',
               .help = "Layout description",
               .default_text = "/etc/example/demoapp.yaml"});
  app.Declare({.name = "retry_wait_interval",
               .help = "retry wait interval",
               .kind = Kind::kDuration,
               .default_text = "1s"});
  app.Declare({.name = "retry_max_count",
               .help = "retry max count",
               .kind = Kind::kInteger,
               .default_text = "100"});
  app.Declare({.name = "allow_retries", .help = "enable retries", .kind = Kind::kBool});
}

const char kUsage80[] =
    "usage: demoapp [<flags>]\n"
    "\n"
    "Flags:\n"
    "  -h, --help                    Show context-sensitive help (also try\n"
    "                                --help-long and --help-man).\n"
    "  -s, --target_url=TARGET_URL   Target URL\n"
    "      --readonly                Ignore cached certificate if using proxy,\n"
    "                                Default: false.\n"
    "  -c, --layout=\"/etc/example/demoapp.yaml\"  \n"
    "                                Layout description\n"
    "      --retry_wait_interval=1s  retry wait interval\n"
    "      --retry_max_count=100     retry max count\n"
    "      --allow_retries           enable retries\n"
    "\n";

int64_t Width80(Stream) { return 80; }

struct Values {
  std::string target_url;
  bool readonly = false;
  std::string layout = "/etc/example/demoapp.yaml";
  std::chrono::nanoseconds interval = 1s;
  int64_t size = 100;
  bool allow_retries = false;
};

Values Read(const Application& app) {
  return Values{app.Find("target_url")->Text(),     app.Find("readonly")->Bool(),
                app.Find("layout")->Text(),         app.Find("retry_wait_interval")->Duration(),
                app.Find("retry_max_count")->Integer(), app.Find("allow_retries")->Bool()};
}

void ExpectValues(const Values& got, const Values& want) {
  EXPECT_EQ(got.target_url, want.target_url);
  EXPECT_EQ(got.readonly, want.readonly);
  EXPECT_EQ(got.layout, want.layout);
  EXPECT_EQ(got.interval, want.interval);
  EXPECT_EQ(got.size, want.size);
  EXPECT_EQ(got.allow_retries, want.allow_retries);
}

Outcome ParseWords(Application& app, const std::vector<std::string>& args) {
  return app.Parse("demoapp", args, Width80);
}

// ---------------------------------------------------------------------------
// Command lines that parse: the values every option ends up with.

struct ValueCase {
  std::string name;
  std::vector<std::string> args;
  Values want;
};

Values With(void (*change)(Values&)) {
  Values v;
  change(v);
  return v;
}

TEST(ParseTest, Values) {
  const std::vector<ValueCase> cases = {
      {"no arguments", {}, Values{}},
      {"short separate", {"-c", "/tmp/a.yaml"}, With([](Values& v) { v.layout = "/tmp/a.yaml"; })},
      {"short attached", {"-c/tmp/a.yaml"}, With([](Values& v) { v.layout = "/tmp/a.yaml"; })},
      {"long separate", {"--layout", "/tmp/a.yaml"},
       With([](Values& v) { v.layout = "/tmp/a.yaml"; })},
      {"long attached", {"--layout=/tmp/a.yaml"},
       With([](Values& v) { v.layout = "/tmp/a.yaml"; })},
      {"short with equals keeps it", {"-c=/tmp/a.yaml"},
       With([](Values& v) { v.layout = "=/tmp/a.yaml"; })},
      {"attached empty value", {"--layout="}, With([](Values& v) { v.layout = ""; })},
      {"attached value holding equals", {"--target_url=a=b"},
       With([](Values& v) { v.target_url = "a=b"; })},
      {"attached value starting with at", {"--layout=@nofile"},
       With([](Values& v) { v.layout = "@nofile"; })},
      {"short attached value starting with at", {"-c@nofile"},
       With([](Values& v) { v.layout = "@nofile"; })},
      {"attached value starting with dash", {"--retry_max_count=-5"},
       With([](Values& v) { v.size = -5; })},
      {"separate value after double dash", {"--layout", "--", "-x"},
       With([](Values& v) { v.layout = "-x"; })},
      {"double dash alone", {"--"}, Values{}},
      {"boolean set", {"--readonly"}, With([](Values& v) { v.readonly = true; })},
      {"boolean negated", {"--no-readonly"}, Values{}},
      {"short boolean then short with value", {"-sx"},
       With([](Values& v) { v.target_url = "x"; })},
      {"retry options", {"--allow_retries", "--retry_max_count", "3", "--retry_wait_interval",
                              "1h"},
       With([](Values& v) {
         v.allow_retries = true;
         v.size = 3;
         v.interval = 1h;
       })},
      {"integer exponent", {"--retry_max_count", "1e3"}, With([](Values& v) { v.size = 1000; })},
      {"integer fraction truncated", {"--retry_max_count", "99.9"},
       With([](Values& v) { v.size = 99; })},
      {"integer negative fraction truncated toward zero", {"--retry_max_count=-99.9"},
       With([](Values& v) { v.size = -99; })},
      {"integer hexadecimal float", {"--retry_max_count", "0x1p4"},
       With([](Values& v) { v.size = 16; })},
      {"integer huge", {"--retry_max_count", "1e18"},
       With([](Values& v) { v.size = 1000000000000000000; })},
      {"integer infinity clamps", {"--retry_max_count", "Infinity"},
       With([](Values& v) { v.size = INT64_MAX; })},
      {"integer minus infinity clamps", {"--retry_max_count=-inf"},
       With([](Values& v) { v.size = INT64_MIN; })},
      {"integer beyond int64 clamps", {"--retry_max_count", "1e19"},
       With([](Values& v) { v.size = INT64_MAX; })},
      {"integer nan is zero", {"--retry_max_count", "NaN"}, With([](Values& v) { v.size = 0; })},
      {"duration zero", {"--retry_wait_interval", "0"}, With([](Values& v) { v.interval = 0s; })},
      {"duration compound", {"--retry_wait_interval", "1m30s"},
       With([](Values& v) { v.interval = 1min + 30s; })},
      {"text empty word", {"--target_url", ""}, Values{}},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.name);
    Application app;
    DeclareDemoTable(app);
    Outcome outcome = ParseWords(app, c.args);
    EXPECT_FALSE(outcome.exit) << outcome.output;
    ExpectValues(Read(app), c.want);
  }
}

// ---------------------------------------------------------------------------
// Command lines that end the process: stream, status and exact output.

struct ExitCase {
  std::string name;
  std::vector<std::string> args;
  int status;
  Stream stream;
  std::string output;  // for status 1: the message between "error: " and ", try"
};

std::string ErrorLine(std::string_view message) {
  return fmt::format("demoapp: error: {}, try --help\n", message);
}

TEST(ParseTest, Exits) {
  Application table;
  DeclareDemoTable(table);
  const std::string man = ManPage("demoapp", table.Flags());
  const std::vector<ExitCase> cases = {
      // Help and its precedence.
      {"short help", {"-h"}, 0, Stream::kStderr, kUsage80},
      {"long help", {"--help"}, 0, Stream::kStderr, kUsage80},
      {"help after valid option", {"--readonly", "-h"}, 0, Stream::kStderr, kUsage80},
      {"help before valid option", {"-h", "--layout", "x"}, 0, Stream::kStderr, kUsage80},
      {"negated help still helps", {"--no-help"}, 0, Stream::kStderr, kUsage80},
      {"help beats a value failure", {"--retry_max_count=abc", "--help"}, 0, Stream::kStderr,
       kUsage80},
      {"help beats a repeat", {"--readonly", "--readonly", "-h"}, 0, Stream::kStderr, kUsage80},
      {"reading error beats help", {"--help", "--bogus"}, 1, Stream::kStderr,
       "unknown long flag '--bogus'"},
      {"combined short letters need the value", {"-hs"}, 1, Stream::kStderr,
       "expected argument for flag '-s'"},
      {"combined short letters with value", {"-hs", "x"}, 0, Stream::kStderr, kUsage80},
      // Built-in outputs.
      {"help-long on stdout", {"--help-long"}, 0, Stream::kStdout, kUsage80},
      {"help-long beats help", {"--help", "--help-long"}, 0, Stream::kStdout, kUsage80},
      {"help-man", {"--help-man"}, 0, Stream::kStdout, man},
      {"help-man beats a reading error", {"--help-man", "--bogus"}, 0, Stream::kStdout, man},
      {"first built-in wins", {"--help-man", "--help-long"}, 0, Stream::kStdout, man},
      {"bash script", {"--completion-script-bash"}, 0, Stream::kStdout,
       BashCompletionScript("demoapp")},
      {"zsh script", {"--completion-script-zsh"}, 0, Stream::kStdout,
       ZshCompletionScript("demoapp")},
      {"completion ignores reading errors", {"--completion-bash", "--lay"}, 0, Stream::kStdout,
       "--help\n--target_url\n--readonly\n--layout\n--retry_wait_interval\n--retry_max_count\n"
       "--allow_retries"},
      {"completion beats built-in outputs", {"--completion-bash", "--help-man"}, 0,
       Stream::kStdout, ""},
      // Reading errors.
      {"unknown long", {"--bogus"}, 1, Stream::kStderr, "unknown long flag '--bogus'"},
      {"unknown long with value", {"--bogus=1"}, 1, Stream::kStderr, "unknown long flag '--bogus'"},
      {"no version option", {"--version"}, 1, Stream::kStderr, "unknown long flag '--version'"},
      {"long names are case-sensitive", {"--Config", "x"}, 1, Stream::kStderr,
       "unknown long flag '--Config'"},
      {"negated non-boolean", {"--no-layout"}, 1, Stream::kStderr,
       "unknown long flag '--no-layout'"},
      {"negated unknown", {"--no-bogus"}, 1, Stream::kStderr, "unknown long flag '--no-bogus'"},
      {"unknown short", {"-x"}, 1, Stream::kStderr, "unknown short flag '-x'"},
      {"unknown short multibyte", {"-\xC3\xA9"}, 1, Stream::kStderr,
       "unknown short flag '-\xC3\xA9'"},
      {"lone dash", {"-"}, 1, Stream::kStderr, "unknown short flag '-'"},
      {"plain word", {"foo"}, 1, Stream::kStderr, "unexpected foo"},
      {"word after double dash", {"--", "-h"}, 1, Stream::kStderr, "unexpected -h"},
      {"hash is no comment on the command line", {"#x"}, 1, Stream::kStderr, "unexpected #x"},
      {"boolean with attached value", {"--readonly=false"}, 1, Stream::kStderr,
       "unexpected false"},
      {"boolean with empty attached value", {"--readonly="}, 1, Stream::kStderr, "unexpected "},
      {"long missing value at end", {"--layout"}, 1, Stream::kStderr,
       "expected argument for flag '--layout'"},
      {"long value is an option", {"--layout", "--readonly"}, 1, Stream::kStderr,
       "expected argument for flag '--layout'"},
      {"short missing value", {"-c"}, 1, Stream::kStderr, "expected argument for flag '-c'"},
      {"negative number reads as short option", {"--retry_max_count", "-5"}, 1, Stream::kStderr,
       "expected argument for flag '--retry_max_count'"},
      {"lone at", {"@"}, 1, Stream::kStderr, "expected @ file to expand arguments from"},
      {"lone at as value", {"--layout", "@"}, 1, Stream::kStderr,
       "expected argument for flag '--layout'"},
      {"missing argument file as value", {"--layout", "@/nonexistent/args"}, 1, Stream::kStderr,
       "expected argument for flag '--layout'"},
      {"missing argument file", {"@/nonexistent/args"}, 1, Stream::kStderr,
       "failed to open arguments file \"/nonexistent/args\": open /nonexistent/args: no such "
       "file or directory"},
      // Value failures, reported after reading and help.
      {"repeated boolean", {"--allow_retries", "--allow_retries"}, 1, Stream::kStderr,
       "flag 'allow_retries' cannot be repeated"},
      {"repeated under two spellings", {"--readonly", "--no-readonly"}, 1, Stream::kStderr,
       "flag 'readonly' cannot be repeated"},
      {"repeated short and long", {"-c", "a", "--layout", "b"}, 1, Stream::kStderr,
       "flag 'layout' cannot be repeated"},
      {"integer syntax", {"--retry_max_count", "abc"}, 1, Stream::kStderr,
       "ParseFloat: parsing \"abc\": invalid syntax"},
      {"integer empty", {"--retry_max_count="}, 1, Stream::kStderr,
       "ParseFloat: parsing \"\": invalid syntax"},
      {"integer out of float range", {"--retry_max_count", "1e400"}, 1, Stream::kStderr,
       "ParseFloat: parsing \"1e400\": value out of range"},
      {"duration without unit", {"--retry_wait_interval", "5"}, 1, Stream::kStderr,
       "time: missing unit in duration \"5\""},
      {"duration unknown unit", {"--retry_wait_interval", "1d"}, 1, Stream::kStderr,
       "time: unknown unit \"d\" in duration \"1d\""},
      {"first value failure wins", {"--retry_max_count=abc", "--retry_wait_interval=5"}, 1,
       Stream::kStderr, "ParseFloat: parsing \"abc\": invalid syntax"},
      {"value failure before a repeat", {"--retry_max_count=abc", "--readonly", "--readonly"}, 1,
       Stream::kStderr, "ParseFloat: parsing \"abc\": invalid syntax"},
      {"reading error beats value failure", {"--retry_max_count=abc", "--bogus"}, 1,
       Stream::kStderr, "unknown long flag '--bogus'"},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.name);
    Application app;
    DeclareDemoTable(app);
    Outcome outcome = ParseWords(app, c.args);
    EXPECT_TRUE(outcome.exit);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.stream, c.stream);
    EXPECT_EQ(outcome.output, c.status == 1 ? ErrorLine(c.output) : c.output);
  }
}

TEST(ParseTest, ValuesAreResetBetweenParses) {
  Application app;
  DeclareDemoTable(app);
  ASSERT_FALSE(ParseWords(app, {"--readonly", "-s", "http://x/"}).exit);
  ASSERT_FALSE(ParseWords(app, {}).exit);
  ExpectValues(Read(app), Values{});
}

TEST(ParseTest, ProgramNameInErrorLine) {
  Application app;
  Outcome outcome = app.Parse(ProgramName("/usr/local/bin/other"), std::vector<std::string>{"x"},
                              Width80);
  EXPECT_EQ(outcome.output, "other: error: unexpected x, try --help\n");
}

TEST(ProgramNameTest, LastPathElement) {
  EXPECT_EQ(ProgramName("/usr/bin/demoapp"), "demoapp");
  EXPECT_EQ(ProgramName("demoapp"), "demoapp");
  EXPECT_EQ(ProgramName("./build/demoapp"), "demoapp");
  EXPECT_EQ(ProgramName("dir/"), "");
}

// ---------------------------------------------------------------------------
// Argument files.

class ArgumentFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/flags_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string dir_;
};

TEST_F(ArgumentFileTest, Values) {
  const std::string layout = Write("layout", "# comment\n--layout\n/tmp/a.yaml\n");
  const std::string crlf = Write("crlf", "--layout\r\n/tmp/b.yaml\r\n--readonly\r\n");
  const std::string no_final_newline = Write("nofinal", "--layout\n/tmp/c.yaml");
  const std::string final_cr = Write("finalcr", "--layout\n/tmp/d.yaml\r");
  const std::string spaces = Write("spaces", "--layout\n/tmp/with space.yaml\n");
  const std::string empty_value = Write("emptyvalue", "--layout\n\n");
  const std::string inner = Write("inner", "--allow_retries\n");
  const std::string outer = Write("outer", "--readonly\n@" + inner + "\n--retry_max_count=7\n");
  const std::string value_only = Write("value", "/tmp/e.yaml\n");
  const std::string empty_file = Write("empty", "");
  const std::string comment_like_value = Write("hash", "--layout\n #not a comment\n");
  const std::string long_ok =
      Write("longok", "--target_url\n" + std::string(kMaxArgumentLine - 1, 'a') + "\n");

  struct Case {
    std::string name;
    std::vector<std::string> args;
    Values want;
  };
  const std::vector<Case> cases = {
      {"comment, option and value", {"@" + layout},
       With([](Values& v) { v.layout = "/tmp/a.yaml"; })},
      {"carriage returns dropped", {"@" + crlf}, With([](Values& v) {
         v.layout = "/tmp/b.yaml";
         v.readonly = true;
       })},
      {"last line without newline", {"@" + no_final_newline},
       With([](Values& v) { v.layout = "/tmp/c.yaml"; })},
      {"carriage return at end of file", {"@" + final_cr},
       With([](Values& v) { v.layout = "/tmp/d.yaml"; })},
      {"a line is one word, spaces included", {"@" + spaces},
       With([](Values& v) { v.layout = "/tmp/with space.yaml"; })},
      {"empty line is an empty word", {"@" + empty_value}, With([](Values& v) { v.layout = ""; })},
      {"nested file expands in place", {"@" + outer}, With([](Values& v) {
         v.readonly = true;
         v.allow_retries = true;
         v.size = 7;
       })},
      {"file as an option's value", {"--layout", "@" + value_only},
       With([](Values& v) { v.layout = "/tmp/e.yaml"; })},
      {"empty file", {"@" + empty_file}, Values{}},
      {"only a leading hash is a comment", {"@" + comment_like_value},
       With([](Values& v) { v.layout = " #not a comment"; })},
      {"longest line accepted", {"@" + long_ok},
       With([](Values& v) { v.target_url = std::string(kMaxArgumentLine - 1, 'a'); })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Application app;
    DeclareDemoTable(app);
    Outcome outcome = ParseWords(app, c.args);
    EXPECT_FALSE(outcome.exit) << outcome.output;
    ExpectValues(Read(app), c.want);
  }
}

TEST_F(ArgumentFileTest, Errors) {
  const std::string too_long =
      Write("toolong", "--target_url\n" + std::string(kMaxArgumentLine, 'a') + "\n");
  const std::string too_long_crlf =
      Write("toolongcrlf", "--target_url\n" + std::string(kMaxArgumentLine - 1, 'a') + "\r\n");
  const std::string too_long_at_end = Write("toolongend", std::string(kMaxArgumentLine, 'a'));
  const std::string self = dir_ + "/self";
  Write("self", "@" + self + "\n");
  const std::string ping = dir_ + "/ping";
  const std::string pong = dir_ + "/pong";
  Write("ping", "--readonly\n@" + pong + "\n");
  Write("pong", "@" + ping + "\n");
  const std::string plain = Write("plain", "foo\n");
  const std::string lone_at = Write("loneat", "@\n");
  const std::string empty_word = Write("emptyword", "\n");
  const std::string value_missing = Write("valuemissing", "--layout\n");

  auto quoted = [](const std::string& path) { return "\"" + path + "\""; };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"line of 65536 bytes", {"@" + too_long},
       "failed to read arguments from " + quoted(too_long) + ": line too long"},
      {"carriage return counts towards the limit", {"@" + too_long_crlf},
       "failed to read arguments from " + quoted(too_long_crlf) + ": line too long"},
      {"long last line without newline", {"@" + too_long_at_end},
       "failed to read arguments from " + quoted(too_long_at_end) + ": line too long"},
      {"directory", {"@" + dir_},
       "failed to read arguments from " + quoted(dir_) + ": read " + dir_ + ": is a directory"},
      {"file naming itself", {"@" + self},
       "failed to read arguments from " + quoted(self) + ": argument files nested more than 64 deep"},
      {"two files naming each other", {"@" + ping},
       "failed to read arguments from " + quoted(ping) + ": argument files nested more than 64 deep"},
      {"plain word from a file", {"@" + plain}, "unexpected foo"},
      {"lone at in a file", {"@" + lone_at}, "expected @ file to expand arguments from"},
      {"empty word from a file", {"@" + empty_word}, "unexpected "},
      {"value missing at the end of a file", {"@" + value_missing},
       "expected argument for flag '--layout'"},
      {"self-naming file as a value", {"--layout", "@" + self},
       "expected argument for flag '--layout'"},
      {"path quoted with escapes", {"@/nonexistent/a\"b\n"},
       "failed to open arguments file \"/nonexistent/a\\\"b\\n\": open /nonexistent/a\"b\n: no "
       "such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Application app;
    DeclareDemoTable(app);
    Outcome outcome = ParseWords(app, c.args);
    EXPECT_TRUE(outcome.exit);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.stream, Stream::kStderr);
    EXPECT_EQ(outcome.output, ErrorLine(c.message));
  }
}

TEST_F(ArgumentFileTest, ReadWords) {
  const std::string path = Write("words", "#c\n a \n\n#\nb\r\n\r\nc");
  auto words = ReadArgumentsFile(path);
  ASSERT_TRUE(words.has_value()) << words.error().Message();
  EXPECT_EQ(*words, (std::vector<std::string>{" a ", "", "b", "", "c"}));
}

// ---------------------------------------------------------------------------
// Help texts.

TEST(UsageTest, ExactAt80Columns) {
  Application app;
  DeclareDemoTable(app);
  EXPECT_EQ(Usage("demoapp", app.Flags(), 80), kUsage80);
}

TEST(UsageTest, HelpColumnWrapsToTheWidth) {
  struct Case {
    std::string name;
    int64_t width;
    std::vector<std::string> want;  // each a run of lines of the output
  };
  const std::vector<Case> cases = {
      {"60 columns: help in three lines", 60,
       {"  -h, --help                    Show context-sensitive help\n"
        "                                (also try --help-long and\n"
        "                                --help-man).\n",
        // H = 28: a full first line (cost 64) beats ending on the comma (cost 89).
        "      --readonly                Ignore cached certificate if\n"
        "                                using proxy, Default: false.\n"}},
      {"no room for the help column: no wrapping", 20,
       {"  -h, --help                    Show context-sensitive help (also try "
        "--help-long and --help-man).\n"}},
  };
  Application app;
  DeclareDemoTable(app);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string usage = Usage("demoapp", app.Flags(), c.width);
    for (const std::string& lines : c.want) {
      EXPECT_NE(usage.find(lines), std::string::npos) << lines << "\nnot in\n" << usage;
    }
  }
}

TEST(UsageTest, OnlyBuiltInsHasNoFlagsPlaceholderAndNoShortIndent) {
  Application app;
  EXPECT_EQ(Usage("tool", app.Flags(), 80),
            "usage: tool\n"
            "\n"
            "Flags:\n"
            "  --help  Show context-sensitive help (also try --help-long and --help-man).\n"
            "\n");
}

TEST(UsageTest, PlaceholderQuotesTextDefaults) {
  Application app;
  app.Declare({.name = "path", .help = "p", .default_text = "a\"b\tc"});
  app.Declare({.name = "count", .help = "c", .kind = Kind::kInteger});
  EXPECT_EQ(FlagColumn(*app.Find("path"), false), "--path=\"a\\\"b\\tc\"");
  EXPECT_EQ(FlagColumn(*app.Find("count"), true), "    --count=COUNT");
}

TEST(WrapTest, Breakings) {
  struct Case {
    std::string name;
    std::string text;
    int64_t width;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"fits", "retry max count", 48, {"retry max count"}},
      {"empty text", "", 48, {""}},
      {"white space runs collapse", "  a \t b\n\nc  ", 48, {"a b c"}},
      {"help at 48", "Show context-sensitive help (also try --help-long and --help-man).", 48,
       {"Show context-sensitive help (also try", "--help-long and --help-man)."}},
      {"help at 28", "Show context-sensitive help (also try --help-long and --help-man).", 28,
       {"Show context-sensitive help", "(also try --help-long and", "--help-man)."}},
      {"ending on punctuation saves 64", "aaaa, bbb ccc", 9, {"aaaa,", "bbb ccc"}},
      {"without punctuation the fuller line wins", "aaaa bbb ccc", 9, {"aaaa bbb", "ccc"}},
      {"balanced over greedy", "aaa bb cc ddddd", 6, {"aaa", "bb cc", "ddddd"}},
      {"long word stands alone", "a verylongword b", 5, {"a", "verylongword", "b"}},
      {"zero means 80",
       "word word word word word word word word word word word word word word word word word",
       0,
       {"word word word word word word word word word word word word word word word word",
        "word"}},
      {"negative means one line", "a  b   c", -1, {"a b c"}},
      {"characters, not bytes", "\xC2\xB5\xC2\xB5\xC2\xB5 \xC2\xB5\xC2\xB5", 6,
       {"\xC2\xB5\xC2\xB5\xC2\xB5 \xC2\xB5\xC2\xB5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Wrap(c.text, c.width), c.want);
  }
}

TEST(WidthTest, Choice) {
  struct Case {
    std::string name;
    const char* columns;
    std::optional<int64_t> terminal;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"nothing known", nullptr, std::nullopt, 80},
      {"COLUMNS", "60", std::nullopt, 60},
      {"COLUMNS beats terminal", "60", 120, 60},
      {"COLUMNS with plus", "+70", std::nullopt, 70},
      {"COLUMNS negative", "-5", std::nullopt, -5},
      {"COLUMNS zero", "0", 120, 0},
      {"COLUMNS not a number", "abc", std::nullopt, 80},
      {"COLUMNS not a number, terminal", "abc", 120, 120},
      {"COLUMNS with space", " 60", std::nullopt, 80},
      {"COLUMNS two signs", "+-6", std::nullopt, 80},
      {"COLUMNS trailing junk", "60x", std::nullopt, 80},
      {"COLUMNS beyond int64", "9223372036854775808", std::nullopt, 80},
      {"COLUMNS empty", "", 100, 100},
      {"terminal", nullptr, 132, 132},
      {"terminal of width zero", nullptr, 0, 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChooseWidth(c.columns, c.terminal), c.want);
  }
}

TEST(WidthTest, OutputWidthReadsColumns) {
  ::setenv("COLUMNS", "61", 1);
  EXPECT_EQ(OutputWidth(-1), 61);
  ::setenv("COLUMNS", "wide", 1);
  EXPECT_EQ(OutputWidth(-1), 80);  // -1 is no terminal
  ::unsetenv("COLUMNS");
}

TEST(ManPageTest, Exact) {
  Application app;
  DeclareDemoTable(app);
  EXPECT_EQ(ManPage("demoapp", app.Flags()),
            ".TH demoapp 1  \"\"\n"
            ".SH \"NAME\"\n"
            "demoapp\n"
            ".SH \"SYNOPSIS\"\n"
            ".TP\n"
            "\\fBdemoapp [<flags>]\\fR\n"
            "\n"
            ".SH \"DESCRIPTION\"\n"
            "\n"
            ".SH \"OPTIONS\"\n"
            ".TP\n"
            "\\fB-h, --help\\fR\n"
            "Show context-sensitive help (also try --help-long and --help-man).\n"
            ".TP\n"
            "\\fB-s, --target_url=TARGET_URL\\fR\n"
            "Target URL\n"
            ".TP\n"
            "\\fB--readonly\\fR\n"
            "Ignore cached certificate if using proxy, Default: false.\n"
            ".TP\n"
            "\\fB-c, --layout=\"/etc/example/demoapp.yaml\"\\fR\n"
            "Layout description\n"
            ".TP\n"
            "\\fB--retry_wait_interval=1s\\fR\n"
            "retry wait interval\n"
            ".TP\n"
            "\\fB--retry_max_count=100\\fR\n"
            "retry max count\n"
            ".TP\n"
            "\\fB--allow_retries\\fR\n"
            "enable retries\n");
}

TEST(CompletionTest, Scripts) {
  const std::string function =
      "_demoapp_bash_autocomplete() {\n"
      "    local cur prev opts base\n"
      "    COMPREPLY=()\n"
      "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
      "    opts=$( ${COMP_WORDS[0]} --completion-bash ${COMP_WORDS[@]:1:$COMP_CWORD} 2>/dev/null )\n"
      "    COMPREPLY=( $(compgen -W \"${opts}\" -- ${cur}) )\n"
      "    return 0\n"
      "}\n"
      "complete -F _demoapp_bash_autocomplete demoapp\n";
  EXPECT_EQ(BashCompletionScript("demoapp"), "\n" + function + "\n");
  EXPECT_EQ(ZshCompletionScript("demoapp"),
            "#compdef demoapp\n"
            "autoload -U compinit && compinit\n"
            "autoload -U bashcompinit && bashcompinit\n"
            "\n" +
                function);
}

TEST(CompletionTest, Candidates) {
  Application app;
  DeclareDemoTable(app);
  const std::string all =
      "--help\n--target_url\n--readonly\n--layout\n--retry_wait_interval\n--retry_max_count\n"
      "--allow_retries";
  struct Case {
    std::string name;
    std::vector<std::string> words;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no words", {}, ""},
      {"prefix", {"--lay"}, all},
      {"bare dashes", {"--"}, all},
      {"complete name", {"--layout"}, ""},
      {"complete hidden name", {"--help-man"}, ""},
      {"previous word is a prefix", {"--lay", "x"}, all},
      {"previous word is a complete name", {"--layout", ""}, ""},
      {"plain words", {"a", "b"}, ""},
      {"single dash", {"-c"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CompletionCandidates(app.Flags(), c.words), c.want);
  }
}

}  // namespace
}  // namespace quillon::platform::flags
