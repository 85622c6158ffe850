/*
 * Runs a simulated desktop behind the keyboard, accessibility, workspace and clipboard interfaces.
 * Each interface object holds only a reference to one Desktop and reads or changes its state under
 * that desktop's mutex. A posted key event is recorded, then routed through the frontmost
 * application to its focused element, where it edits text or moves it to or from the clipboard,
 * either at once or as work queued on the timeline. Queued work runs only inside advance(). The
 * mutex is recursive because methods that hold it call others that lock it again.
 */
#include "platform/sim/desktop.h"

#include <algorithm>

#include "platform/utf8.h"

namespace platform::sim {

namespace {
// Element ids are handed out from 2 upwards and reset() does not rewind them, so this id cannot
// collide with a focused element.
constexpr uint64_t kSystemWide = 1;
using Lock = std::lock_guard<std::recursive_mutex>;
}  // namespace

// The result points into the given content, so it lasts only until that content is changed or
// destroyed; null means no text. A combined entry counts as text here and as an image in image_of.
const std::string* text_of(const ClipboardContent& content) {
  if (auto* both = std::get_if<ClipboardTextAndImage>(&content)) return &both->text;
  return std::get_if<std::string>(&content);
}

const ClipboardImage* image_of(const ClipboardContent& content) {
  if (auto* both = std::get_if<ClipboardTextAndImage>(&content)) return &both->image;
  return std::get_if<ClipboardImage>(&content);
}

// Joins surrogate pairs before encoding, since UTF-8 has to encode the whole code point rather
// than each half.
std::string utf16_to_utf8(const std::u16string& units) {
  std::string out;
  auto put = [&out](char32_t c) { utf8::append(out, c); };
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t u = units[i];
    // The bounds test comes before the look at the next unit, so a high surrogate at the very end
    // falls through to the replacement branch.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      // For example D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      put(0x10000 + ((u - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00));
      // The low half is already used; without this step it would be read again as an unpaired
      // surrogate.
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      put(0xFFFD);
    } else {
      put(u);
    }
  }
  return out;
}

// ---- the facilities -------------------------------------------------------------------------

class SimEventSource final : public EventSource {
 public:
  explicit SimEventSource(Desktop& desktop) : desktop_(desktop) {}
  // Fills in only the key code and direction; flags and text are left for the caller to set before
  // posting. The budgets belong to the desktop, so all sources draw on the same ones.
  Result<KeyEvent> create_keyboard_event(uint16_t key_code, bool key_down) override {
    Lock lock(desktop_.mutex_);
    auto& budget = key_down ? desktop_.down_budget_ : desktop_.up_budget_;
    if (budget) {
      // A spent budget stays at zero, so each later event of that direction fails too. With a
      // budget of 2, two creations succeed and the third is refused.
      if (*budget == 0) return fail("event creation refused");
      --*budget;
    }
    KeyEvent event;
    event.key_code = key_code;
    event.key_down = key_down;
    return event;
  }

 private:
  Desktop& desktop_;
};

class SimKeyboard final : public Keyboard {
 public:
  explicit SimKeyboard(Desktop& desktop) : desktop_(desktop) {}
  Result<std::unique_ptr<EventSource>> create_source() override {
    Lock lock(desktop_.mutex_);
    if (desktop_.source_fails_) return fail("event source refused");
    // Counted after the failure check, so refused sources do not show in sources_created().
    ++desktop_.sources_;
    return std::make_unique<SimEventSource>(desktop_);
  }
  void post(const KeyEvent& event) override {
    Lock lock(desktop_.mutex_);
    desktop_.post_locked(event);
  }

 private:
  Desktop& desktop_;
};

