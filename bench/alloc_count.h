// Counts of the heap allocations made through the global operator new of
// the benchmark binary (alloc_count.cpp replaces it). Memory that C
// libraries take with malloc (zlib, zstd, glibc) is not counted.
#pragma once

#include <cstdint>

namespace quillon::bench {

struct AllocCounts {
  uint64_t calls = 0;
  uint64_t bytes = 0;
};

// Totals since the program started, over all threads.
AllocCounts CurrentAllocs();

}  // namespace quillon::bench
