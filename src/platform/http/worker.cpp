#include "platform/http/worker.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <ctime>
#include <exception>
#include <system_error>

#include <boost/asio.hpp>
#include <fmt/format.h>

#include "platform/base/fd_reserve.h"
#include "platform/http/connection.h"
#include "platform/http/diagnostic.h"
#include "platform/http/handshake_report.h"
#include "platform/http/listen_address.h"
#include "platform/http/transport.h"

namespace quillon::platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Ready connections taken from a worker's cold set per call, and per turn
// of its io_context.
constexpr int kColdBatch = 32;
constexpr int kColdTurn = 256;
// Read buffers a worker keeps for its next exchanges, and the largest kept.
constexpr size_t kSpareBuffers = 4;
constexpr size_t kKeptBufferBytes = size_t{16} * 1024;
// Reply buffers kept beside the resident one, which serves every exchange
// that does not wait.
constexpr size_t kSpareReplies = 1;

}  // namespace

Worker::Worker(const WorkerSettings& settings, Crowd& crowd, std::function<void()> handBack)
    : settings_(settings), crowd_(crowd), handBack_(std::move(handBack)), heads_(*settings.heads) {}

Worker::~Worker() {
  Stop();
  Join();
}

error_code Worker::Open() { return cold_.Open(); }

Error Worker::Start() {
  AwaitCold();
  try {
    thread_ = std::thread([this] {
      if (settings_.newWorkerState) handlerState_ = settings_.newWorkerState();
      for (;;) {
        try {
          ioc_.run();
          break;
        } catch (...) {
          // Connections catch their own failures; this is a last resort that
          // keeps the worker serving the others.
          Diagnostic(fmt::format("http: worker: {}", ExceptionText(std::current_exception())));
        }
      }
      handlerState_.reset();
    });
  } catch (const std::system_error& e) {
    return Error(fmt::format("http: cannot start a worker thread: {}", e.what()));
  }
  return Error();
}

void Worker::Stop() { ioc_.stop(); }

void Worker::Join() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void Worker::Adopt(base::UniqueFd fd) {
  int one = 1;
  // Without it a reply may wait for the peer's delayed ACK; it still arrives.
  static_cast<void>(::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one));
  auto conn = std::make_shared<Connection>(*this, std::move(fd));
  // Before any request: of two idle since the same second, it goes first.
  conn->restedSince_ = static_cast<uint64_t>(std::time(nullptr)) << 20;
  if (settings_.tls) {
    // The handshake's time runs from the connection's arrival, so a client
    // that never sends a byte (and never wakes the cold set) is ended too.
    asio::post(ioc_, [this, weak = std::weak_ptr<Connection>(conn)] {
      std::shared_ptr<Connection> c = weak.lock();
      if (!c || c->Secured() || c->state() == Connection::State::kClosed) return;
      c->ArmHandshakeDeadline(settings_.handshakeTimeout, [this, weak] { HandshakeExpired(weak); });
    });
  }
  std::lock_guard lock(mu_);
  if (crowd_.Stopping()) return;
  // Armed under the lock, so the stop's close of this connection comes after.
  if (!cold_.Add(conn->Fd(), conn.get())) return;
  connections_.emplace(conn.get(), std::move(conn));
  crowd_.Joined();
}

void Worker::CloseIdle() {
  std::lock_guard lock(mu_);
  for (auto& [raw, conn] : connections_) {
    asio::post(ioc_, [this, conn] {
      if (conn->state() == Connection::State::kCold) {
        Forget(*conn);
      } else if (conn->state() == Connection::State::kWarm) {
        // Its wait ends with an error, which forgets it.
        error_code ec;
        conn->socket().cancel(ec);
      }
    });
  }
}

void Worker::Compact() {
  std::lock_guard lock(mu_);
  connections_.rehash(0);
}

void Worker::HandshakeExpired(const std::weak_ptr<Connection>& weak) {
  std::shared_ptr<Connection> conn = weak.lock();
  if (!conn || conn->Secured() || conn->state() == Connection::State::kClosed) return;
  if (settings_.handshakeReport != nullptr) {
    settings_.handshakeReport->TimedOut(
        fmt::format("http: TLS handshake error from {}: handshake not completed within {}ms",
                    PeerText(conn->Fd()), settings_.handshakeTimeout.count()));
  }
  if (conn->state() != Connection::State::kActive) return Forget(*conn);
  // Its handshake waits: the wait ends, and the exchange with it.
  conn->SetHandshakeExpired();
  error_code ec;
  conn->socket().cancel(ec);
}

