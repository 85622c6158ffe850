// Errors are values: a result or the plain message the caller shows ("step: cause"). The one
// result type of the process; the shell re-exports it as shell::Result (shell/result.h).
#pragma once

#include <expected>
#include <string>

namespace platform {

template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace platform
