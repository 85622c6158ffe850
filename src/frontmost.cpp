/*
 * Reads the focused application from the platform layer and turns it into JSON for callers.
 */
#include "src/frontmost.h"

#include "platform/workspace.h"

namespace frontmost {

shell::json to_json(const FrontmostApp& app) {
  shell::json out = shell::json::object();
  out["bundle_id"] = app.bundle_id;
  out["app_name"] = app.app_name;
  return out;
}

std::optional<FrontmostApp> current() {
  auto app = platform::workspace().frontmost_application();
  if (!app) return std::nullopt;
  FrontmostApp found{app->bundle_identifier.value_or(""), app->localized_name.value_or("")};
  // One name is enough: an application without a bundle identifier is still reported, with "" in
  // that field.
  if (found.bundle_id.empty() && found.app_name.empty()) return std::nullopt;
  return found;
}

}  // namespace frontmost
