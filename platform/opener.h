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
  // Starts the tool and waits for it; an exit status other than 0 is an error.
  [[nodiscard]] virtual Status open_and_wait(const std::string& target) = 0;
  // Starts the tool without waiting for it.
  [[nodiscard]] virtual Status open_detached(const std::string& target) = 0;
};

// The opener of the selected platform.
Opener& opener();

// Replaces the opener (tests); null restores the platform's own.
void set_opener(std::shared_ptr<Opener> opener);

// Runs a program with arguments (argv[0] looked up on PATH), waiting or not. Used by the
// openers; exposed for the tools that need the same spawning rules.
[[nodiscard]] Status run_program(const std::string& program, const std::string& argument, bool wait);

}  // namespace platform
