/*
 * Adjusts glibc's allocator thresholds and reads heap statistics from glibc or macOS, chosen at
 * compile time.
 */
#include "common/platform/allocator.h"

#include <cstdlib>  // defines __GLIBC__ where glibc is the C library

#if defined(__APPLE__)
#include <malloc/malloc.h>
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

namespace common::platform {

void TuneAllocatorForBuilds() {
#if defined(__GLIBC__)
  // Blocks under 32 MiB come from the heap, which keeps up to 256 MiB free at its top.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
}

int64_t HeapBytesInUse() {
#if defined(__APPLE__)
  malloc_statistics_t stats{};
  malloc_zone_statistics(nullptr, &stats);  // every zone
  return static_cast<int64_t>(stats.size_in_use);
#elif defined(__GLIBC__)
  struct mallinfo2 mi = mallinfo2();
  // uordblks omits separately mapped blocks; hblkhd counts them.
  return static_cast<int64_t>(mi.uordblks + mi.hblkhd);
#else
  return -1;
#endif
}

}  // namespace common::platform