class SimAccessibility final : public Accessibility {
 public:
  explicit SimAccessibility(Desktop& desktop) : desktop_(desktop) {}
  // Only reports the flag: the other methods here do not consult it and answer even when trust is
  // off.
  bool is_process_trusted() override {
    Lock lock(desktop_.mutex_);
    return desktop_.trusted_;
  }
  std::optional<AxElement> create_system_wide() override {
    Lock lock(desktop_.mutex_);
    if (!desktop_.system_wide_) return std::nullopt;
    return AxElement{kSystemWide};
  }
  // The system-wide element answers one attribute, the focused element, and the id it returns is
  // then used to ask for role, subrole or value. Nothing is returned for an unknown id, an unset
  // attribute, an unreadable value or an element without a value.
  std::optional<AxValue> copy_attribute_value(AxElement element,
                                              std::string_view attribute) override {
    Lock lock(desktop_.mutex_);
    if (element.id == kSystemWide) {
      if (attribute != kAxFocusedUIElement) return std::nullopt;
      auto id = desktop_.frontmost_element();
      if (!id) return std::nullopt;
      return AxElement{*id};
    }
    // Looked up by id alone, so an element that has lost the focus can still be queried until
    // reset().
    auto found = desktop_.elements_.find(element.id);
    if (found == desktop_.elements_.end()) return std::nullopt;
    const ElementSpec& spec = found->second.spec;
    if (attribute == kAxRole && spec.role) return *spec.role;
    if (attribute == kAxSubrole && spec.subrole) return *spec.subrole;
    if (attribute == kAxValue && spec.value_readable) {
      if (auto* text = std::get_if<std::string>(&spec.value)) return *text;
      if (auto* number = std::get_if<double>(&spec.value)) return *number;
    }
    return std::nullopt;
  }

 private:
  Desktop& desktop_;
};

class SimWorkspace final : public Workspace {
 public:
  explicit SimWorkspace(Desktop& desktop) : desktop_(desktop) {}
  std::optional<RunningApplication> frontmost_application() override {
    Lock lock(desktop_.mutex_);
    if (!desktop_.frontmost_) return std::nullopt;
    auto app = desktop_.apps_.find(*desktop_.frontmost_);
    // bring_to_front() accepts any pid, so the frontmost one may be unknown or may have quit; both
    // count as no application.
    if (app == desktop_.apps_.end() || !app->second.running) return std::nullopt;
    return desktop_.describe(app->first, app->second);
  }
  std::vector<RunningApplication> running_applications(
      std::string_view bundle_identifier) override {
    Lock lock(desktop_.mutex_);
    std::vector<RunningApplication> found;
    // The map is ordered by pid and pids only grow, so the results come in launch order. An
    // application without a bundle id never matches.
    for (const auto& [pid, app] : desktop_.apps_) {
      if (app.running && app.spec.bundle_id && *app.spec.bundle_id == bundle_identifier)
        found.push_back(desktop_.describe(pid, app));
    }
    return found;
  }
  bool activate(const RunningApplication& application, uint64_t options) override {
    Lock lock(desktop_.mutex_);
    // Recorded before the checks, so activations() also lists requests that were refused.
    desktop_.activations_.emplace_back(application.pid, options);
    auto app = desktop_.apps_.find(application.pid);
    if (app == desktop_.apps_.end() || !app->second.running || !app->second.spec.answers_activation)
      return false;
    desktop_.frontmost_ = application.pid;
    return true;
  }

 private:
  Desktop& desktop_;
};

// Sessions keep no copy of the clipboard: each read sees its current content, including changes
// made after the session was opened.
class SimClipboardSession final : public ClipboardSession {
 public:
  explicit SimClipboardSession(Desktop& desktop) : desktop_(desktop) {}
  Result<std::string> get_text() override {
    Lock lock(desktop_.mutex_);
    if (auto* text = text_of(desktop_.clipboard_)) return *text;
    return fail("the clipboard holds no text");
  }
  Result<ClipboardImage> get_image() override {
    Lock lock(desktop_.mutex_);
    if (auto* image = image_of(desktop_.clipboard_)) return *image;
    return fail("the clipboard holds no image");
  }
  Status set_text(const std::string& text) override { return write(text); }
  Status set_image(const ClipboardImage& image) override {
    // Four entries per pixel: a 2 by 3 image needs exactly 24. A mismatch fails before anything is
    // stored or recorded.
    if (image.rgba.size() != image.width * image.height * 4)
      return fail("image size does not match its pixels");
    return write(image);
  }
  Status set_text_and_image(const ClipboardTextAndImage& content) override {
    if (content.image.rgba.size() != content.image.width * content.image.height * 4)
      return fail("image size does not match its pixels");
    return write(content);
  }

