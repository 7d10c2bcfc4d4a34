#include "core/heap_tuning.h"

#include <malloc.h>

namespace ky {
namespace {

// Blocks up to this size come from the heap, not from mmap: above the largest read plus its
// message framing. glibc accepts at most 32 MiB here on 64-bit systems.
constexpr int LARGEST_HEAP_BLOCK = 16 << 20;
// The free top of the heap is handed back only beyond this: a few reads' worth of buffers
// across a transfer's threads stay allocated, never more than the program used at its peak.
constexpr int KEPT_FREE_TOP = 64 << 20;

}  // namespace

bool keep_freed_blocks_for_reuse() {
    // Setting either value also stops glibc from adjusting them itself.
    const bool heap = ::mallopt(M_MMAP_THRESHOLD, LARGEST_HEAP_BLOCK) == 1;
    const bool trim = ::mallopt(M_TRIM_THRESHOLD, KEPT_FREE_TOP) == 1;
    return heap && trim;
}

}  // namespace ky
