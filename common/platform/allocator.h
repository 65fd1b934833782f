// The C allocator's settings and statistics, where the system has them.
//
// REQUIRES for TuneAllocatorForBuilds: called at start-up, before other
// threads run.
#ifndef COMMON_PLATFORM_ALLOCATOR_H_
#define COMMON_PLATFORM_ALLOCATOR_H_

#include <cstdint>

namespace common::platform {

// A domain list build holds several megabytes of scratch in a handful of
// blocks, one phase after another. glibc's defaults give each such block a
// fresh mapping, returned to the system when freed and faulted in page by
// page again for the next one; this keeps them in the heap instead, so the
// pages one phase frees serve the next. Elsewhere it does nothing: macOS's
// allocator has no such setting, and it keeps recently freed large blocks
// for reuse by itself.
void TuneAllocatorForBuilds();

// Bytes the allocator has handed out and not taken back, its own overhead
// per block included where it reports that; -1 where it reports nothing.
// For benchmarks: it may walk the heap.
int64_t HeapBytesInUse();

}  // namespace common::platform

#endif  // COMMON_PLATFORM_ALLOCATOR_H_
