#include "platform/http/access.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core/string.hpp>

#include "platform/auth/basic.h"
#include "platform/auth/verifier.h"
#include "platform/http/worker.h"

namespace quillon::platform::http {

namespace asio = boost::asio;
using auth::Verdict;

namespace {

const HeaderField* FindAuthorization(const std::vector<HeaderField>& headers) {
  for (const HeaderField& header : headers) {
    if (boost::beast::iequals(header.name, "Authorization")) return &header;
  }
  return nullptr;
}

std::optional<auth::Credentials> CredentialsOf(const std::vector<HeaderField>& headers) {
  const HeaderField* authorization = FindAuthorization(headers);
  return authorization != nullptr ? auth::ParseBasic(authorization->value) : std::nullopt;
}

// Runs the check on the verifier's pool; the exchange resumes on its worker.
asio::awaitable<Verdict> Verify(Worker& worker, std::string peer,
                                std::shared_ptr<const auth::Users> users,
                                auth::Credentials credentials) {
  auth::Verifier& verifier = *worker.Settings().verifier;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Verdict)>(
      [&](auto handler) {
        // The completion runs on a pool thread and must be copyable there.
        auto resume = std::make_shared<decltype(handler)>(std::move(handler));
        auto executor = worker.Context().get_executor();
        bool queued = verifier.Submit(peer, std::move(users), std::move(credentials),
                                      [resume, executor](Verdict verdict) {
                                        asio::post(executor, [resume, verdict] {
                                          std::move (*resume)(verdict);
                                        });
                                      });
        if (!queued) {
          asio::post(executor, [resume] { std::move (*resume)(Verdict::kBusy); });
        }
      },
      asio::use_awaitable);
}

// The client's address without its port: the verifier shares its queue
// fairly between addresses. Empty when the socket cannot tell.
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

void Refuse(ResponseWriter& writer, Verdict verdict) {
  writer.Reset();
  writer.SetHeader("Content-Type", "text/plain; charset=utf-8");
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

std::optional<bool> AdmitAtOnce(Worker& worker, const secure::Version& version,
                                const std::vector<HeaderField>& headers) {
  std::optional<auth::Credentials> credentials = CredentialsOf(headers);
  if (!credentials) return Decide(worker.writer, Verdict::kDenied);
  std::optional<Verdict> cached = worker.Settings().verifier->Lookup(*version.users, *credentials);
  if (!cached) return std::nullopt;
  return Decide(worker.writer, *cached);
}

asio::awaitable<bool> Admit(Worker& worker, const secure::Version& version,
                            const std::vector<HeaderField>& headers, int fd) {
  // AdmitAtOnce found credentials it could not decide.
  std::optional<auth::Credentials> credentials = CredentialsOf(headers);
  Verdict verdict = Verdict::kDenied;
  if (credentials) {
    verdict = co_await Verify(worker, PeerAddress(fd), version.users, std::move(*credentials));
  }
  // Only now: the writer is the worker's, and other exchanges ran meanwhile.
  co_return Decide(worker.writer, verdict);
}

}  // namespace quillon::platform::http
