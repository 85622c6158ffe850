// The loopback sign-in's shared state.
#pragma once

#include <atomic>

namespace commands {

// One cancel flag shared by norik_loopback_authorize (clears it when a sign-in starts, polls it
// while waiting) and norik_cancel_loopback (sets it).
struct NorikAuthCancel {
  std::atomic<bool> cancelled{false};
};

}  // namespace commands
