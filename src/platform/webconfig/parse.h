// Reading the web configuration file. Every key is honoured or refused:
// unknown keys, duplicate keys and values of the wrong shape are errors, as
// are the format's own rules (one of cert/cert_file and of key/key_file, a
// client CA only with a verifying policy, known versions, ciphers and curves,
// bcrypt hashes only, headers from the allow-list). Keys may be quoted;
// anchors and aliases are followed, merge keys are refused.
#pragma once

#include <string_view>

#include "platform/errors/error.h"
#include "platform/webconfig/config.h"

namespace quillon::platform::webconfig {

// Parses `content`. An empty file, or one holding only comments or null,
// turns nothing on. Errors are one line, "line N: <problem>" when the
// problem has a place in the text; they never quote a password hash or
// inline key.
Result<WebConfig> Parse(std::string_view content);

}  // namespace quillon::platform::webconfig
