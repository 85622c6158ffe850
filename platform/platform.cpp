/*
 * Keeps the process-wide platform choice in one atomic, native by default; a refused selection
 * leaves the earlier one standing.
 */
#include "platform/platform.h"

#include <atomic>

namespace platform {
namespace {
std::atomic<Kind> g_kind{Kind::Native};
}

bool sim_available() {
#ifdef TALVO_WITH_SIM
  return true;
#else
  return false;
#endif
}

bool select(Kind kind) {
  if (kind == Kind::Sim && !sim_available()) return false;
  g_kind = kind;
  return true;
}

Kind selected() { return g_kind; }

}  // namespace platform