 private:
  // Shared by the three setters. The error is looked up on each write, so arming it also affects
  // sessions already open, and a failed write leaves both the clipboard and the history as they
  // were.
  Status write(ClipboardContent content) {
    Lock lock(desktop_.mutex_);
    if (desktop_.write_error_) return fail(*desktop_.write_error_);
    // The history takes its copy first, because the next line moves the content away.
    desktop_.writes_.push_back(content);
    desktop_.clipboard_ = std::move(content);
    return {};
  }
  Desktop& desktop_;
};

class SimClipboard final : public Clipboard {
 public:
  explicit SimClipboard(Desktop& desktop) : desktop_(desktop) {}
  Result<std::unique_ptr<ClipboardSession>> open() override {
    Lock lock(desktop_.mutex_);
    if (desktop_.open_error_) return fail(*desktop_.open_error_);
    return std::make_unique<SimClipboardSession>(desktop_);
  }

 private:
  Desktop& desktop_;
};

// Keeps the four facilities alive as long as the desktop, so the references handed out by the
// accessors stay valid across reset().
struct Desktop::Facilities {
  explicit Facilities(Desktop& d) : keyboard(d), accessibility(d), workspace(d), clipboard(d) {}
  SimKeyboard keyboard;
  SimAccessibility accessibility;
  SimWorkspace workspace;
  SimClipboard clipboard;
};

// ---- the desktop ----------------------------------------------------------------------------

Desktop::Desktop() : facilities_(std::make_unique<Facilities>(*this)) {}
// Defined here, where Facilities is complete, because the unique_ptr must be able to delete it.
Desktop::~Desktop() = default;

Keyboard& Desktop::keyboard() { return facilities_->keyboard; }
Accessibility& Desktop::accessibility() { return facilities_->accessibility; }
Workspace& Desktop::workspace() { return facilities_->workspace; }
Clipboard& Desktop::clipboard() { return facilities_->clipboard; }

// The pid, element and order counters carry on, so a pid or element id kept from before a reset
// never matches something created afterwards. Pending work is dropped without being run.
void Desktop::reset() {
  Lock lock(mutex_);
  apps_.clear();
  elements_.clear();
  frontmost_.reset();
  activations_.clear();
  trusted_ = true;
  system_wide_ = true;
  source_fails_ = false;
  down_budget_.reset();
  up_budget_.reset();
  sources_ = 0;
  posted_.clear();
  clipboard_ = std::monostate{};
  writes_.clear();
  open_error_.reset();
  write_error_.reset();
  now_ = Duration{0};
  scheduled_.clear();
}

int64_t Desktop::launch(AppSpec spec) {
  Lock lock(mutex_);
  int64_t pid = next_pid_++;
  apps_[pid] = App{std::move(spec)};
  return pid;
}

// The application stays in the map, only marked as not running, so its focused element can still
// be inspected with focused_element().
void Desktop::quit(int64_t pid) {
  Lock lock(mutex_);
  if (auto app = apps_.find(pid); app != apps_.end()) app->second.running = false;
  if (frontmost_ == pid) frontmost_.reset();
}

// Does not check the pid; lookups that start from the frontmost application treat an unknown or
// stopped one as absent.
void Desktop::bring_to_front(int64_t pid) {
  Lock lock(mutex_);
  frontmost_ = pid;
}

void Desktop::clear_frontmost() {
  Lock lock(mutex_);
  frontmost_.reset();
}

std::optional<int64_t> Desktop::frontmost() const {
  Lock lock(mutex_);
  return frontmost_;
}

void Desktop::focus(int64_t pid, ElementSpec element) {
  Lock lock(mutex_);
  auto& app = apps_.at(pid);  // an unknown application throws before anything is stored
  uint64_t id = next_element_++;
  elements_[id] = Element{pid, std::move(element)};
  app.focused = id;
}

