// Text insertion into the focused application: typing Unicode key events or pasting through
// the clipboard with Command+V, the restore of the previous clipboard after a paste, and the
// classification of the focused element (is it a text field, what does it hold).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "platform/accessibility.h"
#include "platform/clipboard.h"
#include "shell/json.h"
#include "shell/result.h"
#include "shell/schema.h"

namespace paste {

// The sleeps and measurements of insertion, restore and capture use the core's clock
// (shell/clock.h).

// A restore job: it ends early, restoring nothing, when its stop is requested.
using RestoreJob = std::function<void(std::stop_token)>;
// Starts a restore job on a thread of its own. The default starts a new unnamed thread owned by
// the paste module (see stop_restores) and lets std::system_error escape when none can be
// started. Tests replace it to run the job when they choose; null restores the default.
using RestoreLauncher = std::function<void(RestoreJob)>;
void set_restore_launcher(RestoreLauncher launcher);
// Stops the running restore threads and joins them (the application's exit). Later pastes
// start new ones. Any thread.
void stop_restores();

// ---- focused element classification ---------------------------------------------------------

enum class EditableStatus { Editable, NoFocusedTextField, NoFocusedUiElement, Unknown };

// The name of a status in log lines ("editable", "no focused text field", ...).
std::string_view status_name(EditableStatus status);

// What has the keyboard focus. Never fails; any thread.
EditableStatus focused_editable_status();
// The focused element's "AXValue" as text; none when unreadable, not a text or over 511 bytes.
std::optional<std::string> focused_field_value();
// Whether the pasted text can be seen in the field value. U+FEFF (which some toolkits put after
// emoji in what they report) is ignored on both sides.
bool paste_applied(const std::optional<std::string>& field_value, std::string_view text);
// Whether the focused element is a secure (password) field: what it reads back are masks, so
// whether a paste landed in it cannot be seen.
bool focused_field_is_secure();

namespace macos_focused_editable_status {
// One attribute of an element; none when the name holds a NUL byte or the read fails.
std::optional<platform::AxValue> copy_attr(platform::AxElement element, std::string_view attribute);
// An attribute as text through a 128-byte buffer.
std::optional<std::string> copy_string_attr(platform::AxElement element,
                                            std::string_view attribute);
// A value as text when it is a string that fits a zeroed buffer of `buffer_size` bytes with its
// terminating NUL: the bytes up to the first NUL, invalid UTF-8 replaced by U+FFFD.
std::optional<std::string> value_as_text(const platform::AxValue& value, size_t buffer_size);
}  // namespace macos_focused_editable_status

// ---- clipboard restore --------------------------------------------------------------------

// The process-wide paste generation: every clipboard paste that sends its keystroke takes the
// next value; only the restore of the latest paste may touch the clipboard.
extern std::atomic<uint64_t> PASTE_GENERATION;

// What the clipboard held before a paste: its text, its image, or both when its owner offered
// both.
struct SavedClipboard {
  std::variant<std::monostate, std::string, platform::ClipboardImage,
               platform::ClipboardTextAndImage>
      content;
};

// Waits until the text shows in the focused field: 120 ms, then polls every 40 ms until
// 1.38 s after the first look. A secure field reads back masks, so whether the text landed
// cannot be seen there: the wait runs to the end, as for a field whose value cannot be read.
// Answers false when `stop` ended the wait.
bool wait_for_paste_settle(std::string_view text, const std::stop_token& stop = {});

// The restore thread's body: waits, then puts the saved content back when no later paste has
// started, the focus is editable and the clipboard still holds exactly the pasted text. A stop
// during the wait restores nothing.
void restore_clipboard(const std::string& text, SavedClipboard saved, uint64_t generation,
                       const std::stop_token& stop = {});

// ---- insertion ------------------------------------------------------------------------------

struct PasteOutcome {
  bool pasted = false;
  std::optional<std::string> fallback_reason;
  bool operator==(const PasteOutcome&) const = default;
};

shell::json to_json(const PasteOutcome& outcome);
inline constexpr shell::FieldSchema kPasteOutcomeFields[] = {{"pasted", "boolean"},
                                                             {"fallback_reason", "string | null"}};
inline constexpr shell::Schema kPasteOutcomeSchema{
    "PasteOutcome", "Whether the text was inserted, and why not when it was not.",
    kPasteOutcomeFields};

// Drops every control character (general category Cc) except tab and line feed.
std::string clean_text(std::string_view text);

// Inserts a text into the focused application, by typing (unicode) or through the clipboard.
// Blocking; runs on a pool thread.
[[nodiscard]] shell::Result<PasteOutcome> paste_text(
    std::string_view text, bool unicode, const std::optional<std::string>& frontmost_pressed);
// The clipboard path with an already cleaned text.
[[nodiscard]] shell::Result<PasteOutcome> paste_clipboard(
    const std::string& text, const std::optional<std::string>& frontmost_pressed);

// Writes a text to the clipboard ("clipboard open: {e}", "clipboard set: {e}").
[[nodiscard]] shell::Status copy_to_clipboard(const std::string& text);

// Sends Command + a key as one down/up pair from a new event source. The failure is the cause
// ("CGEventSource::new failed", "CGEvent keydown failed", "CGEvent keyup failed").
[[nodiscard]] shell::Status post_command_shortcut(uint16_t key_code);

}  // namespace paste
