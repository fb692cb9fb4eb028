// The exchange of requests and replies on one connection as steps that never
// wait: the worker drives them inline and in a coroutine over a socket, the
// unit tests and the fuzzer drive them over a script, so both run the code
// that answers peers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/beast/core/flat_buffer.hpp>

#include "platform/http/exchange.h"
#include "platform/http/message.h"
#include "platform/http/stream.h"
#include "platform/http/worker_settings.h"
#include "platform/http/worker_state.h"
#include "platform/secure/reloader.h"

namespace quillon::platform::http {

// One reply being made and sent: the handler's writer and the wire form of
// its head (with the body too when the stream takes whole replies).
struct ReplyBuffers {
  ResponseWriter writer;
  std::string wire;
};

// What the steps need from whoever runs them (a worker, or a test's script).
class ExchangeHost {
 public:
  virtual const WorkerSettings& Settings() const = 0;
  // The web configuration for the request about to be answered; null
  // without one. Asked once per request, so a keep-alive connection sees a
  // reload at its next request.
  virtual std::shared_ptr<const secure::Version> Served() = 0;
  // Whether the server is stopping: replies then close their connection.
  virtual bool Stopping() const = 0;
  // The Date header's value for a reply made now.
  virtual std::string_view Date() = 0;
  // The handler's state for this worker; null when none was asked for.
  virtual WorkerState* HandlerState() = 0;
  // A vector of header fields to parse a head into (its storage reused),
  // and back once the request is answered.
  virtual std::vector<HeaderField> TakeFields() = 0;
  virtual void ReturnFields(std::vector<HeaderField> fields) = 0;
  // Buffers for one reply, and back once it is out.
  virtual std::unique_ptr<ReplyBuffers> LeaseReply() = 0;
  virtual void ReturnReply(std::unique_ptr<ReplyBuffers> reply) = 0;
  // Runs the handler; a host that shows it runs one (to the accept loop's
  // choice of worker) marks the call.
  virtual bool CallHandler(RequestParser& parser, ResponseWriter& writer) {
    return Dispatch(Settings().handler, parser, writer, HandlerState());
  }

 protected:
  ~ExchangeHost() = default;
};

// A reply's buffers on loan from the host for as long as the exchange needs
// them: through a wait for a slow reader too, so nothing is copied out.
class ReplyLease {
 public:
  ReplyLease() = default;
  ReplyLease(ReplyLease&& other) noexcept
      : host_(other.host_), buffers_(std::move(other.buffers_)) {}
  ReplyLease& operator=(ReplyLease&&) = delete;
  ~ReplyLease() { Return(); }

  template <class Host>
  ReplyBuffers& Take(Host& host) {
    if (!buffers_) {
      host_ = &host;
      buffers_ = host.LeaseReply();
    }
    return *buffers_;
  }
  void Return() {
    if (buffers_) host_->ReturnReply(std::move(buffers_));
  }
  template <class Host>
  void Return(Host& host) {
    if (buffers_) host.ReturnReply(std::move(buffers_));
  }
  ReplyBuffers* operator->() const { return buffers_.get(); }

 private:
  ExchangeHost* host_ = nullptr;
  std::unique_ptr<ReplyBuffers> buffers_;
};

// Where an exchange stands between two of its steps: what every phase
// shares (the bytes read, the request's parser and web configuration, the
// reply's buffers while they are on loan), and the phase with what only it
// needs. An exchange that never has to wait (the usual scrape: the whole head
// is there, the socket takes the whole reply) lives on its worker's stack and
// needs no coroutine.
struct Progress {
  // A new request begins: its parser is made.
  struct Start {};
  // Its head is being read.
  struct Head {};
  // The head is read; the request is let in (or not) and the reply made.
  struct Answer {
    bool admitted = true;
  };
  // The reply's wire form is going out.
  struct Send {
    size_t size = 0;  // head and body
    size_t sent = 0;
    bool withBody = true;  // false for HEAD
    bool keep = false;     // the connection carries another request after it
  };
  // An unread body is read past, before the next request.
  struct Drain {};
  // The reply is out and the connection stays: another request, or rest.
  struct Done {};
  using Phase = std::variant<Start, Head, Answer, Send, Drain, Done>;

  explicit Progress(boost::beast::flat_buffer buffer) : buffer(std::move(buffer)) {}

  boost::beast::flat_buffer buffer;  // read, not yet parsed
  std::optional<RequestParser> parser;
  // The web configuration served for this request (null without one).
  std::shared_ptr<const secure::Version> served;
  ReplyLease reply;
  Phase phase;
  Wait wait = Wait::kRead;  // what the exchange waits for, when it waits
};

// What an exchange needs before its next step.
enum class Next : uint8_t {
  kRest,   // nothing: the connection may carry another request
  kClose,  // nothing: the connection ends
  kWait,   // the stream to become ready for progress.wait
  kAdmit,  // a bcrypt check of the request's credentials, which sets the
           // Answer phase's admitted (and on refusal fills the reply) before
           // the next Advance
};

class Connection;
class Worker;
class ScriptedStream;
class ScriptedHost;

// Takes the exchange as far as it goes without waiting. Throws only what the
// allocator throws; the caller reports it and ends the connection. One
// definition made for each pair of stream and host, so the calls of the
// scrape's path are inlined where the worker runs them.
Next Advance(Connection& stream, Worker& host, Progress& progress);
Next Advance(ScriptedStream& stream, ScriptedHost& host, Progress& progress);

}  // namespace quillon::platform::http
