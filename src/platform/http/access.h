// The basic-auth gate in front of the handler, on a server whose web
// configuration has users. It covers every path; a refused request never
// reaches the handler, so it takes no rate-limit token.
#pragma once

#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/http/message.h"
#include "platform/secure/reloader.h"

namespace quillon::platform::http {

class Worker;

// Whether the request's credentials let it in under the users of `version`
// (which has some), when that needs no bcrypt check: no or malformed
// credentials, or a verdict the verifier remembers. Empty when a check must
// run: then call Admit. When refused, the worker's writer holds the reply:
// 401 with "WWW-Authenticate: Basic", or 503 while the verifier's queue is
// full.
std::optional<bool> AdmitAtOnce(Worker& worker, const secure::Version& version,
                                const std::vector<HeaderField>& headers);

// The same, for credentials AdmitAtOnce could not decide: the check runs on
// the verifier's pool while the worker serves other connections, in the
// queue share of the address of the client on `fd`.
boost::asio::awaitable<bool> Admit(Worker& worker, const secure::Version& version,
                                   const std::vector<HeaderField>& headers, int fd);

}  // namespace quillon::platform::http
