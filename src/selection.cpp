/*
 * Borrows the clipboard for one copy: it saves the text, plants a marker, sends the shortcut,
 * waits and reads the result. One session serves all these steps, and after the marker is written
 * both later exits go through put_back. A failed restore is only logged and leaves the returned
 * result unchanged.
 */
#include "src/selection.h"

#include "platform/clipboard.h"
#include "platform/keyboard.h"
#include "shell/clock.h"
#include "src/log_targets.h"
#include "src/paste.h"

namespace selection {

using namespace std::chrono_literals;

namespace {

auto log() { return core_log::module("selection"); }

// Puts the text saved before the capture back, or empties the clipboard when there was none.
void put_back(platform::ClipboardSession& session, const std::optional<std::string>& saved) {
  if (saved) {
    if (auto ok = session.set_text(*saved); !ok)
      log()->warn("selection: clipboard restore failed: {}", ok.error());
  } else {
    if (auto ok = session.set_text(""); !ok)
      log()->warn("selection: clipboard clear failed: {}", ok.error());
  }
}

}  // namespace

shell::Result<std::optional<std::string>> capture_selection() {
  auto session = platform::clipboard().open();
  if (!session) return shell::fail("clipboard open: " + session.error());
  std::optional<std::string> saved;
  if (auto text = (*session)->get_text()) saved = std::move(*text);

  const std::string sentinel(kCaptureSentinel);
  if (auto ok = (*session)->set_text(sentinel); !ok)
    return shell::fail("clipboard sentinel: " + ok.error());

  if (auto sent = paste::post_command_shortcut(platform::kKeyCodeC); !sent) {
    put_back(**session, saved);
    return shell::fail(sent.error());
  }
  // The keystroke is handled by another application, so the clipboard changes some time after
  // posting.
  shell::clock().sleep_for(150ms);

  std::optional<std::string> captured;
  if (auto text = (*session)->get_text()) captured = std::move(*text);
  // This must follow the read above, as it overwrites the copied text.
  put_back(**session, saved);
  // A copied empty string differs from the marker, so it is returned as a value, not as none.
  if (!captured || *captured == sentinel) return std::optional<std::string>();
  return captured;
}

}  // namespace selection
