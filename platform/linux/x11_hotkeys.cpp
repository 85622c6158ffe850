#include "platform/linux/x11_hotkeys.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
// Xlib defines Status as a macro; here it means the platform layer's result type.
#undef Status
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/handle.h"

namespace platform {
namespace {

using DisplayHandle = Handle<Display, XCloseDisplay>;

// The keysym of each main key code the accelerator parser produces.
KeySym keysym_of(const std::string& code) {
  if (code.size() == 4 && code.starts_with("Key")) return XK_a + (code[3] - 'A');
  if (code.size() == 6 && code.starts_with("Digit")) return XK_0 + (code[5] - '0');
  if (code.size() == 7 && code.starts_with("Numpad") && code[6] >= '0' && code[6] <= '9') {
    return XK_KP_0 + (code[6] - '0');
  }
  if (code.size() >= 2 && code[0] == 'F' &&
      code.find_first_not_of("0123456789", 1) == std::string::npos) {
    int n = std::atoi(code.c_str() + 1);
    if (n >= 1 && n <= 24) return XK_F1 + (n - 1);
  }
  static const std::map<std::string, KeySym> named{
      {"NumpadAdd", XK_KP_Add},
      {"NumpadDecimal", XK_KP_Decimal},
      {"NumpadDivide", XK_KP_Divide},
      {"NumpadEnter", XK_KP_Enter},
      {"NumpadEqual", XK_KP_Equal},
      {"NumpadMultiply", XK_KP_Multiply},
      {"NumpadSubtract", XK_KP_Subtract},
      {"ArrowUp", XK_Up},
      {"ArrowDown", XK_Down},
      {"ArrowLeft", XK_Left},
      {"ArrowRight", XK_Right},
      {"Space", XK_space},
      {"Enter", XK_Return},
      {"Tab", XK_Tab},
      {"Backspace", XK_BackSpace},
      {"Delete", XK_Delete},
      {"Escape", XK_Escape},
      {"Home", XK_Home},
      {"End", XK_End},
      {"PageUp", XK_Prior},
      {"PageDown", XK_Next},
      {"Insert", XK_Insert},
      {"Backquote", XK_grave},
      {"Backslash", XK_backslash},
      {"BracketLeft", XK_bracketleft},
      {"BracketRight", XK_bracketright},
      {"Comma", XK_comma},
      {"Equal", XK_equal},
      {"Minus", XK_minus},
      {"Period", XK_period},
      {"Quote", XK_apostrophe},
      {"Semicolon", XK_semicolon},
      {"Slash", XK_slash},
  };
  auto it = named.find(code);
  return it == named.end() ? NoSymbol : it->second;
}

unsigned int x_modifiers(uint32_t modifiers) {
  unsigned int m = 0;
  if (modifiers & kShift) m |= ShiftMask;
  if (modifiers & kControl) m |= ControlMask;
  if (modifiers & kAlt) m |= Mod1Mask;
  if (modifiers & kSuper) m |= Mod4Mask;
  return m;
}

// NumLock is Mod2 on every common layout; CapsLock is Lock.
constexpr unsigned int kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
constexpr unsigned int kRelevant = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
constexpr unsigned int kLocks = LockMask | Mod2Mask;

// The main keys whose autorepeat a run turned off (see update_repeat) are recorded on the root
// window, in a property named after an unmapped window of the run's own connection (marked as
// such); the server destroys that window when the connection goes. A later start turns
// autorepeat on again for what a run that is gone left off.
constexpr std::string_view kRepeatRecordPrefix = "_TALVO_REPEAT_OFF_";
constexpr const char* kRepeatOwnerMarker = "_TALVO_HOTKEYS_OWNER";

Atom intern(Display* display, const std::string& name) {
  return XInternAtom(display, name.c_str(), False);
}

std::string repeat_record_name(Window owner) {
  char hex[2 * sizeof(Window)];
  auto end = std::to_chars(hex, hex + sizeof hex, owner, 16).ptr;
  return std::string(kRepeatRecordPrefix) + std::string(hex, end);
}

// A CARDINAL property's items, at most `limit`; empty when it is absent or of another kind.
std::vector<unsigned long> read_cardinals(Display* display, Window window, Atom property,
                                          long limit) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* raw = nullptr;
  if (XGetWindowProperty(display, window, property, 0, limit, False, XA_CARDINAL, &type, &format,
                         &count, &after, &raw) != Success) {
    return {};
  }
  const Handle<unsigned char, XFree> owned(raw);
  if (type != XA_CARDINAL || format != 32 || !raw) return {};
  const auto* items = reinterpret_cast<const unsigned long*>(raw);
  return {items, items + count};
}

// For the core keyboard and every keyboard attached to it.
void set_key_repeat(Display* display, KeyCode keycode, bool on) {
  XKeyboardControl control{};
  control.key = keycode;
  control.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
  XChangeKeyboardControl(display, KBKey | KBAutoRepeatMode, &control);
}

// Turns autorepeat on again for the keys that runs whose connection is gone left off.
void restore_leftover_repeat(Display* display, Window root) {
  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned int child_count = 0;
  if (!XQueryTree(display, root, &root_return, &parent, &children, &child_count)) return;
  const Handle<Window, XFree> owned_children(children);
  const Atom marker = intern(display, kRepeatOwnerMarker);
  int count = 0;
  const Handle<Atom, XFree> props(XListProperties(display, root, &count));
  for (int i = 0; props && i < count; ++i) {
    const Handle<char, XFree> name(XGetAtomName(display, props.get()[i]));
    if (!name) continue;
    const std::string_view text(name.get());
    if (!text.starts_with(kRepeatRecordPrefix)) continue;
    const Window owner = std::strtoul(text.substr(kRepeatRecordPrefix.size()).data(), nullptr, 16);
    const bool running =
        owner != 0 &&
        std::find(children, children + child_count, owner) != children + child_count &&
        !read_cardinals(display, owner, marker, 1).empty();
    if (running) continue;
    for (unsigned long keycode : read_cardinals(display, root, props.get()[i], 256)) {
      if (keycode >= 8 && keycode <= 255)
        set_key_repeat(display, static_cast<KeyCode>(keycode), true);
    }
    XDeleteProperty(display, root, props.get()[i]);
  }
}

// Errors of grab requests are collected here; Xlib's error handler is process-wide.
std::mutex g_error_mutex;
int g_last_error = 0;
int record_error(Display* /*display*/, XErrorEvent* event) {
  g_last_error = event->error_code;
  return 0;
}

// The XInput extension's opcode when the server has XInput 2.2 (raw events reach root-window
// selections whatever grabs are active), else 0.
int raw_events_opcode(Display* display) {
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) return 0;
  int major = 2, minor = 2;
  if (XIQueryVersion(display, &major, &minor) != Success) return 0;
  return major > 2 || (major == 2 && minor >= 2) ? opcode : 0;
}

