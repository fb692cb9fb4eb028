// Decoding rules of the YAML settings decoder, over a small record shaped like
// the program's settings but defined here, so the module is tested on its own.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/yaml/decode.h"

namespace quillon::platform::yaml {
namespace {

using namespace std::chrono_literals;

struct Inner {
  std::string level;
  std::string size;
  std::chrono::nanoseconds age{0};
  bool operator==(const Inner&) const = default;
};

struct Outer {
  Inner log;
  std::string address;
  int64_t port = 0;
  bool insecure = false;
  bool operator==(const Outer&) const = default;
};

const Schema<Outer>& OuterSchema() {
  static Schema<Inner> log("test.Inner");
  static Schema<Outer> outer("test.Outer");
  static bool built = [] {
    log.Text("level", &Inner::level).Text("max_size", &Inner::size).Duration("max_age", &Inner::age);
    outer.Record("log", &Outer::log, log)
        .Text("address", &Outer::address)
        .Int("port", &Outer::port)
        .Bool("insecure", &Outer::insecure);
    return true;
  }();
  (void)built;
  return outer;
}

Outer Defaults() {
  return Outer{.log = {.level = "debug", .size = "10MB", .age = 168h},
               .address = "127.0.0.1",
               .port = 8080,
               .insecure = false};
}

// Defaults with one change applied.
template <class F>
Outer With(F change) {
  Outer out = Defaults();
  change(out);
  return out;
}

struct Case {
  std::string name;
  std::string input;
  Outer want;
  std::string error;  // empty: no error
};

std::vector<Case> Cases() {
  return {
      {"empty file changes nothing", "", Defaults(), ""},
      {"comments only change nothing", "# nothing here\n  # still nothing\n", Defaults(), ""},
      {"one key", "port: 9090\n", With([](Outer& o) { o.port = 9090; }), ""},
      {"nested mapping changes only its keys", "log:\n  level: info\n",
       With([](Outer& o) { o.log.level = "info"; }), ""},
      {"unknown keys at any level", "timeout: 5\nlog:\n  colour: red\n  level: warn\nx: {y: [1, 2]}\n",
       With([](Outer& o) { o.log.level = "warn"; }), ""},
      {"keys are case-sensitive", "Port: 1\nPORT: 2\n", Defaults(), ""},
      {"later duplicate wins", "port: 1\nport: 2\n", With([](Outer& o) { o.port = 2; }), ""},
      {"only the first document counts", "port: 1\n---\nport: 2\n",
       With([](Outer& o) { o.port = 1; }), ""},
      {"a broken second document is never read", "port: 1\n---\n: : [\n",
       With([](Outer& o) { o.port = 1; }), ""},
      // Integer forms.
      {"hex port", "port: 0x1F90\n", With([](Outer& o) { o.port = 8080; }), ""},
      {"leading zero is octal", "port: 010\n", With([](Outer& o) { o.port = 8; }), ""},
      {"0o octal", "port: 0o17\n", With([](Outer& o) { o.port = 15; }), ""},
      {"binary", "port: 0b101\n", With([](Outer& o) { o.port = 5; }), ""},
      {"one-digit prefixed forms", "port: 0x1\nlog:\n  max_age: 0x1\n",
       With([](Outer& o) { o.port = 1; o.log.age = 1ns; }), ""},
      {"one-digit 0o octal", "port: 0o7\nlog:\n  max_age: 0o7\n",
       With([](Outer& o) { o.port = 7; o.log.age = 7ns; }), ""},
      {"one-digit binary", "port: 0b1\nlog:\n  max_age: 0b1\n",
       With([](Outer& o) { o.port = 1; o.log.age = 1ns; }), ""},
      {"underscores after the first character", "port: 8_0_8_0\n",
       With([](Outer& o) { o.port = 8080; }), ""},
      {"negative hex", "port: -0x10\n", With([](Outer& o) { o.port = -16; }), ""},
      {"plus sign", "port: +42\n", With([](Outer& o) { o.port = 42; }), ""},
      {"not octal digits read as a float", "port: 09\n", With([](Outer& o) { o.port = 9; }), ""},
      {"float truncated toward zero", "port: 99.9\n", With([](Outer& o) { o.port = 99; }), ""},
      {"negative float truncated toward zero", "port: -99.9\n",
       With([](Outer& o) { o.port = -99; }), ""},
      {"exponent float", "port: 1e3\n", With([](Outer& o) { o.port = 1000; }), ""},
      {"int64 minimum", "port: -9223372036854775808\n",
       With([](Outer& o) { o.port = INT64_MIN; }), ""},
      {"float 2^63 is the top of the range", "port: 9223372036854775808.0\n",
       With([](Outer& o) { o.port = INT64_MAX; }), ""},
      {"quoted port is a mismatch, other keys apply", "address: 0.0.0.0\nport: \"8080\"\n",
       With([](Outer& o) { o.address = "0.0.0.0"; }),
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `8080` into int64"},
      {"bool word for port", "port: yes\n", Defaults(),
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!bool `yes` into int64"},
      {"port above int64", "port: 9223372036854775808\n", Defaults(),
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `9223372...` into int64"},
      {"float above 2^63", "port: 1e19\n", Defaults(),
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!float `1e19` into int64"},
      {"nan port", "port: .nan\n", Defaults(),
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!float `.nan` into int64"},
      {"mapping for port", "port:\n  a: 1\n", Defaults(),
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!map into int64"},
      {"list for text", "address: [a, b]\n", Defaults(),
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string"},
      {"timestamp for port", "port: 2001-12-14\n", Defaults(),
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!timestamp `2001-12-14` into int64"},
      {"explicit str tag on an integer text", "port: !!str 80\n", Defaults(),
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `80` into int64"},
      {"explicit int tag on quoted digits", "port: !!int \"80\"\n",
       With([](Outer& o) { o.port = 80; }), ""},
      {"explicit tag that disagrees", "address: x\nport: !!int abc\n", Defaults(),
       "yaml: cannot decode !!str `abc` as a !!int"},
      // Booleans.
      {"insecure yes", "insecure: yes\n", With([](Outer& o) { o.insecure = true; }), ""},
      {"insecure ON", "insecure: ON\n", With([](Outer& o) { o.insecure = true; }), ""},
      {"insecure y", "insecure: y\n", With([](Outer& o) { o.insecure = true; }), ""},
      {"insecure off after on", "insecure: on\ninsecure: off\n", Defaults(), ""},
      {"insecure 1 is a mismatch", "insecure: 1\n", Defaults(),
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `1` into bool"},
      {"quoted bool word is a mismatch", "insecure: \"true\"\n", Defaults(),
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `true` into bool"},
      {"mixed-case word is text", "insecure: tRUE\n", Defaults(),
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `tRUE` into bool"},
      // Time spans.
      {"max_age 30m", "log:\n  max_age: 30m\n",
       With([](Outer& o) { o.log.age = 30min; }), ""},
      {"max_age 1h30m quoted", "log:\n  max_age: \"1h30m\"\n",
       With([](Outer& o) { o.log.age = 90min; }), ""},
      {"max_age 3600 is nanoseconds", "log:\n  max_age: 3600\n",
       With([](Outer& o) { o.log.age = 3600ns; }), ""},
      {"max_age float nanoseconds", "log:\n  max_age: 2.9\n", With([](Outer& o) { o.log.age = 2ns; }),
       ""},
      {"max_age 7d is a mismatch", "log:\n  level: info\n  max_age: 7d\n",
       With([](Outer& o) { o.log.level = "info"; }),
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `7d` into duration"},
      {"quoted digits are not a time span", "log:\n  max_age: \"3600\"\n", Defaults(),
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `3600` into duration"},
      // Text from any scalar.
      {"text from an integer", "log:\n  max_size: 10\n", With([](Outer& o) { o.log.size = "10"; }),
       ""},
      {"text from a bool word", "log:\n  level: yes\n", With([](Outer& o) { o.log.level = "yes"; }),
       ""},
      {"text from a hex number as written", "address: 0x10\n",
       With([](Outer& o) { o.address = "0x10"; }), ""},
      {"text from a quoted value without quotes", "address: '10.0.0.1'\n",
       With([](Outer& o) { o.address = "10.0.0.1"; }), ""},
      {"text from a block scalar", "address: |\n  a\n  b\n",
       With([](Outer& o) { o.address = "a\nb\n"; }), ""},
      {"quoted null word is text", "address: \"null\"\n",
       With([](Outer& o) { o.address = "null"; }), ""},
      // Nulls.
      {"null text", "address: ~\n", With([](Outer& o) { o.address = ""; }), ""},
      {"empty value", "port:\n", With([](Outer& o) { o.port = 0; }), ""},
      {"Null and NULL", "insecure: on\nport: Null\naddress: NULL\n",
       With([](Outer& o) {
         o.port = 0;
         o.address = "";
         o.insecure = true;
       }),
       ""},
      {"null bool", "insecure: yes\ninsecure: null\n", Defaults(), ""},
      {"null nested record zeroes all its fields", "log:\nport: 1\n",
       With([](Outer& o) {
         o.log = Inner{};
         o.port = 1;
       }),
       ""},
      {"document of only ---", "---\n", Outer{}, ""},
      {"document of only ~", "~\n", Outer{}, ""},
      {"quoted empty text for a record", "log: \"\"\n", Defaults(),
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `` into test.Inner"},
      {"scalar document", "hello\n", Defaults(),
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `hello` into test.Outer"},
      {"list document", "- a\n", Defaults(),
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into test.Outer"},
      // Mismatch list.
      {"mismatches in document order, long values cut",
       "port: \"a very long value\"\nlog:\n  max_age: forever-and-ever\ninsecure: maybe\naddress: ok\n",
       With([](Outer& o) { o.address = "ok"; }),
       "yaml: unmarshal errors:\n"
       "  line 1: cannot unmarshal !!str `a very ...` into int64\n"
       "  line 3: cannot unmarshal !!str `forever...` into duration\n"
       "  line 4: cannot unmarshal !!str `maybe` into bool"},
      {"ten bytes are not cut", "port: abcdefghij\n", Defaults(),
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `abcdefghij` into int64"},
      {"collection key", "? [a]\n: 1\nport: 2\n", With([](Outer& o) { o.port = 2; }),
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string"},
      // Anchors, aliases, merges.
      {"alias to a scalar", "x: &p 9000\nport: *p\n", With([](Outer& o) { o.port = 9000; }), ""},
      {"alias to a mapping", "base: &b {level: info}\nlog: *b\n",
       With([](Outer& o) { o.log.level = "info"; }), ""},
      {"mismatch through an alias reports the anchored line", "x: &p [1]\n\nport: *p\n",
       Defaults(), "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into int64"},
      {"merge of one mapping", "base: &b {port: 1, address: a}\n<<: *b\n",
       With([](Outer& o) {
         o.port = 1;
         o.address = "a";
       }),
       ""},
      {"own keys win over merged ones, in any order",
       "base: &b {port: 1, address: a}\nport: 2\n<<: *b\n",
       With([](Outer& o) {
         o.port = 2;
         o.address = "a";
       }),
       ""},
      {"earlier merged mappings win", "a: &a {port: 1}\nb: &b {port: 2, address: b}\n<<: [*a, *b]\n",
       With([](Outer& o) {
         o.port = 1;
         o.address = "b";
       }),
       ""},
      {"merge inside a nested record", "d: &d {level: info, max_size: 1k}\nlog:\n  <<: *d\n  level: warn\n",
       With([](Outer& o) {
         o.log.level = "warn";
         o.log.size = "1k";
       }),
       ""},
      {"merge of an inline mapping", "<<: {port: 7}\n", With([](Outer& o) { o.port = 7; }), ""},
      {"merge of merged mappings", "a: &a {port: 1}\nb: &b {<<: *a, address: b}\n<<: *b\n",
       With([](Outer& o) {
         o.port = 1;
         o.address = "b";
       }),
       ""},
      {"quoted << is an ordinary key", "\"<<\": {port: 7}\n", Defaults(), ""},
      {"merge of a scalar", "<<: 5\n", Defaults(),
       "yaml: map merge requires map or sequence of maps as the value"},
      {"merge of a list with a scalar", "a: &a {port: 1}\n<<: [*a, 5]\n", Defaults(),
       "yaml: map merge requires map or sequence of maps as the value"},
      {"unknown anchor", "port: *nothing\n", Defaults(), "yaml: unknown anchor 'nothing' referenced"},
      {"self-containing anchor", "a: &x {<<: *x}\nlog: *x\n", Defaults(),
       "yaml: anchor 'x' value contains itself"},
      {"self-containing anchor under an unknown key is never expanded", "a: &x [*x]\nport: 1\n",
       With([](Outer& o) { o.port = 1; }), ""},
      {"fatal error leaves the record untouched", "port: 1\n<<: 5\n", Defaults(),
       "yaml: map merge requires map or sequence of maps as the value"},
      // Syntax errors.
      {"mapping values not allowed", "port: 1\naddress: a: b\n", Defaults(),
       "yaml: line 2: mapping values are not allowed in this context"},
      {"did not find expected key", "log:\n  level: a\n bad: x\n", Defaults(),
       "yaml: line 3: did not find expected key"},
      {"character that cannot start a token", "port: 1\n@x\n", Defaults(),
       "yaml: line 2: found character that cannot start any token"},
      {"tab indentation", "log:\n\tlevel: a\n", Defaults(),
       "yaml: line 2: found character that cannot start any token"},
      {"unclosed flow sequence", "port: 1\naddress: [a, b\n", Defaults(),
       "yaml: line 3: did not find expected ',' or ']'"},
      {"invalid UTF-8 has no line", "address: \xff\n", Defaults(),
       "yaml: invalid leading UTF-8 octet"},
  };
}

TEST(Unmarshal, Table) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    Outer got = Defaults();
    Error error = Unmarshal(c.input, OuterSchema(), got);
    EXPECT_EQ(std::string(error.Message()), c.error);
    EXPECT_EQ(got.log.level, c.want.log.level);
    EXPECT_EQ(got.log.size, c.want.log.size);
    EXPECT_EQ(got.log.age, c.want.log.age);
    EXPECT_EQ(got.address, c.want.address);
    EXPECT_EQ(got.port, c.want.port);
    EXPECT_EQ(got.insecure, c.want.insecure);
  }
}

// Each level multiplies the work by nine through merge lists.
std::string Laughs(int levels, bool via_merge) {
  std::string text = "l0: &l0 {port: 1, address: a}\n";
  for (int i = 1; i <= levels; ++i) {
    std::string prev = "*l" + std::to_string(i - 1);
    text += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " {<<: [";
    for (int j = 0; j < 9; ++j) text += (j ? ", " : "") + prev;
    text += "]}\n";
  }
  text += via_merge ? "<<: *l" + std::to_string(levels) + "\n"
                    : "log: *l" + std::to_string(levels) + "\n";
  return text;
}

// Nesting `open` ... `inner` ... `close` `depth` levels deep under key y.
std::string Nested(int depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
  std::string text = "x: 1\nport: 5\ny: ";
  for (int i = 0; i < depth; ++i) text += open;
  text += inner;
  for (int i = 0; i < depth; ++i) text += close;
  return text + "\n";
}

// Each anchor merges the one before: a shallow text, a deep expansion.
std::string MergeChain(int length) {
  std::string text = "a0: &a0 {port: 1}\n";
  for (int i = 1; i <= length; ++i) {
    text += fmt::format("a{}: &a{} {{<<: *a{}}}\n", i, i, i - 1);
  }
  return text + fmt::format("<<: *a{}\n", length);
}

// Alias expansion and nesting limits: past a limit the decode fails and the
// record stays untouched; within it the document decodes normally.
TEST(Unmarshal, AliasAndDepthLimits) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: accepted
    Outer want;         // a refused document leaves the defaults
  };
  const std::string tooDeep = "yaml: line 3: exceeded max depth of 1000";
  const std::vector<Case> cases = {
      {"laughs merged at the top", Laughs(12, true),
       "yaml: document contains excessive aliasing", Defaults()},
      {"laughs as a nested record", Laughs(12, false),
       "yaml: document contains excessive aliasing", Defaults()},
      {"modest aliasing", Laughs(2, true), "", With([](Outer& o) {
         o.port = 1;
         o.address = "a";
       })},
      {"deep merges", Nested(100000, "{<<: ", "{port: 1}", "}"), tooDeep, Defaults()},
      {"deep lists under an unknown key", Nested(100000, "[", "", "]"), tooDeep, Defaults()},
      {"merge chain deeper than the limit", MergeChain(1200),
       "yaml: exceeded max depth of 1000", Defaults()},
      {"nesting within the limit", Nested(900, "[", "", "]"), "",
       With([](Outer& o) { o.port = 5; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outer got = Defaults();
    auto start = std::chrono::steady_clock::now();
    Error error = Unmarshal(c.text, OuterSchema(), got);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(std::string(error.Message()), c.error);
    EXPECT_EQ(got, c.want);
    // 9^12 expansions would take hours; the budget stops them at once. A
    // loose bound that only a missing budget can break.
    EXPECT_LT(elapsed, std::chrono::seconds(10));
  }
}

struct StreamCase {
  std::string name;
  std::string input;
  std::string error;
  int64_t port;
};

TEST(DecodeStream, FirstDocumentAndEOF) {
  std::vector<StreamCase> cases = {
      {"empty stream is EOF", "", "EOF", 8080},
      {"comments only is EOF", "# a\n", "EOF", 8080},
      {"a document", "port: 1\n", "", 1},
      {"first of several documents", "port: 1\n---\nport: 2\n", "", 1},
      {"a null document zeroes", "---\n", "", 0},
      {"syntax error", "port: [\n", "yaml: line 2: did not find expected node content", 8080},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    std::fwrite(c.input.data(), 1, c.input.size(), file);
    std::rewind(file);
    Outer got = Defaults();
    Error error = DecodeStream(file, OuterSchema(), got);
    std::fclose(file);
    EXPECT_EQ(std::string(error.Message()), c.error);
    EXPECT_EQ(got.port, c.port);
    EXPECT_EQ(error.Is(ErrEOF()), c.error == "EOF");
  }
}

}  // namespace
}  // namespace quillon::platform::yaml
