/*
 * Shrinks a buffer to the whole huge pages inside it and advises the kernel on those alone.
 */
#include "platform/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace huge_pages {

size_t advise(void* p, size_t n) {
  const auto begin = reinterpret_cast<uintptr_t>(p);
  if (n < kSize || begin > UINTPTR_MAX - n) return 0;
  // For begin at 3 MiB and n of 4 MiB, first is 4 MiB and last 6 MiB: one page.
  const uintptr_t first = (begin + kSize - 1) & ~uintptr_t{kSize - 1};
  const uintptr_t last = (begin + n) & ~uintptr_t{kSize - 1};
  if (last <= first) return 0;
  const size_t length = last - first;
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the buffer's own address, rounded up
  if (madvise(reinterpret_cast<void*>(first), length, MADV_HUGEPAGE) != 0) return 0;
  return length;
}

}  // namespace huge_pages
