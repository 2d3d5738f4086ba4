#include "platform/base/memory.hpp"

#include <cstdlib>  // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qb {

void tune_allocator_for_frames() {
#if defined(__GLIBC__)
  // Blocks up to 256 MiB come from the heap (not mmap), and the heap top is trimmed only past 1 GiB.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
#endif
}

}  // namespace qb
