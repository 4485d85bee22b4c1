#include "common/allocator.h"

#include <malloc.h>

namespace corvane {

namespace {

// Each arena keeps up to the trim threshold of freed memory at its top.
// Threads beyond this many share arenas.
constexpr int kMaxArenas = 4;

}  // namespace

void tune_allocator_for_repeated_rebuilds() {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_TOP_PAD, 64 << 20);
  mallopt(M_ARENA_MAX, kMaxArenas);
}

void release_freed_memory() { malloc_trim(0); }

}  // namespace corvane
