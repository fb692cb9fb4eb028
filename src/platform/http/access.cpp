/*
 * Decides from a request's basic-auth credentials whether it may go on, and writes the reply when
 * it may not. AdmitAtOnce comes first and settles what the headers or a remembered verdict can
 * settle; when it returns empty, the caller turns to Admit, which suspends its coroutine, or
 * AdmitWaiting, which blocks its thread, while the verifier runs the check. Every verdict passes
 * through Decide, so a refusal reads the same on each path.
 */
#include "platform/http/access.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core/string.hpp>

#include "platform/auth/basic.h"
#include "platform/auth/verifier.h"

namespace quillon::platform::http {

namespace asio = boost::asio;
using auth::Verdict;

namespace {

// The name matches in any letter case and the first match wins. The pointer is into `headers`, so
// it lasts only as long as that vector is unchanged.
const HeaderField* FindAuthorization(const std::vector<HeaderField>& headers) {
  for (const HeaderField& header : headers) {
    if (boost::beast::iequals(header.name, "Authorization")) return &header;
  }
  return nullptr;
}

// A missing header and one that ParseBasic rejects both come out empty, which the callers treat as
// denied.
std::optional<auth::Credentials> CredentialsOf(const std::vector<HeaderField>& headers) {
  const HeaderField* authorization = FindAuthorization(headers);
  return authorization != nullptr ? auth::ParseBasic(authorization->value) : std::nullopt;
}

// Runs the check on the verifier's pool; the exchange resumes on its worker.
asio::awaitable<Verdict> Verify(asio::io_context::executor_type executor,
                                auth::Verifier& verifier, std::string peer,
                                std::shared_ptr<const auth::Users> users,
                                auth::Credentials credentials) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Verdict)>(
      [&](auto handler) {
        // The completion runs on a pool thread and must be copyable there.
        auto resume = std::make_shared<decltype(handler)>(std::move(handler));
        // The handler can be invoked only once, so this relies on Submit never running the
        // callback after returning false.
        bool queued = verifier.Submit(peer, std::move(users), std::move(credentials),
                                      [resume, executor](Verdict verdict) {
                                        asio::post(executor, [resume, verdict] {
                                          std::move (*resume)(verdict);
                                        });
                                      });
        if (!queued) {
          // Posted rather than called here, so the coroutine is not resumed while it is still
          // being suspended.
          asio::post(executor, [resume] { std::move (*resume)(Verdict::kBusy); });
        }
      },
      asio::use_awaitable);
}

void Refuse(ResponseWriter& writer, Verdict verdict) {
  writer.Reset();
  writer.SetHeader("Content-Type", "text/plain; charset=utf-8");
  // Busy means the credentials were never judged, so the client is told to retry, not asked for
  // new ones. Any other verdict that reaches here gets the 401.
  if (verdict == Verdict::kBusy) {
    writer.SetHeader("Retry-After", "1");
    writer.WriteHeader(503);
    writer.Write("503 Service Unavailable");
    return;
  }
  writer.SetHeader("WWW-Authenticate", "Basic");
  writer.WriteHeader(401);
  writer.Write("401 Unauthorized");
}

// Admitted, or refused with the writer holding the reply.
bool Decide(ResponseWriter& writer, Verdict verdict) {
  if (verdict == Verdict::kAllowed) return true;
  Refuse(writer, verdict);
  return false;
}

}  // namespace

// An IPv4 client on a dual-stack IPv6 socket comes out in the mapped form, starting with
// "::ffff:".
std::string PeerAddress(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  const void* bytes = nullptr;
  if (address.ss_family == AF_INET) {
    bytes = &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr;
  } else if (address.ss_family == AF_INET6) {
    bytes = &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr;
  } else {
    return {};
  }
  return ::inet_ntop(address.ss_family, bytes, text, sizeof text) != nullptr ? text : "";
}

std::optional<bool> AdmitAtOnce(auth::Verifier& verifier, const secure::Version& version,
                                const std::vector<HeaderField>& headers, ResponseWriter& writer) {
  std::optional<auth::Credentials> credentials = CredentialsOf(headers);
  if (!credentials) return Decide(writer, Verdict::kDenied);
  std::optional<Verdict> cached = verifier.Lookup(*version.users, *credentials);
  // Nothing has been written to `writer` at this point, so the later check starts with an
  // untouched reply.
  if (!cached) return std::nullopt;
  return Decide(writer, *cached);
}

asio::awaitable<bool> Admit(asio::io_context::executor_type executor, auth::Verifier& verifier,
                            std::string peer, const secure::Version& version,
                            const std::vector<HeaderField>& headers, ResponseWriter& writer) {
  // AdmitAtOnce found credentials it could not decide.
  std::optional<auth::Credentials> credentials = CredentialsOf(headers);
  // Denied unless a check says otherwise, so absent credentials can't slip through even if
  // AdmitAtOnce was skipped.
  Verdict verdict = Verdict::kDenied;
  if (credentials) {
    // `version`, `headers` and `writer` are references, and `writer` is used after this
    // suspension, so the caller must keep it alive until the check ends.
    verdict = co_await Verify(executor, verifier, std::move(peer), version.users,
                              std::move(*credentials));
  }
  co_return Decide(writer, verdict);
}

bool AdmitWaiting(auth::Verifier& verifier, const std::string& peer,
                  const secure::Version& version, const std::vector<HeaderField>& headers,
                  ResponseWriter& writer) {
  std::optional<auth::Credentials> credentials = CredentialsOf(headers);
  Verdict verdict = Verdict::kDenied;
  if (credentials) {
    // Shared with the callback, so the promise outlives a set_value still returning on another
    // thread after get has woken this one.
    auto decided = std::make_shared<std::promise<Verdict>>();
    std::future<Verdict> verdict_of = decided->get_future();
    if (verifier.Submit(peer, version.users, std::move(*credentials),
                        [decided](Verdict v) { decided->set_value(v); })) {
      verdict = verdict_of.get();
    } else {
      verdict = Verdict::kBusy;
    }
  }
  return Decide(writer, verdict);
}

}  // namespace quillon::platform::http
