// Timing points for the benchmarks (tools/bench/trace.mjs): with TALVO_TRACE set in the
// environment each point is a line "trace <wall-clock seconds.microseconds> <point> <number>"
// on standard error; without it a point costs the test of a flag.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace shell {
inline bool tracing() {
  static const bool on = std::getenv("TALVO_TRACE") != nullptr;
  return on;
}
inline void trace(const char* what, long long n = -1) {
  if (!tracing()) return;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::fprintf(stderr, "trace %lld.%06ld %s %lld\n", static_cast<long long>(ts.tv_sec),
               ts.tv_nsec / 1000, what, n);
  std::fflush(stderr);
}
}  // namespace shell