void Desktop::focus_nothing(int64_t pid) {
  Lock lock(mutex_);
  apps_.at(pid).focused.reset();
}

std::optional<ElementSpec> Desktop::focused_element(int64_t pid) const {
  Lock lock(mutex_);
  auto app = apps_.find(pid);
  if (app == apps_.end() || !app->second.focused) return std::nullopt;
  // The lookup cannot fail: elements are removed only by reset(), which removes the applications
  // along with them.
  return elements_.at(*app->second.focused).spec;
}

std::string Desktop::focused_text() const {
  Lock lock(mutex_);
  if (!frontmost_) return {};
  auto element = focused_element(*frontmost_);
  if (!element) return {};
  auto* text = std::get_if<std::string>(&element->value);
  return text ? *text : std::string();
}

std::vector<std::pair<int64_t, uint64_t>> Desktop::activations() const {
  Lock lock(mutex_);
  return activations_;
}

void Desktop::set_trusted(bool trusted) {
  Lock lock(mutex_);
  trusted_ = trusted;
}

void Desktop::set_system_wide_available(bool available) {
  Lock lock(mutex_);
  system_wide_ = available;
}

void Desktop::set_event_source_fails(bool fails) {
  Lock lock(mutex_);
  source_fails_ = fails;
}

// Replaces the count left for that direction; it stays armed until set again or reset().
void Desktop::fail_key_event(bool key_down, size_t succeed) {
  Lock lock(mutex_);
  (key_down ? down_budget_ : up_budget_) = succeed;
}

std::vector<KeyEvent> Desktop::posted() const {
  Lock lock(mutex_);
  return posted_;
}

size_t Desktop::sources_created() const {
  Lock lock(mutex_);
  return sources_;
}

// Bypasses the armed errors and is not added to clipboard_writes(), which lists only what came
// through a session.
void Desktop::set_clipboard(ClipboardContent content) {
  Lock lock(mutex_);
  clipboard_ = std::move(content);
}

ClipboardContent Desktop::clipboard_content() const {
  Lock lock(mutex_);
  return clipboard_;
}

std::vector<ClipboardContent> Desktop::clipboard_writes() const {
  Lock lock(mutex_);
  return writes_;
}

void Desktop::set_clipboard_open_error(std::optional<std::string> error) {
  Lock lock(mutex_);
  open_error_ = std::move(error);
}

void Desktop::set_clipboard_write_error(std::optional<std::string> error) {
  Lock lock(mutex_);
  write_error_ = std::move(error);
}

Duration Desktop::now() const {
  Lock lock(mutex_);
  return now_;
}

// The target is fixed once at the start, then due items are taken one at a time. The queue is
// searched afresh on each turn because an action may add work, and that work also runs here if it
// falls due by the target. Advancing 100 from 0 with an item due at 30 that schedules another 40
// later runs both, at 30 and 70, and ends at 100.
void Desktop::advance(Duration by) {
  Duration target;
  {
    Lock lock(mutex_);
    target = now_ + by;
  }
  // Due work runs without the lock held, so that it may use the desktop freely.
  for (;;) {
    std::function<void()> action;
    {
      Lock lock(mutex_);
      auto next =
          std::min_element(scheduled_.begin(), scheduled_.end(), [](const auto& a, const auto& b) {
            // Items due at the same time run in the order they were scheduled.
            return a.due != b.due ? a.due < b.due : a.order < b.order;
          });
      if (next == scheduled_.end() || next->due > target) {
        now_ = std::max(now_, target);
        return;
      }
      // The clock moves to the item's due time before it runs, so delays it schedules count from
      // there. Taking the maximum keeps time from going back when an action has itself advanced
      // further.
      now_ = std::max(now_, next->due);
      // Moved out and erased before the call, so the action can change the queue and cannot run
      // twice.
      action = std::move(next->action);
      scheduled_.erase(next);
    }
    action();
  }
}

void Desktop::at(Duration delay, std::function<void()> action) {
  Lock lock(mutex_);
  schedule_locked(delay, std::move(action));
}

