#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/utils/file.h"
#include "pkg/utils/http.h"

namespace quillon::utils {
namespace {

TEST(ValidateURITest, Table) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"http with host and path", "http://localhost:9100/metrics", ""},
      {"https", "https://example.com/stub_status", ""},
      {"scheme in upper case", "HTTP://example.com/", ""},
      {"mixed case scheme", "HtTpS://example.com", ""},
      {"host only", "http://example.com", ""},
      {"query kept apart", "http://h/p?a=b&c", ""},
      {"user info", "http://user:pw@h:80/", ""},
      {"IPv6 host", "http://[::1]:9100/metrics", ""},
      {"escaped path", "http://h/a%20b", ""},
      {"opaque http", "http:opaque", ""},
      {"ftp", "ftp://example.com/file", "unsupported scheme: ftp"},
      {"ftp upper case is lower-cased", "FTP://example.com/", "unsupported scheme: ftp"},
      {"host and port read as scheme", "localhost:9100", "unsupported scheme: localhost"},
      {"absolute path", "/metrics", "unsupported scheme: "},
      {"asterisk", "*", "unsupported scheme: "},
      {"begins with a digit", "127.0.0.1:9100",
       "invalid URI format: parse \"127.0.0.1:9100\": invalid URI for request"},
      {"relative path", "metrics",
       "invalid URI format: parse \"metrics\": invalid URI for request"},
      {"begins with a colon", ":9100",
       "invalid URI format: parse \":9100\": missing protocol scheme"},
      {"empty", "", "invalid URI format: parse \"\": empty url"},
      {"control character", "http://h/\n",
       "invalid URI format: parse \"http://h/\\n\": invalid control character in URL"},
      {"bad escape in path", "http://h/%zz",
       "invalid URI format: parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"truncated escape", "http://h/%4",
       "invalid URI format: parse \"http://h/%4\": invalid URL escape \"%4\""},
      {"bad port", "http://h:port/",
       "invalid URI format: parse \"http://h:port/\": invalid port \":port\" after host"},
      {"space in host", "http://a b/",
       "invalid URI format: parse \"http://a b/\": invalid character \" \" in host name"},
      {"unclosed IPv6", "http://[::1/",
       "invalid URI format: parse \"http://[::1/\": missing ']' in host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error error = ValidateURI(c.text);
    EXPECT_EQ(std::string(error.Message()), c.want);
  }
}

TEST(ValidateURITest, FormatErrorWrapsParseError) {
  Error error = ValidateURI("127.0.0.1:9100");
  ASSERT_TRUE(error);
  Error cause = error.Cause();
  ASSERT_TRUE(cause);
  EXPECT_EQ(cause.Message(), "parse \"127.0.0.1:9100\": invalid URI for request");
  EXPECT_TRUE(error.Is(cause));
}

TEST(FileExistsTest, Table) {
  char pattern[] = "/tmp/quillon-utils-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string file = dir + "/quillon.yaml";
  std::FILE* out = std::fopen(file.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  std::fclose(out);
  struct Case {
    std::string name, path;
    bool want;
  };
  const std::vector<Case> cases = {
      {"file", file, true},
      {"directory", dir, true},
      {"missing", dir + "/none", false},
      {"below a file", file + "/x", false},
      {"empty path", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FileExists(c.path), c.want);
  }
  ::unlink(file.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace quillon::utils
