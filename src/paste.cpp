/*
 * Puts a text into the focused application, either as synthetic Unicode key events or by way of
 * the clipboard and Command+V. Both paths start from cleaned text and classify the focused element
 * first, and that status decides whether keys are sent or the text just waits on the clipboard.
 * The clipboard path saves the old content, sets the text, posts the shortcut and hands a restore
 * job to another thread. That job shares no locals with the paste: it compares its own generation
 * number with the global counter and its text with the clipboard before it writes. The launcher
 * and the thread group are guarded by one mutex.
 */
#include "src/paste.h"

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/event_tap.h"
#include "platform/keyboard.h"
#include "platform/utf8.h"
#include "platform/workspace.h"
#include "shell/clock.h"
#include "shell/threads.h"
#include "src/frontmost.h"
#include "src/log_targets.h"

namespace paste {

using namespace std::chrono_literals;

std::atomic<uint64_t> PASTE_GENERATION{0};

namespace {

auto log() { return core_log::module("paste"); }

std::mutex g_mutex;
// Empty means the default, a thread in g_restores. Read and written under g_mutex.
RestoreLauncher g_launcher;
// The restore threads; replaced by a fresh group when they are stopped.
std::unique_ptr<shell::ThreadGroup> g_restores = std::make_unique<shell::ThreadGroup>();

// Copies the launcher under the lock but calls it after the lock is released: a launcher may run
// the job at once, which can take about 1.5 s, or call set_restore_launcher, which would deadlock
// on the held mutex. The default path spawns under the lock instead, so stop_restores cannot swap
// the group out halfway.
void launch_restore(RestoreJob job) {
  RestoreLauncher launcher;
  {
    std::lock_guard lock(g_mutex);
    launcher = g_launcher;
    // A group is only replaced under the lock, so it is not stopped between here and the start.
    if (!launcher) {
      (void)g_restores->spawn("", std::move(job));
      return;
    }
  }
  launcher(std::move(job));
}

// Whole milliseconds, truncated.
long long whole_ms(shell::Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(shell::clock().now() - since)
      .count();
}

// The returned view points into the caller's optional, so that optional must outlive the use. Pass
// a named variable, not a temporary.
std::string_view or_none(const std::optional<std::string>& value) {
  if (value) return *value;
  return "<none>";
}

// One code point as one or two UTF-16 units. U+1F600 minus 0x10000 leaves 0xF600; its upper bits,
// 0x3D, give 0xD83D and its low ten bits, 0x200, give 0xDE00.
std::u16string utf16_of(char32_t c) {
  if (c < 0x10000) return {char16_t(c)};
  c -= 0x10000;
  return {char16_t(0xD800 + (c >> 10)), char16_t(0xDC00 + (c & 0x3FF))};
}

// The C0 range, DEL and the C1 range. Tab and line feed are included here; clean_text makes the
// exception for them.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The focused element of the system-wide element, if any.
std::optional<platform::AxElement> focused_element() {
  auto system_wide = platform::accessibility().create_system_wide();
  if (!system_wide) return std::nullopt;
  auto focused =
      macos_focused_editable_status::copy_attr(*system_wide, platform::kAxFocusedUIElement);
  if (!focused) return std::nullopt;
  // The attribute value is a variant; one that holds something other than an element counts as no
  // focus.
  auto* element = std::get_if<platform::AxElement>(&*focused);
  if (!element) return std::nullopt;
  return *element;
}

// These tables are matched exactly, case included. A role found in neither role table ends as
// Unknown, which still lets a paste send its keystroke, so adding a role to kNonTextRoles turns
// pasting off for it unless its subrole is an editable one.
constexpr std::string_view kEditableRoles[] = {"AXTextField", "AXTextArea", "AXTextView",
                                               "AXComboBox"};
constexpr std::string_view kEditableSubroles[] = {"AXSecureTextField", "AXSearchField"};
constexpr std::string_view kNonTextRoles[] = {
    "AXMenu",     "AXImage",      "AXButton",     "AXToolbar",     "AXCheckBox",
    "AXMenuItem", "AXMenuButton", "AXStaticText", "AXRadioButton", "AXPopUpButton"};

// An attribute that could not be read matches no table.
template <size_t N>
bool in(const std::optional<std::string>& name, const std::string_view (&table)[N]) {
  if (!name) return false;
  for (auto entry : table) {
    if (*name == entry) return true;
  }
  return false;
}

// A typing fall-back: the whole text goes to the clipboard; a failed copy fails the command.
shell::Result<PasteOutcome> copy_and_answer(const std::string& text, std::string reason) {
  // The copied text is the whole one, even when part of it has been typed already.
  if (auto copied = copy_to_clipboard(text); !copied) return shell::fail(copied.error());
  return PasteOutcome{false, std::move(reason)};
}

// Esc stops a typing in progress: a listening tap watches the keyboard while a text is typed,
// whether the modifier-only listener runs or not. Without a tap (no Input Monitoring, no
// desktop) the text is typed to its end.
class EscapeWatch {
 public:
  // The tap's callback keeps `this`, so the object has to stay where it was built; the atomic
  // member already rules out copying and moving. The tap listens without consuming, so Esc still
  // reaches the focused application too.
  EscapeWatch() {
    auto& taps = platform::event_taps();
    const platform::TapSpec spec{platform::TapLocation::Hid, platform::TapPlacement::HeadInsert,
                                 platform::TapOptions::ListenOnly,
                                 platform::event_mask_bit(platform::TapEventType::KeyDown)};
    tap_ = taps.create_tap(spec, [this](const platform::TapEvent& event) {
      if (event.key_code == platform::keycode::kEscape) pressed_ = true;
      return platform::TapAnswer::Pass;
    });
    if (!tap_) return;
    source_ = taps.create_run_loop_source(*tap_, 0);
    // Without a source the tap is left disabled and no thread starts, so pressed() stays false.
    if (!source_) return;
    tap_->enable(true);
    // The run loop needs a thread of its own because the typing thread sleeps between characters
    // and would not serve the tap.
    loop_ = std::jthread([this, &taps](std::stop_token stop) {
      taps.add_to_current_run_loop(*source_);
      taps.run_current_run_loop(stop);
    });
  }
  bool pressed() const { return pressed_; }

