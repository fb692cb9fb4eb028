/*
 * Gathers handshake failures from many threads into occasional log lines. Failed keeps the first
 * line and a count under mu_, then posts Schedule to the teller, which runs Tell at once or by
 * timer. Tell empties the record and logs outside the lock.
 */
#include "platform/http/handshake_report.h"

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "platform/log/facade.h"

namespace quillon::platform::http {

namespace asio = boost::asio;

HandshakeReport::HandshakeReport(asio::io_context& teller, std::chrono::milliseconds interval)
    : teller_(teller), interval_(interval), timer_(teller) {}

void HandshakeReport::Failed(std::string line) {
  failures_.fetch_add(1, std::memory_order_relaxed);
  bool schedule = false;
  {
    std::lock_guard lock(mu_);
    if (unreported_++ == 0) first_ = std::move(line);
    // Only the first failure since the last Tell posts work; later ones just raise the count.
    schedule = !scheduled_;
    scheduled_ = true;
  }
  if (schedule) asio::post(teller_, [this] { Schedule(); });
}

void HandshakeReport::TimedOut(std::string line) {
  timeouts_.fetch_add(1, std::memory_order_relaxed);
  Failed(std::move(line));
}

void HandshakeReport::Schedule() {
  auto now = std::chrono::steady_clock::now();
  if (flushing_ || now >= lastTold_ + interval_) return Tell();
  timer_.expires_at(lastTold_ + interval_);
  // The error is ignored because a wait cancelled by Flush may run Tell too; it finds a zero count
  // and returns.
  timer_.async_wait([this](boost::system::error_code) { Tell(); });
}

void HandshakeReport::Tell() {
  std::string line;
  uint64_t count = 0;
  {
    std::lock_guard lock(mu_);
    line = std::move(first_);
    count = unreported_;
    unreported_ = 0;
    scheduled_ = false;
  }
  if (count == 0) return;
  lastTold_ = std::chrono::steady_clock::now();
  if (count > 1) line += fmt::format(" (and {} more since the last report)", count - 1);
  log::Logf(log::Level::kError, "{}", line);
}

void HandshakeReport::Flush() {
  flushing_ = true;
  timer_.cancel();
  Tell();
}

}  // namespace quillon::platform::http
