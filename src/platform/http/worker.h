// One worker: an event loop on a thread of its own with its cold set, its
// connection table and the buffers its exchanges borrow.
#pragma once

#include <atomic>
#include <cstddef>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "platform/base/fd.h"
#include "platform/errors/error.h"
#include "platform/http/cold_set.h"
#include "platform/http/crowd.h"
#include "platform/http/first_bytes.h"
#include "platform/http/head_budget.h"
#include "platform/http/steps.h"
#include "platform/http/worker_settings.h"
#include "platform/http/worker_state.h"

namespace quillon::platform::http {

class Connection;

// One event loop and its thread. Every connection stays on the worker that
// took it: its handlers never race, so no strand is needed, and a request
// never wakes another thread. Unless said otherwise, members are used only on
// the worker's own thread.
class Worker final : public ExchangeHost {
 public:
  // `handBack` runs after a crowd of connections has mostly gone (on this
  // worker's thread; it should move its work elsewhere).
  Worker(const WorkerSettings& settings, Crowd& crowd, std::function<void()> handBack);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Before Start, from the thread that starts it: creates the cold set.
  [[nodiscard]] boost::system::error_code Open();
  // Fails when the thread cannot be created.
  [[nodiscard]] Error Start();
  // From any thread: the loop stops at its next turn; Join then waits for
  // the thread (unless called on it), so call it only when no handler can be
  // running there.
  void Stop();
  void Join();

  // From the accept loop's thread: takes an accepted connection, cold.
  // Throws std::bad_alloc when out of memory; the connection is then closed.
  void Adopt(base::UniqueFd fd);
  // From the stop's thread: ends every connection waiting for a request;
  // busy ones end after their reply.
  void CloseIdle();
  // From any thread: gives the table's spare buckets back.
  void Compact();
  // From any thread: whether a handler runs on this worker now.
  bool InHandler() const { return inHandler_.load(std::memory_order_relaxed); }

  // For its connections and their exchanges.
  boost::asio::io_context& Context() { return ioc_; }
  ColdSet& Cold() { return cold_; }
  // Connections registered with the reactor now, resting or waiting; a
  // connection tells each change of its registration.
  size_t Registered() const { return registered_; }
  void CountRegistered(int change) { registered_ += static_cast<size_t>(change); }
  boost::beast::flat_buffer TakeBuffer();
  void ReturnBuffer(boost::beast::flat_buffer&& buffer);

  // The host of its connections' exchanges.
  const WorkerSettings& Settings() const override { return settings_; }
  std::shared_ptr<const secure::Version> Served() override;
  bool Stopping() const override { return crowd_.Stopping(); }
  std::string_view Date() override {
    std::time_t now = std::time(nullptr);
    if (now != dateSecond_) RenderDate(now);
    return std::string_view(dateText_, dateSize_);
  }
  WorkerState* HandlerState() override { return handlerState_.get(); }
  std::vector<HeaderField> TakeFields() override { return std::move(spareFields_); }
  void ReturnFields(std::vector<HeaderField> fields) override { spareFields_ = std::move(fields); }
  std::unique_ptr<ReplyBuffers> LeaseReply() override;
  void ReturnReply(std::unique_ptr<ReplyBuffers> reply) override;
  bool CallHandler(RequestParser& parser, ResponseWriter& writer) override;

  // Counts what the connection's unfinished head holds now, before it waits
  // for more; false when the budget for heads is spent and this head is one
  // to close.
  [[nodiscard]] bool HoldHead(Connection& conn, size_t bytes);
  // Its head is complete (or it waits for something else): no longer counted.
  void ReleaseHead(Connection& conn);
  // Posted to every worker when the budget is spent: closes this worker's
  // largest heads while it holds more than its share.
  void SpendHeads();

  // On its thread: the idle connection (cold or warm) that has rested
  // longest, and since when (Connection::restedSince_); null when none.
  std::pair<std::shared_ptr<Connection>, uint64_t> LongestIdle();
  // On its thread: ends the connection if it is still idle, resting since
  // `since`; true when it did.
  bool EndIdle(const std::shared_ptr<Connection>& conn, uint64_t since);

  // The only way a connection ends: closes it and drops it from the table.
  // Safe to call again. The caller holds its own reference.
  void Forget(Connection& conn);

 private:
  void AwaitCold();
  // Starts an exchange on each cold connection that became readable.
  void TakeCold();
  void StartExchange(std::shared_ptr<Connection> conn, std::unique_ptr<FirstBytes> first = {});
  // Between exchanges: warm while the worker has room for it, else cold.
  void Rest(std::shared_ptr<Connection> conn);
  // Reads the warm connection's first bytes when they come, with a buffer
  // lent for the wait, then starts an exchange on them.
  void Park(std::shared_ptr<Connection> conn);
  std::unique_ptr<FirstBytes> TakeFirstBytes();
  void ReturnFirstBytes(std::unique_ptr<FirstBytes> first);
  // Closes the heads the ledger gives up; their exchanges end at their wait.
  void CloseHeads();
  // A TLS connection that has not completed its handshake in time.
  void HandshakeExpired(const std::weak_ptr<Connection>& weak);

  const WorkerSettings& settings_;
  Crowd& crowd_;
  std::function<void()> handBack_;
  // Before the event loop: exchanges still suspended in it when it goes
  // give their buffers back here.
  std::vector<boost::beast::flat_buffer> spareBuffers_;
  std::vector<std::unique_ptr<FirstBytes>> spareFirstBytes_;
  std::unique_ptr<ReplyBuffers> residentReply_;
  std::vector<HeaderField> spareFields_;
  std::vector<std::unique_ptr<ReplyBuffers>> spareReplies_;
  std::unique_ptr<WorkerState> handlerState_;
  // This worker's unfinished heads, keyed by connection.
  HeadLedger heads_;
  // The web configuration last served, and the reloader's generation then.
  std::shared_ptr<const secure::Version> served_;
  uint64_t servedGeneration_ = 0;

  boost::asio::io_context ioc_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keepRunning_{
      ioc_.get_executor()};
  ColdSet cold_{ioc_};
  size_t registered_ = 0;
  uint64_t rests_ = 0;
  std::atomic<bool> inHandler_{false};
  // The Date header, rendered at most once a second.
  void RenderDate(std::time_t now);
  std::time_t dateSecond_ = 0;
  char dateText_[32] = {};
  size_t dateSize_ = 0;

  // Guards connections_: the accept loop adds, the worker takes and drops,
  // the stop walks it.
  std::mutex mu_;
  // Ownership: a connection lives as long as its entry here plus whatever
  // handler (a pending wait, an exchange, a posted close) holds it. An entry
  // exists from Adopt until Forget, and only there; the connection's state
  // says where it is in between.
  std::unordered_map<Connection*, std::shared_ptr<Connection>> connections_;

  std::thread thread_;
};

}  // namespace quillon::platform::http