 private:
  // Written by the tap's callback and read by the typing thread, hence atomic. Declared first, so
  // it exists before the callback can run and is destroyed after the loop has been joined.
  std::atomic<bool> pressed_{false};
  std::unique_ptr<platform::EventTap> tap_;
  std::unique_ptr<platform::RunLoopSource> source_;
  std::jthread loop_;  // last: stopped and joined before the tap goes
};

// Types one code point at a time, checking for Esc before each. Whatever stops it early ends in
// copy_and_answer, so the user has the full text on the clipboard: with "abc" and Esc noticed
// after "ab", the clipboard gets "abc", not "c".
shell::Result<PasteOutcome> type_text(const std::string& text) {
  // Unknown and NoFocusedUiElement go on to type; only a definite non-text focus, or a process
  // without the Accessibility permission, is turned away here.
  if (focused_editable_status() == EditableStatus::NoFocusedTextField)
    return copy_and_answer(text, "no focused text field");
  auto source = platform::keyboard().create_source();
  if (!source) return copy_and_answer(text, "CGEventSource::new failed");
  auto& keyboard = platform::keyboard();
  const std::string valid = utf8::lossy(text);
  {
    std::u16string all;
    for (size_t i = 0; i < valid.size();) all += utf16_of(utf8::next(valid, i));
    keyboard.will_type(all);
  }
  // Lives until the function returns; each return path then stops and joins the watching thread.
  const EscapeWatch escape;
  size_t typed = 0;
  // `i` is a byte offset moved on by utf8::next, while `typed` counts code points, so the two
  // differ as soon as the text leaves ASCII.
  for (size_t i = 0; i < valid.size(); ++typed) {
    if (escape.pressed()) {
      log()->info("paste: typing stopped by Esc after {} characters", typed);
      return copy_and_answer(text, "typing stopped");
    }
    std::u16string units = utf16_of(utf8::next(valid, i));
    auto down = (*source)->create_keyboard_event(platform::kKeyCodeA, true);
    if (!down) return copy_and_answer(text, "CGEvent unicode keydown failed");
    // The key code is a mere carrier: the attached string is what gets inserted. Both halves of a
    // surrogate pair travel in the same event, so a character is not torn apart.
    down->set_unicode_string(units);
    keyboard.post(*down);
    auto up = (*source)->create_keyboard_event(platform::kKeyCodeA, false);
    if (!up) return copy_and_answer(text, "CGEvent unicode keyup failed");
    up->set_unicode_string(units);
    keyboard.post(*up);
    // Paces the events for the receiving application. The pauses alone add up to one second for
    // 250 characters, which is why this must not run on the main thread.
    shell::clock().sleep_for(4ms);
  }
  return PasteOutcome{true, std::nullopt};
}

}  // namespace

void set_restore_launcher(RestoreLauncher launcher) {
  std::lock_guard lock(g_mutex);
  g_launcher = std::move(launcher);
}

// Swaps in a fresh group under the lock and joins the old one outside it, so a paste made during
// the join is not blocked and starts its restore in the new group. Jobs given to a replaced
// launcher are not in the group and are not stopped here.
void stop_restores() {
  std::unique_ptr<shell::ThreadGroup> running;
  {
    std::lock_guard lock(g_mutex);
    running = std::exchange(g_restores, std::make_unique<shell::ThreadGroup>());
  }
  running->stop_and_join();
}

// ---- focused element classification ---------------------------------------------------------

std::string_view status_name(EditableStatus status) {
  switch (status) {
    case EditableStatus::Editable:
      return "editable";
    case EditableStatus::NoFocusedTextField:
      return "no focused text field";
    case EditableStatus::NoFocusedUiElement:
      return "no focused ui element";
    case EditableStatus::Unknown:
      return "unknown";
  }
  // Reached only by a value outside the enumeration.
  return "unknown";
}

namespace macos_focused_editable_status {

std::optional<platform::AxValue> copy_attr(platform::AxElement element,
                                           std::string_view attribute) {
  if (attribute.find('\0') != std::string_view::npos) return std::nullopt;
  return platform::accessibility().copy_attribute_value(element, attribute);
}

// Too long a text is refused, not cut: with a buffer of 128, 127 bytes pass and 128 give none. The
// size is tested on the whole string before the cut at the first NUL, so a long string with an
// early NUL is refused as well.
std::optional<std::string> value_as_text(const platform::AxValue& value, size_t buffer_size) {
  auto* text = std::get_if<std::string>(&value);
  if (!text || text->size() + 1 > buffer_size) return std::nullopt;
  std::string_view bytes(text->data(), std::min(text->size(), std::strlen(text->c_str())));
  return utf8::lossy(bytes);
}

std::optional<std::string> copy_string_attr(platform::AxElement element,
                                            std::string_view attribute) {
  auto value = copy_attr(element, attribute);
  if (!value) return std::nullopt;
  return value_as_text(*value, 128);
}

}  // namespace macos_focused_editable_status

// The order of the tests matters: permission, focused element, editable role, editable subrole,
// then the non-text roles. What cannot be decided is Unknown rather than a refusal, since many
// applications describe their elements poorly.
EditableStatus focused_editable_status() {
  namespace ax = macos_focused_editable_status;
  // Without the Accessibility permission the answer is the one that keeps callers from sending
  // keys, so the text ends up on the clipboard.
  if (!platform::accessibility().is_process_trusted()) return EditableStatus::NoFocusedTextField;
  auto system_wide = platform::accessibility().create_system_wide();
  if (!system_wide) return EditableStatus::NoFocusedUiElement;
  auto focused = ax::copy_attr(*system_wide, platform::kAxFocusedUIElement);
  auto* element = focused ? std::get_if<platform::AxElement>(&*focused) : nullptr;
  if (!element) return EditableStatus::NoFocusedUiElement;
  auto role = ax::copy_string_attr(*element, platform::kAxRole);
  auto subrole = ax::copy_string_attr(*element, platform::kAxSubrole);
  if (in(role, kEditableRoles)) return EditableStatus::Editable;
  // Tested before the missing role, so a secure or search field counts as editable even when its
  // role cannot be read.
  if (in(subrole, kEditableSubroles)) return EditableStatus::Editable;
  if (!role) return EditableStatus::Unknown;
  if (in(role, kNonTextRoles)) return EditableStatus::NoFocusedTextField;
  return EditableStatus::Unknown;
}

std::optional<std::string> focused_field_value() {
  if (!platform::accessibility().is_process_trusted()) return std::nullopt;
  auto element = focused_element();
  if (!element) return std::nullopt;
  auto value = macos_focused_editable_status::copy_attr(*element, platform::kAxValue);
  if (!value) return std::nullopt;
  // A field holding 512 bytes or more gives none, which paste_applied takes as "not seen": the
  // restore then waits its full time.
  return macos_focused_editable_status::value_as_text(*value, 512);
}

namespace {
// Removes the mark wherever it stands, not just at the start. Near the end substr returns fewer
// than three bytes, which cannot match, so the tail is copied as it is.
std::string without_bom(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text.substr(i, kBom.size()) == kBom) {
      i += kBom.size();
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}
}  // namespace

// Looks for the text anywhere in the field, since other content may surround it. An unreadable
// field is "not seen", while a text that is empty, or empty once its marks are removed, has
// nothing to look for and counts as applied.
bool paste_applied(const std::optional<std::string>& field_value, std::string_view text) {
  if (text.empty()) return true;
  if (!field_value) return false;
  const std::string wanted = without_bom(text);
  if (wanted.empty()) return true;
  return without_bom(*field_value).find(wanted) != std::string::npos;
}

bool focused_field_is_secure() {
  if (!platform::accessibility().is_process_trusted()) return false;
  auto element = focused_element();
  if (!element) return false;
  // An empty optional compares unequal to the name, so an unreadable subrole means not secure.
  return macos_focused_editable_status::copy_string_attr(*element, platform::kAxSubrole) ==
         "AXSecureTextField";
}

// ---- clipboard restore --------------------------------------------------------------------

bool wait_for_paste_settle(std::string_view text, const std::stop_token& stop) {
  // True means "go on", not "the text was seen": running out of time answers true as well. The
  // caller makes its own checks before it touches the clipboard.
  shell::Clock& c = shell::clock();
  // The target reads the clipboard some time after the keystroke is posted; restoring at once
  // could make it paste the old content.
  if (!c.wait_for(120ms, stop)) return false;
  // A secure field's masks say nothing of what landed (a page may read the paste key late):
  // its value is not looked at, and the restore waits the whole time.
  const bool secure = focused_field_is_secure();
  const auto landed = [&] { return !secure && paste_applied(focused_field_value(), text); };
  if (landed()) return true;
  // Counted from the first look: 120 ms + 1380 ms gives about 1.5 s in all. The deadline is tested
  // before each 40 ms wait, so the last wait may run slightly past it.
  const auto deadline = c.now() + 1380ms;
  for (;;) {
    if (c.now() >= deadline) return true;
    if (!c.wait_for(40ms, stop)) return false;
    if (landed()) return true;
  }
}

// Each test after the wait guards against overwriting something newer; failing one leaves the
// clipboard as it is. Write failures are only logged, as no caller is left to answer.
void restore_clipboard(const std::string& text, SavedClipboard saved, uint64_t generation,
                       const std::stop_token& stop) {
  if (!wait_for_paste_settle(text, stop)) return;
  // With two quick pastes the first job holds 1 and finds 2 here, so it gives up and leaves the
  // clipboard to the second.
  if (PASTE_GENERATION.load(std::memory_order_seq_cst) != generation) return;
  // When the focus is gone or uncertain, the pasted text stays on the clipboard for the user to
  // paste by hand.
  if (focused_editable_status() != EditableStatus::Editable) return;
  auto session = platform::clipboard().open();
  if (!session) return;
  auto current = (*session)->get_text();
  // Anything copied since the paste differs from the pasted text and is kept.
  if (!current || *current != text) return;
  // An empty saved content matches no branch: there was nothing to put back, so the pasted text
  // stays.
  if (auto* both = std::get_if<platform::ClipboardTextAndImage>(&saved.content)) {
    if (auto ok = (*session)->set_text_and_image(*both); !ok)
      log()->warn("paste: clipboard restore failed: {}", ok.error());
  } else if (auto* image = std::get_if<platform::ClipboardImage>(&saved.content)) {
    if (auto ok = (*session)->set_image(*image); !ok)
      log()->warn("paste: image restore failed: {}", ok.error());
  } else if (auto* previous = std::get_if<std::string>(&saved.content)) {
    if (auto ok = (*session)->set_text(*previous); !ok)
      log()->warn("paste: clipboard restore failed: {}", ok.error());
  }
}

// ---- insertion ------------------------------------------------------------------------------

shell::json to_json(const PasteOutcome& outcome) {
  shell::json out = shell::json::object();
  out["pasted"] = outcome.pasted;
  // The key is present in both cases, as null when there is no reason, to match the schema's
  // "string | null".
  out["fallback_reason"] =
      outcome.fallback_reason ? shell::json(*outcome.fallback_reason) : shell::json(nullptr);
  return out;
}

std::string clean_text(std::string_view text) {
  const std::string valid = utf8::lossy(text);
  std::string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) {
    char32_t c = utf8::next(valid, i);
    // "a\r\nb" becomes "a\nb": the carriage return goes and the line feed stays.
    if (is_control(c) && c != U'\t' && c != U'\n') continue;
    utf8::append(out, c);
  }
  return out;
}

