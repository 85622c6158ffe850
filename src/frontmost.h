// The application that has the keyboard focus.
#pragma once

#include <optional>
#include <string>

#include "shell/json.h"
#include "shell/schema.h"

namespace frontmost {

struct FrontmostApp {
  std::string bundle_id;  // "" when the application has none
  std::string app_name;   // its localized name, "" when it has none
  bool operator==(const FrontmostApp&) const = default;
};

shell::json to_json(const FrontmostApp& app);
inline constexpr shell::FieldSchema kFrontmostAppFields[] = {{"bundle_id", "string"},
                                                             {"app_name", "string"}};
inline constexpr shell::Schema kFrontmostAppSchema{
    "FrontmostApp", "The application that has the keyboard focus.", kFrontmostAppFields};

// The frontmost application; none when there is none or it has neither name. Any thread.
std::optional<FrontmostApp> current();

}  // namespace frontmost
