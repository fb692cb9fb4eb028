/*
 * Turns scans of the host's network namespaces into gauge samples. The factory builds the
 * descriptors once through init, and Collect then asks current for a scan and emits its series
 * field by field, followed by the two totals. Concurrent scrapes share one scan through scanning_,
 * last_ and scanned_ under mu_, which is released while the scan runs. A published scan is const,
 * so a scrape can go on reading its own after a newer one replaces last_.
 */
#include "internal/metrics/netns_collector.h"

#include <linux/magic.h>
#include <sys/statfs.h>

#include <cerrno>
#include <string_view>
#include <vector>

namespace quillon::metrics {
namespace {

using platform::prom::MetricDescriptor;

constexpr std::string_view kPrefix = "node_sockstat_netns_";

// Indexed by NetnsField, so the order must follow the enum; a missing entry would still compile
// and leave the last help text empty.
const std::array<std::string_view, kNetnsFieldCount> kHelp = {
    "Sockets in use in the network namespace.",
    "TCP sockets in use in the network namespace.",
    "TCP sockets in TIME_WAIT in the network namespace.",
    "UDP sockets in use in the network namespace.",
    "UDP-Lite sockets in use in the network namespace.",
    "Raw sockets in use in the network namespace.",
    "IPv4 fragment reassembly queues in the network namespace.",
    "Bytes held by IPv4 fragment reassembly queues in the network namespace.",
    "TCP6 sockets in use in the network namespace.",
    "UDP6 sockets in use in the network namespace.",
    "UDP-Lite6 sockets in use in the network namespace.",
    "Raw6 sockets in use in the network namespace.",
    "IPv6 fragment reassembly queues in the network namespace.",
    "Bytes held by IPv6 fragment reassembly queues in the network namespace.",
};

Result<baseMetrics> gauge(std::string_view suffix, std::string_view help,
                          std::vector<std::string> labels = {}) {
  return baseMetrics::New(MetricDescriptor::New(std::string(kPrefix) + std::string(suffix),
                                                std::string(help), std::move(labels)));
}

}  // namespace

Error CheckProcfs(const std::string& path) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return SystemError("statfs", path, errno);
  if (fs.f_type != PROC_SUPER_MAGIC) return Error(path + " is not a procfs");
  return Error();
}

NetnsCollector::NetnsCollector(std::string procRoot, size_t maxServed,
                               std::chrono::milliseconds wait)
    : wait_(wait), scanner_(std::move(procRoot), maxServed) {}

// The push order is the index Collect relies on: fields_[i] belongs to NetnsField i, counts_[0] to
// seen and counts_[1] to leftOut.
Error NetnsCollector::init() {
  for (size_t i = 0; i < kNetnsFieldCount; ++i) {
    auto entry =
        gauge(NetnsFieldName(static_cast<NetnsField>(i)), kHelp[i], {"uid", "container_id"});
    if (!entry) return entry.error();
    fields_.push_back(std::move(*entry));
  }
  for (auto [suffix, help] : {
           std::pair<std::string_view, std::string_view>{
               "namespaces_seen", "Network namespaces seen, the exporter's own not counted."},
           {"namespaces_left_out",
            "Network namespaces summed into the series with empty labels because more owners "
            "than namespace_sockstat_max were seen."},
       }) {
    auto entry = gauge(suffix, help);
    if (!entry) return entry.error();
    counts_.push_back(std::move(*entry));
  }
  return Error();
}

std::shared_ptr<const NetnsScan> NetnsCollector::current() const {
  std::unique_lock lock(mu_);
  if (scanning_) {
    // Another scrape is scanning: its result is as fresh as ours would be.
    std::shared_ptr<const NetnsScan> before = last_;
    // A successful scan publishes a new object, and holding `before` keeps the old address from
    // being reused, so comparing pointers is enough. A failed scan leaves last_ alone and ends the
    // wait through scanning_. On a timeout the older scan is returned, or null before the first.
    scanned_.wait_for(lock, wait_, [&] { return last_ != before || !scanning_; });
    return last_;
  }
  // Set before unlocking, so one thread at a time uses scanner_. Scanning without the lock lets
  // waiters time out, since wait_for must retake the mutex to return.
  scanning_ = true;
  lock.unlock();
  Result<NetnsScan> scan = scanner_.Scan();
  std::shared_ptr<const NetnsScan> fresh =
      scan ? std::make_shared<const NetnsScan>(std::move(*scan)) : nullptr;
  lock.lock();
  if (fresh) last_ = fresh;
  scanning_ = false;
  scanned_.notify_all();
  return last_;
}

void NetnsCollector::Collect(platform::prom::SampleSink& sink) const {
  std::shared_ptr<const NetnsScan> scan = current();
  if (!scan) return;
  for (size_t i = 0; i < kNetnsFieldCount; ++i) {
    for (const NetnsSeries& series : scan->series) {
      // An absent field gives no sample, which keeps it distinct from a count of 0.
      if (!series.values.Has(i)) continue;
      fields_[i].collect(sink, {series.owner.podUid, series.owner.containerId},
                         series.values.value[i]);
    }
  }
  counts_[0].collect(sink, {}, static_cast<double>(scan->seen));
  counts_[1].collect(sink, {}, static_cast<double>(scan->leftOut));
}

Result<std::shared_ptr<NetnsCollector>> NewNetnsCollector(std::string procRoot, size_t maxServed,
                                                          std::chrono::milliseconds wait) {
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<NetnsCollector> collector(
      new NetnsCollector(std::move(procRoot), maxServed, wait));
  if (Error error = collector->init()) return std::unexpected(error);
  return collector;
}

}  // namespace quillon::metrics