shell::Status copy_to_clipboard(const std::string& text) {
  auto session = platform::clipboard().open();
  if (!session) return shell::fail("clipboard open: " + session.error());
  if (auto ok = (*session)->set_text(text); !ok) return shell::fail("clipboard set: " + ok.error());
  return {};
}

shell::Status post_command_shortcut(uint16_t key_code) {
  auto& keyboard = platform::keyboard();
  auto source = keyboard.create_source();
  if (!source) return shell::fail("CGEventSource::new failed");
  auto down = (*source)->create_keyboard_event(key_code, true);
  if (!down) return shell::fail("CGEvent keydown failed");
  // Command is given as a flag on both events; no press of the Command key itself is posted.
  down->set_flags(platform::kFlagCommand);
  keyboard.post(*down);
  auto up = (*source)->create_keyboard_event(key_code, false);
  if (!up) return shell::fail("CGEvent keyup failed");
  up->set_flags(platform::kFlagCommand);
  keyboard.post(*up);
  return {};
}

// Both paths get the cleaned text. frontmost_pressed matters to the clipboard path alone; typing
// goes to whatever has the focus.
shell::Result<PasteOutcome> paste_text(std::string_view text, bool unicode,
                                       const std::optional<std::string>& frontmost_pressed) {
  std::string cleaned = clean_text(text);
  if (unicode) return type_text(cleaned);
  return paste_clipboard(cleaned, frontmost_pressed);
}

