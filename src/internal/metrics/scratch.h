// What this module's collectors keep on one worker from one collect to the
// next: the read buffer and the extras' open files. The worker's owner makes
// one and sets it on its gathering; a collect without one makes its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <typeinfo>

#include "platform/base/fd.h"
#include "platform/prom/model.h"

namespace quillon::metrics {

// Every file the collectors read is a few kilobytes at most; a bigger one is
// not the kernel's and is left out (sockstat: a line this long fails).
inline constexpr size_t kReadBufferSize = 65536;

// The bytes of one file at a time, made on first use and left uncleared:
// only the pages a read fills are ever touched.
class ReadBuffer {
 public:
  std::span<char> Get() {
    if (!bytes_) bytes_ = std::make_unique_for_overwrite<char[]>(kReadBufferSize);
    return {bytes_.get(), kReadBufferSize};
  }

 private:
  std::unique_ptr<char[]> bytes_;
};

// The five extra files of one procfs root, kept open between scrapes. A read
// at offset 0 makes the kernel write a proc file afresh (seq files restart,
// sysctl handlers format the value again), so keeping it open saves the path
// walk of open and the close, which cost more than the read itself. Per
// worker, so scrapes on different workers never share a file position or
// wait on the kernel's lock of one open file.
struct KeptFiles {
  static constexpr size_t kCount = 5;
  // The procfs root the descriptors were opened under; an extras collector
  // over another root closes them all and starts again. Keyed by the root
  // rather than the collector, so a collector made at a dead one's address
  // never inherits its files.
  std::string root;
  platform::base::UniqueFd fds[kCount];
  // A file that could not be opened is tried again from this time on, so a
  // host without it (no IPv6, a namespace without the sysctl files) pays
  // one failed open a second, not one per scrape.
  std::chrono::steady_clock::time_point retryAt[kCount] = {};
};

class CollectScratch final : public platform::prom::CollectorScratch {
 public:
  ReadBuffer buffer;  // the sockstat reader's, then the extras' (one file at a time)
  KeptFiles extrasFiles;
};

// The scratch set on `sink` when it is this module's; null otherwise. The
// type is final, so comparing the dynamic type is the whole check (and
// cheaper than dynamic_cast's walk).
inline CollectScratch* ScratchOf(const platform::prom::SampleSink& sink) {
  platform::prom::CollectorScratch* scratch = sink.Scratch();
  if (scratch == nullptr || typeid(*scratch) != typeid(CollectScratch)) return nullptr;
  return static_cast<CollectScratch*>(scratch);
}

}  // namespace quillon::metrics
