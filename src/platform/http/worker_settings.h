// What every worker reads and nothing changes once they run.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "platform/auth/verifier.h"
#include "platform/http/router.h"
#include "platform/http/worker_state.h"
#include "platform/secure/reloader.h"

namespace quillon::platform::http {

class HandshakeReport;
class HeadBudget;

// Fixed before the workers start, then read by all of them without a lock.
struct WorkerSettings {
  Handler handler;
  size_t maxHeaderBytes = 0;
  // Connections a worker keeps registered with its reactor between requests.
  size_t warmConnections = 0;
  // The accepted sockets' protocol.
  boost::asio::ip::tcp protocol = boost::asio::ip::tcp::v6();
  // The served web configuration (TLS, users, extra headers); null: plain
  // HTTP with none of them.
  const secure::Reloader* webConfig = nullptr;
  // Checks basic-auth credentials off the workers; set with webConfig.
  auth::Verifier* verifier = nullptr;
  // Fixed at start: a reload cannot turn TLS on or off.
  bool tls = false;
  // How long a TLS client has to complete its handshake.
  std::chrono::milliseconds handshakeTimeout{10'000};
  // Where failed handshakes are told; set with tls.
  HandshakeReport* handshakeReport = nullptr;
  // What every worker's unfinished heads hold together, and how to ask every
  // worker to close its largest when that is over the budget.
  HeadBudget* heads = nullptr;
  size_t workers = 1;
  std::function<void()> spendHeads;
  // Makes each worker's handler state; null: none.
  std::function<std::unique_ptr<WorkerState>()> newWorkerState;
};

}  // namespace quillon::platform::http
