// Text insertion, clipboard and selection commands.
#include "platform/clipboard.h"

#include "src/commands/handlers.h"
#include "src/frontmost.h"
#include "src/paste.h"
#include "src/selection.h"

namespace commands {

// The clipboard's plain text ("clipboard open: {e}", "clipboard get: {e}").
Result<std::string> read_clipboard();

// Shares its name with the command handler below; the parameter list tells them apart.
Result<std::string> read_clipboard() {
  auto session = platform::clipboard().open();
  // The prefix shows which step failed, opening the clipboard or reading it.
  if (!session) return shell::fail("clipboard open: " + session.error());
  auto text = (*session)->get_text();
  if (!text) return shell::fail("clipboard get: " + text.error());
  return *text;
}

Result<json> paste_text(Call& call) {
  auto mode = call.args.opt_str("mode");
  // Only the exact word "unicode" turns this on; a missing or different mode gives false.
  bool unicode = mode && *mode == "unicode";
  auto outcome =
      paste::paste_text(call.args.str("text"), unicode, call.args.opt_str("frontmostPressed"));
  if (!outcome) return shell::fail(outcome.error());
  return paste::to_json(*outcome);
}

Result<json> copy_last_to_clipboard(Call& call) {
  if (auto ok = paste::copy_to_clipboard(call.args.str("text")); !ok)
    return shell::fail(ok.error());
  return json(nullptr);
}

Result<json> read_clipboard(Call& /*call*/) {
  // The call without arguments picks the text reader above, not this handler again.
  auto text = read_clipboard();
  if (!text) return shell::fail(text.error());
  return json(*text);
}

Result<json> capture_selection(Call& /*call*/) {
  auto captured = selection::capture_selection();
  if (!captured) return shell::fail(captured.error());
  // There are two layers: the outer one holds an error, handled above, and the inner one is empty
  // when nothing was captured.
  return *captured ? json(**captured) : json(nullptr);
}

Result<json> frontmost_app(Call& /*call*/) {
  auto app = frontmost::current();
  // There is no failure path here: an unknown application is simply null.
  return app ? frontmost::to_json(*app) : json(nullptr);
}

}  // namespace commands