class X11Hotkeys final : public GlobalHotkeys {
 public:
  X11Hotkeys(DisplayHandle display, UniqueFd wake_read, UniqueFd wake_write)
      : display_(std::move(display)),
        root_(DefaultRootWindow(display_.get())),
        wake_read_(std::move(wake_read)),
        wake_write_(std::move(wake_write)),
        xi_opcode_(raw_events_opcode(display_.get())) {
    // Held keys repeat only their press, without synthetic releases in between.
    XkbSetDetectableAutoRepeat(display_.get(), True, nullptr);
    if (xi_opcode_ != 0) {
      unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
      XISetMask(bits, XI_RawKeyRelease);
      XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
      XISelectEvents(display_.get(), root_, &mask, 1);
      follow_modifiers();
    }
    XFlush(display_.get());
    thread_ = std::thread([this] { loop(); });
  }

  ~X11Hotkeys() override {
    wake('q');
    thread_.join();
    {
      std::lock_guard lock(mutex_);
      for (const auto& g : grabs_) ungrab(g.keycode, g.mods);
      for (KeyCode keycode : repeat_off_) set_key_repeat(display_.get(), keycode, true);
      if (owner_ != 0) {
        XDeleteProperty(display_.get(), root_, record_);
        XDestroyWindow(display_.get(), owner_);
      }
      XSync(display_.get(), False);
    }
  }

