// The opener tool: hands one argument (a URL, a folder, a settings pane) to the desktop's
// opener program ("open" on the simulated Mac desktop, "xdg-open" on Linux). The argument is
// passed as one argv entry; no shell is involved.
#pragma once

#include <memory>
#include <string>

#include "platform/result.h"

namespace platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Starts the tool and waits for it. The result is the tool's exit status (128 + the signal
  // number when a signal ended it); only a tool that could not be started or waited for fails.
  [[nodiscard]] virtual Result<int> open_and_wait(const std::string& target) = 0;
  // Starts the tool without waiting for it.
  [[nodiscard]] virtual Status open_detached(const std::string& target) = 0;
};

// The opener of the selected platform.
Opener& opener();

// Replaces the opener (tests); null restores the platform's own.
void set_opener(std::shared_ptr<Opener> opener);

// The opener that runs `tool` (looked up on PATH) with the target.
std::shared_ptr<Opener> make_tool_opener(std::string tool);

// Runs a program with one argument (looked up on PATH), waiting for it or not; the result is
// its exit status when waited for (0 otherwise). Used by the openers.
[[nodiscard]] Result<int> run_program(const std::string& program, const std::string& argument,
                                      bool wait);

}  // namespace platform
