// Which implementation of the operating-system facilities the process uses: the simulated
// desktop (tests, end-to-end runs; only in builds with TALVO_WITH_SIM) or this machine's own.
// Chosen once at start-up, before any facility is used.
#pragma once

namespace platform {

enum class Kind { Native, Sim };

// True when the build contains the simulated desktop.
bool sim_available();

// Selects the implementation; returns false when Sim is asked of a build without it.
bool select(Kind kind);
Kind selected();

}  // namespace platform
