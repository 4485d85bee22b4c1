#include "common/allocator.h"

#include <malloc.h>

namespace corvane {

void tune_allocator_for_repeated_rebuilds() {
  // Tables below this size come from the heap, so that a rebuild's month
  // table (some 17 MB for fifty years) is taken from freed heap memory again
  // rather than from a fresh mapping faulted in page by page; larger blocks
  // are mapped, and go back to the system when freed.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // Freed memory at the top of the heap is kept up to this much, and the
  // heap grows by the pad at a time: enough for one rebuild's tables, not
  // for what an upload or a page of a large ledger frees.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_TOP_PAD, 16 << 20);
  // One heap for every thread: with an arena per worker thread, each kept
  // its own freed memory (the scenario worker's, a request's, a warm-up's),
  // and the server's resident memory grew with the number of threads that
  // had once allocated.
  mallopt(M_ARENA_MAX, 1);
}

void release_freed_memory() { malloc_trim(0); }

}  // namespace corvane
