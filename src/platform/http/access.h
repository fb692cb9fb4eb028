// The basic-auth gate in front of the handler, on a server whose web
// configuration has users. It covers every path; a refused request never
// reaches the handler, so it takes no rate-limit token.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/auth/verifier.h"

#include "platform/http/message.h"
#include "platform/secure/reloader.h"

namespace quillon::platform::http {

// Whether the request's credentials let it in under the users of `version`
// (which has some), when that needs no bcrypt check: no or malformed
// credentials, or a verdict the verifier remembers. Empty when a check must
// run: then call Admit. When refused, `writer` holds the reply: 401 with
// "WWW-Authenticate: Basic", or 503 while the verifier's queue is full.
std::optional<bool> AdmitAtOnce(auth::Verifier& verifier, const secure::Version& version,
                                const std::vector<HeaderField>& headers, ResponseWriter& writer);

// The same, for credentials AdmitAtOnce could not decide: the check runs on
// the verifier's pool while the worker (`executor`) serves other
// connections, in the queue share of the client's address `peer`.
boost::asio::awaitable<bool> Admit(boost::asio::io_context::executor_type executor,
                                   auth::Verifier& verifier, std::string peer,
                                   const secure::Version& version,
                                   const std::vector<HeaderField>& headers,
                                   ResponseWriter& writer);

// The same again, waiting on the calling thread (for a scripted exchange).
bool AdmitWaiting(auth::Verifier& verifier, const std::string& peer,
                  const secure::Version& version, const std::vector<HeaderField>& headers,
                  ResponseWriter& writer);

// The address of the client on `fd`, without its port: the verifier shares
// its queue fairly between addresses. Empty when the socket cannot tell.
std::string PeerAddress(int fd);

}  // namespace quillon::platform::http
