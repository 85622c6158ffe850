#pragma once

#include <nlohmann/json.hpp>

namespace shell {
// Objects keep their keys in insertion order: command results and event payloads are written
// with their keys in the order the pages expect.
using json = nlohmann::ordered_json;
using ordered_json = nlohmann::ordered_json;
}  // namespace shell
