/*
 * Queries the processor on the first call, inside a static's thread-safe initialization; later
 * calls return that same object.
 */
#include "platform/cpu.h"

namespace cpu {

const Features& features() {
  static const Features f = [] {
    __builtin_cpu_init();
    return Features{.avx2 = bool(__builtin_cpu_supports("avx2")),
                    .fma = bool(__builtin_cpu_supports("fma")),
                    .avx512f = bool(__builtin_cpu_supports("avx512f"))};
  }();
  return f;
}

}  // namespace cpu