  void set_handler(Handler handler) override {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

  Status register_combo(const KeyCombo& combo) override {
    KeySym sym = keysym_of(combo.code);
    if (sym == NoSymbol) return fail("no X11 key for " + combo.code);
    std::lock_guard lock(mutex_);
    KeyCode keycode = XKeysymToKeycode(display_.get(), sym);
    if (keycode == 0) return fail("the keyboard has no key for " + combo.code);
    unsigned int mods = x_modifiers(combo.modifiers);
    for (const auto& g : grabs_) {
      if (g.keycode == keycode && g.mods == mods)
        return fail(describe(combo) + " is already registered");
    }
    int error = 0;
    {
      std::lock_guard errors(g_error_mutex);
      g_last_error = 0;
      auto previous = XSetErrorHandler(record_error);
      for (unsigned int lock_bits : kLockVariants) {
        XGrabKey(display_.get(), keycode, mods | lock_bits, root_, False, GrabModeAsync,
                 GrabModeAsync);
      }
      XSync(display_.get(), False);
      error = g_last_error;
      wake('n');
      if (error != 0) {
        ungrab(keycode, mods);
        XSync(display_.get(), False);
      }
      XSetErrorHandler(previous);
    }
    if (error == BadAccess) return fail(describe(combo) + " is held by another application");
    if (error != 0) return fail("XGrabKey failed with X error " + std::to_string(error));
    grabs_.push_back({combo, keycode, mods, false});
    update_repeat();
    return {};
  }

  Status unregister_combo(const KeyCombo& combo) override {
    std::lock_guard lock(mutex_);
    for (auto it = grabs_.begin(); it != grabs_.end(); ++it) {
      if (it->combo == combo) {
        ungrab(it->keycode, it->mods);
        XSync(display_.get(), False);
        wake('n');
        grabs_.erase(it);
        update_repeat();
        return {};
      }
    }
    return fail(describe(combo) + " is not registered");
  }

 private:
  struct Grab {
    KeyCombo combo;
    KeyCode keycode;
    unsigned int mods;
    bool down;
  };

  // Wakes the event thread: 'q' ends it; 'n' makes it read events that a request of another
  // thread moved into Xlib's queue (the connection is then no longer readable for them).
  void wake(char c) { [[maybe_unused]] auto n = write(wake_write_.get(), &c, 1); }

  void ungrab(KeyCode keycode, unsigned int mods) {
    for (unsigned int lock_bits : kLockVariants)
      XUngrabKey(display_.get(), keycode, mods | lock_bits, root_);
  }

  // Clears what runs that are gone left, makes this run's record and follows the modifiers that
  // passive grabs compare with.
  void follow_modifiers() {
    Display* d = display_.get();
    int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!XkbQueryExtension(d, &opcode, &xkb_event_, &error, &major, &minor)) {
      xkb_event_ = -1;
      return;
    }
    {
      // An owner window may go between the listing and its read (BadWindow, recorded here).
      std::lock_guard errors(g_error_mutex);
      auto previous = XSetErrorHandler(record_error);
      restore_leftover_repeat(d, root_);
      XSync(d, False);
      XSetErrorHandler(previous);
    }
    owner_ = XCreateWindow(d, root_, -1, -1, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent, 0,
                           nullptr);
    const long pid = getpid();
    XChangeProperty(d, owner_, intern(d, kRepeatOwnerMarker), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    record_ = intern(d, repeat_record_name(owner_));
    XkbSelectEventDetails(d, XkbUseCoreKbd, XkbStateNotify, XkbCompatGrabModsMask,
                          XkbCompatGrabModsMask);
    XkbStateRec state{};
    if (XkbGetState(d, XkbUseCoreKbd, &state) == Success) mods_ = state.compat_grab_mods;
    update_repeat();
  }

  // While the modifiers of a combination are down, its main key does not autorepeat: each
  // repeated press would take the passive grab again, and letting it go again would make the
  // focused window lose and regain the focus at every repeat. The server decides whether a held
  // key repeats when it goes down, so repeat is turned off as soon as the modifiers are down
  // (without waiting for any reply: the key may follow them within a millisecond) and on again
  // when they are not. A key whose autorepeat was already off is left as it is.
  void update_repeat() {
    if (xkb_event_ < 0) return;
    Display* d = display_.get();
    std::vector<KeyCode> armed;
    for (const auto& g : grabs_) {
      if (g.mods == (mods_ & ~kLocks)) armed.push_back(g.keycode);
    }
    const auto listed = [](const std::vector<KeyCode>& v, KeyCode k) {
      return std::find(v.begin(), v.end(), k) != v.end();
    };
    const size_t turned_on = std::erase_if(repeat_off_, [&](KeyCode keycode) {
      if (listed(armed, keycode)) return false;
      set_key_repeat(d, keycode, true);
      return true;
    });
    std::vector<KeyCode> turn_off;
    for (KeyCode keycode : armed) {
      const bool repeats = (auto_repeats_[keycode / 8] >> (keycode % 8)) & 1;
      if (repeats && !listed(repeat_off_, keycode) && !listed(turn_off, keycode))
        turn_off.push_back(keycode);
    }
    if (turned_on > 0 || !turn_off.empty()) {
      repeat_off_.insert(repeat_off_.end(), turn_off.begin(), turn_off.end());
      // The record first, so that a crash never leaves a key off that it does not list.
      if (repeat_off_.empty()) {
        XDeleteProperty(d, root_, record_);
      } else {
        std::vector<long> items(repeat_off_.begin(), repeat_off_.end());
        XChangeProperty(d, root_, record_, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(items.data()),
                        static_cast<int>(items.size()));
      }
      for (KeyCode keycode : turn_off) set_key_repeat(d, keycode, false);
      XFlush(d);
    }
    // The keys' autorepeat as the user has it, for the next time: read while nothing is armed.
    if (armed.empty()) {
      XKeyboardState state{};
      XGetKeyboardControl(d, &state);
      std::copy(std::begin(state.auto_repeats), std::end(state.auto_repeats), auto_repeats_);
    }
  }

  void loop() {
    pollfd fds[2] = {{ConnectionNumber(display_.get()), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    while (true) {
      std::vector<std::pair<KeyCombo, KeyState>> reports;
      Handler handler;
      {
        std::lock_guard lock(mutex_);
        while (XPending(display_.get()) > 0) {
          XEvent event;
          XNextEvent(display_.get(), &event);
          if (event.type == KeyPress || event.type == KeyRelease) {
            on_key(event.xkey, reports);
          } else if (event.type == GenericEvent && event.xcookie.extension == xi_opcode_ &&
                     XGetEventData(display_.get(), &event.xcookie)) {
            if (event.xcookie.evtype == XI_RawKeyRelease) {
              on_release(static_cast<XIRawEvent*>(event.xcookie.data)->detail, reports);
            }
            XFreeEventData(display_.get(), &event.xcookie);
          } else if (event.type == xkb_event_) {
            const auto& xkb = reinterpret_cast<const XkbEvent&>(event);
            if (xkb.any.xkb_type == XkbStateNotify) {
              mods_ = xkb.state.compat_grab_mods;
              update_repeat();
            }
          }
        }
        handler = handler_;
      }
      // Reported outside the lock: the handler may register or release combinations.
      if (handler) {
        for (const auto& [combo, state] : reports) handler(combo, state);
      }
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents & POLLIN) {
        char c = 0;
        if (read(wake_read_.get(), &c, 1) == 1 && c == 'q') return;
      }
    }
  }

  void on_key(const XKeyEvent& key, std::vector<std::pair<KeyCombo, KeyState>>& reports) {
    const unsigned int mods = key.state & kRelevant;
    bool grabbed = false;
    for (auto& g : grabs_) {
      if (g.keycode != key.keycode) continue;
      if (key.type == KeyPress && g.mods == mods) {
        grabbed = true;
        if (!g.down) {
          g.down = true;
          reports.emplace_back(g.combo, KeyState::Pressed);
        }
      }
    }
    if (key.type == KeyRelease) on_release(static_cast<int>(key.keycode), reports);
    // A passive grab keeps the whole keyboard grabbed by us while its key is held, so keys the
    // core sends meanwhile (the copy of a Command Mode capture) would never reach the focused
    // application. With raw events telling the release, the grab is let go at once; an
    // autorepeated press takes it again and is let go the same way.
    if (grabbed && xi_opcode_ != 0) XUngrabKeyboard(display_.get(), CurrentTime);
  }

  // The modifiers may already be up when the main key is released.
  void on_release(int keycode, std::vector<std::pair<KeyCombo, KeyState>>& reports) {
    for (auto& g : grabs_) {
      if (g.keycode == keycode && g.down) {
        g.down = false;
        reports.emplace_back(g.combo, KeyState::Released);
      }
    }
  }

  DisplayHandle display_;
  Window root_;
  UniqueFd wake_read_;
  UniqueFd wake_write_;
  int xi_opcode_;
  // XKB's event code; -1 when the main keys' autorepeat is left alone.
  int xkb_event_ = -1;
  Window owner_ = 0;
  Atom record_ = 0;
  // The modifiers passive grabs compare with, as XKB last reported them.
  unsigned int mods_ = 0;
  // Keys whose autorepeat this run turned off.
  std::vector<KeyCode> repeat_off_;
  // Each key's autorepeat bit as last read while no combination was armed.
  char auto_repeats_[32] = {};
  std::mutex mutex_;
  Handler handler_;
  std::vector<Grab> grabs_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<GlobalHotkeys> make_x11_global_hotkeys(const char* display_name,
                                                       std::string* why_not) {
  static std::once_flag threads;
  std::call_once(threads, [] { XInitThreads(); });
  const char* name = display_name ? display_name : std::getenv("DISPLAY");
  if (!name || !*name) {
    if (why_not) *why_not = "global hot keys need an X11 display; DISPLAY is not set";
    return nullptr;
  }
  DisplayHandle display(XOpenDisplay(name));
  if (!display) {
    if (why_not)
      *why_not = std::string("global hot keys need an X11 display; cannot open display ") + name;
    return nullptr;
  }
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) {
    if (why_not) *why_not = "global hot keys: pipe failed";
    return nullptr;
  }
  return std::make_unique<X11Hotkeys>(std::move(display), UniqueFd(pipe_fds[0]),
                                      UniqueFd(pipe_fds[1]));
}

std::unique_ptr<GlobalHotkeys> make_x11_global_hotkeys(std::string* why_not) {
  return make_x11_global_hotkeys(nullptr, why_not);
}

}  // namespace platform
