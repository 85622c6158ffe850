// Base64 of the shell (standard alphabet, "=" padding): the HTTP plug-in's bodies and the
// updater's keys and signatures. Decoding is strict: a non-canonical text is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace shell {

std::string base64_encode(std::string_view in);
std::optional<std::string> base64_decode(std::string_view in);

}  // namespace shell
