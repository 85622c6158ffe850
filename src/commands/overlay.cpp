// Overlay window commands.
#include "src/overlay.h"

#include "src/commands/handlers.h"

namespace commands {

Result<json> set_overlay_visible(Call& call) {
  // Hands over to the overload that takes the app and plain values; this one only reads the
  // arguments by name.
  auto s = set_overlay_visible(call.app, call.args.boolean("visible"),
                               call.args.boolean("reposition"), call.args.f64("bottomMargin"));
  if (!s) return shell::fail(s.error());
  return json(nullptr);
}

Result<json> reposition_overlay(Call& call) {
  auto s = reposition_overlay(call.app, call.args.f64("bottomMargin"));
  // Success has no value to report, so the caller gets null.
  if (!s) return shell::fail(s.error());
  return json(nullptr);
}

}  // namespace commands
