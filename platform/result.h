// Errors are values in the platform layer too; the same shape as the shell's.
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
