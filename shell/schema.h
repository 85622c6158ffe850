// The shape of a JSON object that a command answers with or an event carries, written beside the
// `to_json` that produces it. tools/command_names writes the page's types from these, so the
// native code is the one place the shape is stated (tests/core checks each against its to_json).
#pragma once

#include <span>
#include <string_view>

namespace shell {

struct FieldSchema {
  std::string_view key;
  std::string_view type;  // in the page's notation: "string", "number", "string | null", ...
};

struct Schema {
  std::string_view name;  // the page's name of the type
  std::string_view doc;   // one line for the page's type
  std::span<const FieldSchema> fields;
};

}  // namespace shell
