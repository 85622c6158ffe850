// The simulated desktop: applications, each with a focused element of its key window (role,
// subrole, value, selection); the frontmost application; the general clipboard; the
// Accessibility trust; and what synthetic key events do to them:
//   - a Unicode key-down inserts its string into the focused element's value;
//   - Command+V inserts the clipboard's text there (after the application's paste delay);
//   - Command+C copies the selection to the clipboard (after the application's copy delay;
//     nothing is copied when nothing is selected).
// Delayed work runs on the desktop's own timeline, which moves only when advance() is called
// (tests hand it to the core as its clock); a delay of zero acts at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/accessibility.h"
#include "platform/clipboard.h"
#include "platform/keyboard.h"
#include "platform/workspace.h"

namespace platform::sim {

using Duration = std::chrono::nanoseconds;

// An element's value: none, a text or a number (a slider, a checkbox).
using ElementValue = std::variant<std::monostate, std::string, double>;

struct ElementSpec {
  std::optional<std::string> role;
  std::optional<std::string> subrole;
  ElementValue value;
  // The selection, in bytes of the text value; npos puts the caret at the end.
  size_t selection_start = std::string::npos;
  size_t selection_length = 0;
  // False: the application refuses to report "AXValue" (the text is still edited).
  bool value_readable = true;
};

struct AppSpec {
  std::optional<std::string> bundle_id;
  std::optional<std::string> name;
  bool answers_activation = true;
  Duration copy_delay{0};   // from Command+C until the selection is on the clipboard
  Duration paste_delay{0};  // from Command+V until the text shows in the element
};

// What the clipboard holds.
using ClipboardContent =
    std::variant<std::monostate, std::string, ClipboardImage, ClipboardTextAndImage>;
// Its text and its image, each when it offers one.
const std::string* text_of(const ClipboardContent& content);
const ClipboardImage* image_of(const ClipboardContent& content);

class Desktop {
 public:
  Desktop();
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // Back to an empty desktop: no applications, an empty clipboard, trusted, time zero, no
  // failures armed, nothing posted.
  void reset();

  // Applications. launch answers the new application's process id; it is not frontmost
  // until brought to the front.
  int64_t launch(AppSpec spec);
  void quit(int64_t pid);
  void bring_to_front(int64_t pid);
  void clear_frontmost();
  std::optional<int64_t> frontmost() const;
  // Moves the focus inside an application to a new element (the old one keeps its state).
  void focus(int64_t pid, ElementSpec element);
  void focus_nothing(int64_t pid);
  // The focused element of an application, as it is now.
  std::optional<ElementSpec> focused_element(int64_t pid) const;
  // The text value of the frontmost application's focused element ("" when none).
  std::string focused_text() const;
  // Every activation asked of an application: (pid, options).
  std::vector<std::pair<int64_t, uint64_t>> activations() const;

  // Accessibility
  void set_trusted(bool trusted);
  void set_system_wide_available(bool available);

  // Keyboard: an event source that cannot be created; the key-down (or key-up) creation that
  // fails after `succeed` successful ones of that direction.
  void set_event_source_fails(bool fails);
  void fail_key_event(bool key_down, size_t succeed);
  std::vector<KeyEvent> posted() const;
  size_t sources_created() const;

  // Clipboard
  void set_clipboard(ClipboardContent content);
  ClipboardContent clipboard_content() const;
  // Every content written by the core, in order.
  std::vector<ClipboardContent> clipboard_writes() const;
  void set_clipboard_open_error(std::optional<std::string> error);
  void set_clipboard_write_error(std::optional<std::string> error);

  // Time
  Duration now() const;
  // Moves the timeline forward, running due work in time order.
  void advance(Duration by);
  // Runs a test's action once the timeline reaches now + delay.
  void at(Duration delay, std::function<void()> action);

  // The facilities, as the platform selectors hand them out.
  Keyboard& keyboard();
  Accessibility& accessibility();
  Workspace& workspace();
  Clipboard& clipboard();

 private:
  friend class SimKeyboard;
  friend class SimEventSource;
  friend class SimAccessibility;
  friend class SimWorkspace;
  friend class SimClipboard;
  friend class SimClipboardSession;

  struct App {
    AppSpec spec;
    bool running = true;
    std::optional<uint64_t> focused;  // element id
  };
  struct Element {
    int64_t pid = 0;
    ElementSpec spec;
  };
  struct Scheduled {
    Duration due;
    uint64_t order;
    std::function<void()> action;
  };

  // Called with mutex_ held.
  RunningApplication describe(int64_t pid, const App& app) const;
  std::optional<uint64_t> frontmost_element() const;
  void post_locked(const KeyEvent& event);
  void schedule_locked(Duration delay, std::function<void()> action);
  void insert_text(uint64_t element_id, const std::string& text);
  void copy_selection(uint64_t element_id);

  mutable std::recursive_mutex mutex_;
  std::map<int64_t, App> apps_;
  std::map<uint64_t, Element> elements_;
  std::optional<int64_t> frontmost_;
  int64_t next_pid_ = 100;
  uint64_t next_element_ = 2;  // 1 is the system-wide element
  std::vector<std::pair<int64_t, uint64_t>> activations_;
  bool trusted_ = true;
  bool system_wide_ = true;
  bool source_fails_ = false;
  std::optional<size_t> down_budget_, up_budget_;
  size_t sources_ = 0;
  std::vector<KeyEvent> posted_;
  ClipboardContent clipboard_;
  std::vector<ClipboardContent> writes_;
  std::optional<std::string> open_error_, write_error_;
  Duration now_{0};
  uint64_t next_order_ = 0;
  std::vector<Scheduled> scheduled_;

  struct Facilities;
  std::unique_ptr<Facilities> facilities_;
};

// The one simulated desktop of the process.
Desktop& desktop();

// UTF-16 code units to UTF-8 (unpaired surrogates become U+FFFD).
std::string utf16_to_utf8(const std::u16string& units);

}  // namespace platform::sim