// Fails with an error only until the text is on the clipboard. After that each problem is an
// outcome with pasted = false and a reason, because the user can still paste by hand.
shell::Result<PasteOutcome> paste_clipboard(const std::string& text,
                                            const std::optional<std::string>& frontmost_pressed) {
  shell::Clock& c = shell::clock();
  // 1-3: preflight, drift and the focus target line.
  auto started = c.now();
  EditableStatus status = focused_editable_status();
  long long preflight_ms = whole_ms(started);

  std::optional<std::string> at_paste;
  if (auto app = frontmost::current()) at_paste = app->bundle_id;
  // "unknown" when either side is missing; in that case no application is reactivated either.
  std::string_view drift = !frontmost_pressed || !at_paste   ? "unknown"
                           : *frontmost_pressed == *at_paste ? "stable"
                                                             : "drifted";
  log()->info("paste: focus_target pressed={} at_paste={} drift={} preflight={}",
              or_none(frontmost_pressed), or_none(at_paste), drift, status_name(status));

  // 4: bring the application of the key press back to the front.
  if (at_paste && frontmost_pressed && !frontmost_pressed->empty() &&
      *frontmost_pressed != *at_paste) {
    auto running = platform::workspace().running_applications(*frontmost_pressed);
    if (!running.empty() &&
        platform::workspace().activate(running.front(), platform::kActivateAllWindows)) {
      // Activation takes effect with a delay. The status read earlier described the other
      // application's focus, so it is read again once the switch has had time to happen.
      c.sleep_for(80ms);
      status = focused_editable_status();
      log()->info("paste: reactivated target={} preflight_after={}", *frontmost_pressed,
                  status_name(status));
    }
  }

  // 5-7: save the old content and put the text on the clipboard.
  auto session = platform::clipboard().open();
  if (!session) return shell::fail("clipboard open: " + session.error());
  // Every form the owner offers that can be put back: its text (only what really is text:
  // some owners answer a text request with an image's bytes) and its image, both when it
  // offers both.
  SavedClipboard saved;
  // Both reads must come before set_text, which replaces the clipboard's content.
  auto old_image = (*session)->get_image();
  auto old_text = (*session)->get_text();
  if (old_image && old_text) {
    saved.content = platform::ClipboardTextAndImage{std::move(*old_text), std::move(*old_image)};
  } else if (old_image) {
    saved.content = std::move(*old_image);
  } else if (old_text) {
    saved.content = std::move(*old_text);
  }
  auto set_started = c.now();
  if (auto ok = (*session)->set_text(text); !ok) return shell::fail("clipboard set: " + ok.error());
  long long set_ms = whole_ms(set_started);

  // 8: no text field: the text waits on the clipboard, no keystroke.
  if (status == EditableStatus::NoFocusedTextField) {
    // Returns before a generation is taken or a restore launched, since a restore would remove the
    // text the user still has to paste.
    log()->info("paste: clipboard skipped; preflight_ms={} set_ms={} reason={}", preflight_ms,
                set_ms, "no focused text field");
    return PasteOutcome{false, "no focused text field"};
  }

  // 9-10: Command+V.
  auto cmdv_started = c.now();
  if (auto sent = post_command_shortcut(platform::kKeyCodeV); !sent)
    return PasteOutcome{false, "paste shortcut failed: " + sent.error()};
  long long cmdv_ms = whole_ms(cmdv_started);
  log()->info("paste: clipboard done; preflight_ms={} set_ms={} cmdv_ms={}", preflight_ms, set_ms,
              cmdv_ms);

  // 11: the restore runs on its own thread; only the latest paste's may restore.
  uint64_t generation = PASTE_GENERATION.fetch_add(1, std::memory_order_seq_cst) + 1;
  // The job outlives this call, so it owns its text and saved content. RestoreJob is a
  // std::function, which requires the closure, and with it SavedClipboard, to stay copyable.
  // `mutable` lets the saved content be moved out when the job runs.
  launch_restore([text, saved = std::move(saved), generation](std::stop_token stop) mutable {
    restore_clipboard(text, std::move(saved), generation, stop);
  });

  // 12
  if (status == EditableStatus::Editable) return PasteOutcome{true, std::nullopt};
  // The keystroke was sent, but the focus was not known to be a text field, so success is not
  // claimed.
  return PasteOutcome{false, "paste target uncertain"};
}

}  // namespace paste
