// Errors are values: a result or the plain message the caller shows ("step: cause").
#pragma once

#include <expected>
#include <string>

namespace shell {

template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace shell
