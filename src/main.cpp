#include <span>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "src/lib.h"

int main(int argc, char** argv) {
  // Blocks of 1 MiB and more (a recording's samples, its text and its request body, megabytes
  // each) are mapped on their own and given back when freed. Left to itself glibc raises this
  // threshold to the size of each such block freed, and carves the next ones out of its heaps,
  // where what is freed stays resident: the process grew by tens of MiB with each long
  // dictation.
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
  // One heap for every thread. Left to itself glibc gives each thread that allocates a heap of
  // its own (up to eight per core), and each keeps the room its thread once needed at its peak:
  // every worker that once built a large answer (the history list's rows, read after each
  // dictation) held on to room for it. The threads beside the main loop allocate little, and
  // small blocks still come from each thread's own cache.
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, 1);
#endif
  return lib::run(std::span<char* const>(argv, size_t(argc)));
}
