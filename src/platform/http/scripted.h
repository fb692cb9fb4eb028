// The exchange's steps over a script instead of a socket: what a peer sends,
// handed out in pieces of a chosen size, and what it takes back, taken in
// pieces too. The unit tests and the fuzzer drive the steps that answer
// peers through it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/steps.h"
#include "platform/http/stream.h"
#include "platform/http/worker_settings.h"

namespace quillon::platform::http {

struct Script {
  std::string input;       // what the peer sends, then it closes
  size_t readPiece = 0;    // most bytes a read hands out; 0: all there is
  size_t writePiece = 0;   // most bytes a write takes; 0: all
  // Between two pieces the stream has nothing ready (a read or a write
  // waits) once, so every wait is taken.
  bool waitBetween = false;
  // Like a TLS session: a reply goes out whole, and bytes not read yet
  // count as pending (already decrypted, no readiness event for them).
  bool tlsLike = false;
  // The peer keeps its side open after its input: a read then waits.
  bool staysOpen = false;
};

class ScriptedStream final : public Stream {
 public:
  explicit ScriptedStream(Script script) : script_(std::move(script)) {}

  Step Receive(void* data, size_t size) override;
  Step Send(std::span<const boost::asio::const_buffer> parts) override;
  bool Pending() const override { return script_.tlsLike && read_ < script_.input.size(); }
  bool WholeReplies() const override { return script_.tlsLike; }

  // Everything the exchange sent.
  const std::string& Output() const { return output_; }
  size_t Sends() const { return sends_; }
  bool InputLeft() const { return read_ < script_.input.size(); }

 private:
  Script script_;
  size_t read_ = 0;
  std::string output_;
  size_t sends_ = 0;
  bool readWaited_ = false;
  bool writeWaited_ = false;
};

// A host for scripted exchanges: the settings given, the Date header empty,
// a fixed web configuration version (or one a test changes between
// requests), a bcrypt check waited for on the calling thread.
class ScriptedHost final : public ExchangeHost {
 public:
  explicit ScriptedHost(WorkerSettings settings) : settings_(std::move(settings)) {}

  const WorkerSettings& Settings() const override { return settings_; }
  std::shared_ptr<const secure::Version> Served() override { return served ? served() : nullptr; }
  bool Stopping() const override { return stopping; }
  std::string_view Date() override { return ""; }
  WorkerState* HandlerState() override { return state.get(); }
  std::vector<HeaderField> TakeFields() override { return std::move(fields_); }
  void ReturnFields(std::vector<HeaderField> fields) override { fields_ = std::move(fields); }
  std::unique_ptr<ReplyBuffers> LeaseReply() override;
  void ReturnReply(std::unique_ptr<ReplyBuffers> reply) override;

  std::function<std::shared_ptr<const secure::Version>()> served;
  std::unique_ptr<WorkerState> state;
  bool stopping = false;
  size_t leased = 0;  // reply buffers out on loan now

 private:
  WorkerSettings settings_;
  std::unique_ptr<ReplyBuffers> spare_;
  std::vector<HeaderField> fields_;
};

// How a scripted connection ended.
struct ScriptEnd {
  bool closed = false;  // the server closed it (else it rested, input done)
  size_t exchanges = 0;  // exchanges begun: one, and one more after each rest
  size_t waits = 0;      // waits the steps asked for
  bool stalled = false;  // left waiting for bytes a peer that stays open never sends
};

// Runs exchanges on `stream` as a worker would, waiting where the steps ask
// to, until the server closes the connection or, resting, finds the peer
// gone. Throws what the steps throw.
ScriptEnd RunScript(ScriptedStream& stream, ScriptedHost& host);

// Answers every request in `bytes` as the server answers them on one
// plain connection that receives exactly these bytes and then is closed by
// the peer (the Date header empty). Returns the bytes the server would send.
// Never throws; for tests and fuzzing.
std::string HandleRawRequest(std::string_view bytes, const Handler& handler,
                             size_t max_header_bytes = (1 << 20) + 4096);

}  // namespace quillon::platform::http
