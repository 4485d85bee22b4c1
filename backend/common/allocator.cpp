#include "common/allocator.h"

#include <malloc.h>

namespace corvane {

void tune_allocator_for_repeated_rebuilds() {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_TOP_PAD, 64 << 20);
}

}  // namespace corvane