// Needs the mutex held. A delay of zero or less runs the action right here, under that lock and
// before the caller continues; it never enters the queue.
void Desktop::schedule_locked(Duration delay, std::function<void()> action) {
  if (delay <= Duration{0}) {
    action();
    return;
  }
  scheduled_.push_back(Scheduled{now_ + delay, next_order_++, std::move(action)});
}

RunningApplication Desktop::describe(int64_t pid, const App& app) const {
  return RunningApplication{pid, app.spec.bundle_id, app.spec.name};
}

// The single route from the frontmost application to the target of key events and of the
// system-wide focus query; a stopped or unknown application yields nothing.
std::optional<uint64_t> Desktop::frontmost_element() const {
  if (!frontmost_) return std::nullopt;
  auto app = apps_.find(*frontmost_);
  if (app == apps_.end() || !app->second.running) return std::nullopt;
  return app->second.focused;
}

// Needs the mutex held. Every event is recorded, even one that has no effect; key-ups and events
// without a focused element stop after that.
void Desktop::post_locked(const KeyEvent& event) {
  posted_.push_back(event);
  if (!event.key_down) return;
  auto target = frontmost_element();
  if (!target) return;
  uint64_t id = *target;
  const AppSpec& app = apps_.at(elements_.at(id).pid).spec;
  // Command combinations end in this branch, so they never insert their own text.
  if (event.flags & kFlagCommand) {
    if (event.key_code == kKeyCodeV) {
      // The application takes the text at once and shows it after its paste delay.
      auto* text = text_of(clipboard_);
      if (!text) return;
      // Both the text and the element id are captured now: a later clipboard or focus change does
      // not alter what is pasted or where. An id is kept rather than a pointer, and insert_text
      // looks it up again.
      schedule_locked(app.paste_delay, [this, id, pasted = *text] { insert_text(id, pasted); });
    } else if (event.key_code == kKeyCodeC) {
      // Unlike a paste, the selection is read only when the delay is over, so edits made in
      // between affect what is copied.
      schedule_locked(app.copy_delay, [this, id] { copy_selection(id); });
    }
    return;
  }
  if (!event.unicode.empty() && event.flags == 0) insert_text(id, utf16_to_utf8(event.unicode));
}

// Replaces the selection and leaves the caret after the new text. With "hello world", start 6 and
// length 5, inserting "all" gives "hello all" with the caret at 9. Takes the lock itself because
// it may run from advance(), which has released it.
void Desktop::insert_text(uint64_t element_id, const std::string& text) {
  Lock lock(mutex_);
  auto found = elements_.find(element_id);
  if (found == elements_.end()) return;
  ElementSpec& spec = found->second.spec;
  auto* value = std::get_if<std::string>(&spec.value);
  if (!value) return;  // not a text element: typing does nothing
  // The start is clamped first, so the subtraction below cannot wrap; npos becomes the end of the
  // text and the insertion appends.
  size_t start = std::min(spec.selection_start, value->size());
  size_t length = std::min(spec.selection_length, value->size() - start);
  value->replace(start, length, text);
  spec.selection_start = start + text.size();
  spec.selection_length = 0;
}

void Desktop::copy_selection(uint64_t element_id) {
  Lock lock(mutex_);
  auto found = elements_.find(element_id);
  if (found == elements_.end()) return;
  const ElementSpec& spec = found->second.spec;
  auto* value = std::get_if<std::string>(&spec.value);
  // An empty selection or one starting at or past the end leaves the clipboard alone; substr would
  // throw for a start beyond the end. A length that runs past the end is cut by substr.
  if (!value || spec.selection_length == 0 || spec.selection_start >= value->size()) return;
  // Replaces the whole content, including any image, and is not listed in clipboard_writes().
  clipboard_ = value->substr(spec.selection_start, spec.selection_length);
}

// Built on the first call, which the language makes safe when several threads arrive together.
Desktop& desktop() {
  static Desktop instance;
  return instance;
}

}  // namespace platform::sim