std::shared_ptr<const secure::Version> Worker::Served() {
  if (settings_.webConfig == nullptr) return nullptr;
  // Loaded again only after a reload: the generation moves after the store,
  // so what was kept is never older than a generation seen.
  uint64_t generation = settings_.webConfig->Generation();
  if (!served_ || generation != servedGeneration_) {
    servedGeneration_ = generation;
    served_ = settings_.webConfig->Current();
  }
  return served_;
}

void Worker::RenderDate(std::time_t now) {
  std::tm tm;
  gmtime_r(&now, &tm);
  dateSize_ = std::strftime(dateText_, sizeof dateText_, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  dateSecond_ = now;
}

std::unique_ptr<ReplyBuffers> Worker::LeaseReply() {
  if (residentReply_) return std::move(residentReply_);
  if (spareReplies_.empty()) return std::make_unique<ReplyBuffers>();
  std::unique_ptr<ReplyBuffers> reply = std::move(spareReplies_.back());
  spareReplies_.pop_back();
  return reply;
}

void Worker::ReturnReply(std::unique_ptr<ReplyBuffers> reply) {
  if (!residentReply_) {
    residentReply_ = std::move(reply);
  } else if (spareReplies_.size() < kSpareReplies) {
    spareReplies_.push_back(std::move(reply));
  }
}

bool Worker::CallHandler(RequestParser& parser, ResponseWriter& writer) {
  inHandler_.store(true, std::memory_order_relaxed);
  bool keep = Dispatch(settings_.handler, parser, writer, handlerState_.get());
  inHandler_.store(false, std::memory_order_relaxed);
  return keep;
}

bool Worker::HoldHead(Connection& conn, size_t bytes) {
  if (conn.headDropped_) return false;
  heads_.Charge(&conn, bytes);
  conn.headHeld_ = bytes != 0;
  HeadBudget& budget = *settings_.heads;
  if (!budget.Over()) return true;
  CloseHeads();
  // Over still: others hold the rest; each closes its largest beyond its share.
  if (budget.Over() && budget.BeginRound(settings_.workers)) settings_.spendHeads();
  return !conn.headDropped_;
}

void Worker::ReleaseHead(Connection& conn) {
  if (!conn.headHeld_) return;
  heads_.Charge(&conn, 0);
  conn.headHeld_ = false;
}

void Worker::SpendHeads() {
  CloseHeads();
  settings_.heads->EndTurn();
}

void Worker::CloseHeads() {
  for (const void* key : heads_.Spend()) {
    // Only connections of this worker waiting inside an exchange are counted.
    auto* conn = static_cast<Connection*>(const_cast<void*>(key));
    conn->headHeld_ = false;
    conn->headDropped_ = true;
    error_code ec;
    if (conn->Registered()) conn->socket().cancel(ec);
  }
}

std::pair<std::shared_ptr<Connection>, uint64_t> Worker::LongestIdle() {
  std::pair<std::shared_ptr<Connection>, uint64_t> longest;
  std::lock_guard lock(mu_);
  for (auto& [raw, conn] : connections_) {
    if (!conn->Idle()) continue;
    if (!longest.first || conn->restedSince_ < longest.second) {
      longest = {conn, conn->restedSince_};
    }
  }
  return longest;
}

bool Worker::EndIdle(const std::shared_ptr<Connection>& conn, uint64_t since) {
  if (!conn->Idle() || conn->restedSince_ != since) return false;
  // A warm one's pending wait ends with the close, and forgets it again.
  Forget(*conn);
  return true;
}

void Worker::Forget(Connection& conn) {
  if (conn.state() == Connection::State::kClosed) return;
  ReleaseHead(conn);
  conn.Close();
  // Its descriptor is free: our own files have their reserve back first.
  if (base::ReserveShort()) static_cast<void>(base::FillReserve());
  {
    std::lock_guard lock(mu_);
    connections_.erase(&conn);
  }
  if (crowd_.Left()) handBack_();
}

beast::flat_buffer Worker::TakeBuffer() {
  if (spareBuffers_.empty()) return beast::flat_buffer();
  beast::flat_buffer buffer = std::move(spareBuffers_.back());
  spareBuffers_.pop_back();
  return buffer;
}

void Worker::ReturnBuffer(beast::flat_buffer&& buffer) {
  // A buffer grown for an unusually long head is not worth keeping.
  if (buffer.capacity() > kKeptBufferBytes || spareBuffers_.size() >= kSpareBuffers) return;
  buffer.clear();
  spareBuffers_.push_back(std::move(buffer));
}

std::unique_ptr<FirstBytes> Worker::TakeFirstBytes() {
  if (spareFirstBytes_.empty()) return std::make_unique<FirstBytes>();
  std::unique_ptr<FirstBytes> first = std::move(spareFirstBytes_.back());
  spareFirstBytes_.pop_back();
  return first;
}

void Worker::ReturnFirstBytes(std::unique_ptr<FirstBytes> first) {
  spareFirstBytes_.push_back(std::move(first));
}

void Worker::AwaitCold() {
  cold_.AwaitReady([this](error_code ec) {
    if (!ec) TakeCold();
  });
}

void Worker::TakeCold() {
  // Many per turn, as the reactor serves every ready warm connection in one
  // turn: one batch per turn served the warm ones many times for each cold
  // one. Not all: each exchange finished here holds its frame until its
  // completion runs, after this turn.
  std::array<epoll_event, kColdBatch> events;
  std::array<std::shared_ptr<Connection>, kColdBatch> ready;
  int n;
  int taken = 0;
  do {
    n = cold_.Ready(events);
    int found = 0;
    {
      std::lock_guard lock(mu_);
      for (int i = 0; i < n; ++i) {
        auto it = connections_.find(static_cast<Connection*>(events[i].data.ptr));
        if (it != connections_.end()) ready[found++] = it->second;
      }
    }
    // The descriptor stays in the set, disarmed, until the connection rests
    // cold again or closes.
    for (int i = 0; i < found; ++i) StartExchange(std::move(ready[i]));
    taken += n;
  } while (n == kColdBatch && taken < kColdTurn);
  // A full batch may have left ready ones behind, which wake no one again.
  if (n == kColdBatch) {
    asio::post(ioc_, [this] { TakeCold(); });
  } else {
    AwaitCold();
  }
}

void Worker::StartExchange(std::shared_ptr<Connection> conn, std::unique_ptr<FirstBytes> first) {
  conn->Activate();
  Progress progress(TakeBuffer());
  if (first) {
    progress.buffer.commit(asio::buffer_copy(progress.buffer.prepare(first->size),
                                             asio::buffer(first->data.data(), first->size)));
    ReturnFirstBytes(std::move(first));
  }
  auto done = [this, conn](const std::exception_ptr& e, bool keep) {
    if (e) {
      // The connection is closed below; its peer sees the connection end.
      tcp::endpoint remote;
      socklen_t size = static_cast<socklen_t>(remote.capacity());
      if (::getpeername(conn->Fd(), remote.data(), &size) == 0) remote.resize(size);
      Diagnostic(fmt::format("http: panic serving {}: {}", EndpointText(remote), ExceptionText(e)));
    }
    if (!e && keep) return Rest(conn);
    Forget(*conn);
  };
  // As far as it goes without waiting, here: a coroutine (its frame, and the
  // turn of the reactor its completion is posted through) only for an
  // exchange that has to wait, or a new TLS session's handshake.
  Next next = Next::kWait;
  if (!settings_.tls || conn->Secured()) {
    try {
      next = Advance(*conn, *this, progress);
    } catch (...) {
      return done(std::current_exception(), false);
    }
    if (next == Next::kRest || next == Next::kClose) {
      ReturnBuffer(std::move(progress.buffer));
      progress.reply.Return();
      return done(nullptr, next == Next::kRest);
    }
  }
  asio::co_spawn(ioc_, Exchange(std::move(conn), std::move(progress), next), std::move(done));
}

void Worker::Rest(std::shared_ptr<Connection> conn) {
  // A stop that began during the exchange has no idle connection to close.
  if (crowd_.Stopping()) return Forget(*conn);
  // The second of the reply just made.
  conn->restedSince_ = (static_cast<uint64_t>(dateSecond_) << 20) | (++rests_ & 0xfffff);
  bool room = registered_ + (conn->Registered() ? 0 : 1) <= settings_.warmConnections;
  if (!room) {
    if (!conn->RestCold()) Forget(*conn);
    return;
  }
  if (!conn->RestWarm()) return Forget(*conn);
  Park(std::move(conn));
}

void Worker::Park(std::shared_ptr<Connection> conn) {
  Connection& raw = *conn;
  if (raw.Tls() != nullptr) {
    // Raw bytes belong to the TLS session: wait, and let the exchange read.
    raw.socket().async_wait(Connection::Socket::wait_read,
                            [this, conn = std::move(conn)](error_code ec) mutable {
                              if (ec) return Forget(*conn);
                              StartExchange(std::move(conn));
                            });
    return;
  }
  std::unique_ptr<FirstBytes> first = TakeFirstBytes();
  auto space = asio::buffer(first->data);
  // Asio reads only once the reactor reports the socket readable (its last
  // read found no more), so the wait costs no system call of its own.
  raw.socket().async_receive(
      space, [this, conn = std::move(conn), first = std::move(first)](error_code ec,
                                                                      size_t n) mutable {
        // The peer's end of stream comes as an error too: nothing to answer.
        if (ec) {
          ReturnFirstBytes(std::move(first));
          return Forget(*conn);
        }
        first->size = n;
        StartExchange(std::move(conn), std::move(first));
      });
}

}  // namespace quillon::platform::http
