/*
 * Drives the exchange steps in memory, with a byte string as the peer. RunScript calls Advance
 * until the connection closes, rests with no input left or stalls; Advance in turn reads through
 * Receive, writes through Send and borrows reply buffers from the host. Waits are only simulated:
 * after one, the step is simply called again.
 */
#include "platform/http/scripted.h"

#include <algorithm>
#include <cstring>

#include "platform/http/access.h"

namespace quillon::platform::http {

namespace asio = boost::asio;

Step ScriptedStream::Receive(void* data, size_t size) {
  size_t left = script_.input.size() - read_;
  if (left == 0) return script_.staysOpen ? Step::Waiting(Wait::kRead) : Step::Ended();
  // The flag makes calls alternate, one waiting and the next moving bytes, so even the first piece
  // comes after a wait.
  if (script_.waitBetween && !readWaited_) {
    readWaited_ = true;
    return Step::Waiting(Wait::kRead);
  }
  readWaited_ = false;
  // With 10 bytes left, readPiece 4 and a larger size, successive reads give 4, 4 and 2.
  size_t n = std::min({size, left, script_.readPiece != 0 ? script_.readPiece : left});
  std::memcpy(data, script_.input.data() + read_, n);
  read_ += n;
  return Step::Moved(n);
}

Step ScriptedStream::Send(std::span<const asio::const_buffer> parts) {
  ++sends_;
  if (script_.waitBetween && !writeWaited_ && !output_.empty()) {
    writeWaited_ = true;
    return Step::Waiting(Wait::kWrite);
  }
  writeWaited_ = false;
  size_t room = script_.writePiece != 0 ? script_.writePiece : SIZE_MAX;
  size_t total = asio::buffer_size(parts);
  size_t taken = 0;
  for (const asio::const_buffer& part : parts) {
    // With writePiece 10 and parts of 6 and 8 bytes, this takes 6 and then 4; the other 4 stay
    // unsent, so the step also asks for a write wait.
    size_t n = std::min(part.size(), room - taken);
    output_.append(static_cast<const char*>(part.data()), n);
    taken += n;
    if (taken == room) break;
  }
  Step step = Step::Moved(taken);
  if (taken < total) step.wait = Wait::kWrite;
  return step;
}

std::unique_ptr<ReplyBuffers> ScriptedHost::LeaseReply() {
  ++leased;
  // Moving out empties spare_, so a second lease before a return allocates.
  if (spare_) return std::move(spare_);
  return std::make_unique<ReplyBuffers>();
}

void ScriptedHost::ReturnReply(std::unique_ptr<ReplyBuffers> reply) {
  --leased;
  spare_ = std::move(reply);
}

ScriptEnd RunScript(ScriptedStream& stream, ScriptedHost& host) {
  ScriptEnd end;
  boost::beast::flat_buffer buffer;
  for (;;) {
    ++end.exchanges;
    Progress progress(std::move(buffer));
    Next next = Advance(stream, host, progress);
    for (;;) {
      if (next == Next::kWait) {
        // A scripted stream is ready again at once, unless it stays open
        // with nothing more to read: that wait never ends.
        ++end.waits;
        if (progress.wait == Wait::kRead && !stream.InputLeft()) {
          end.stalled = true;
          return end;
        }
      } else if (next == Next::kAdmit) {
        // The steps enter the Answer phase before asking for admission, and the next Advance picks
        // up the verdict there.
        std::get<Progress::Answer>(progress.phase).admitted =
            AdmitWaiting(*host.Settings().verifier, "script", *progress.served,
                         progress.parser->headers, progress.reply.Take(host).writer);
      } else {
        break;
      }
      next = Advance(stream, host, progress);
    }
    if (next != Next::kRest) {
      end.closed = next == Next::kClose;
      return end;
    }
    // Resting: the next exchange begins when the peer sends more, and a
    // peer that has closed ends the connection.
    if (!stream.InputLeft()) return end;
    // The buffer is empty at rest; moving it back lets the next exchange reuse its storage.
    buffer = std::move(progress.buffer);
  }
}

std::string HandleRawRequest(std::string_view bytes, const Handler& handler,
                             size_t max_header_bytes) {
  WorkerSettings settings;
  settings.handler = handler;
  settings.maxHeaderBytes = max_header_bytes;
  ScriptedHost host(std::move(settings));
  ScriptedStream stream(Script{.input = std::string(bytes)});
  try {
    static_cast<void>(RunScript(stream, host));
  } catch (...) {  // NOLINT(bugprone-empty-catch): the fuzzer's entry must not throw
    // Out of memory and the like: what was answered so far stands.
  }
  return stream.Output();
}

}  // namespace quillon::platform::http
