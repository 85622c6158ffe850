// Glob patterns of window labels and URL paths.
#pragma once

#include <string_view>

namespace shell {

// "*" matches any run of characters, "?" one character; everything else matches itself.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace shell
