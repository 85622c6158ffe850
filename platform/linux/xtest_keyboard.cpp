#include "platform/linux/xtest_keyboard.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::x11 {
namespace {

using namespace std::chrono_literals;

// Spare keycodes used round-robin, so a keycode is remapped only many characters after its
// last use and a client that translates a key event late still finds the right keysym.
constexpr size_t kMaxSpare = 32;

std::vector<char32_t> code_points(const std::u16string& units) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      out.push_back(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      out.push_back(0xFFFD);
    } else {
      out.push_back(u);
    }
  }
  return out;
}

class XTestKeyboard;

class XTestSource final : public EventSource {
 public:
  explicit XTestSource(XTestKeyboard& keyboard) : keyboard_(keyboard) {}
  ~XTestSource() override;
  Result<KeyEvent> create_keyboard_event(uint16_t key_code, bool key_down) override {
    KeyEvent event;
    event.key_code = key_code;
    event.key_down = key_down;
    return event;
  }

 private:
  XTestKeyboard& keyboard_;
};

class XTestKeyboard final : public Keyboard {
 public:
  explicit XTestKeyboard(X11Workspace& workspace) : workspace_(workspace) {}

  Result<std::unique_ptr<EventSource>> create_source() override {
    std::lock_guard lock(mutex_);
    if (!display_) {
      auto opened = open_display();
      if (!opened) return fail(opened.error());
      int event_base, error_base, major, minor;
      if (!XTestQueryExtension(opened->get(), &event_base, &error_base, &major, &minor))
        return fail("the X server has no XTest extension");
      display_ = std::move(*opened);
    }
    ++sources_;
    return std::unique_ptr<EventSource>(std::make_unique<XTestSource>(*this));
  }

  void post(const KeyEvent& event) override {
    // Asked before taking the lock: the workspace has a connection of its own.
    const bool chord = event.unicode.empty() && (event.flags & kFlagCommand) &&
                       (event.key_code == kKeyCodeV || event.key_code == kKeyCodeC);
    const bool terminal = chord && event.key_down && workspace_.active_is_terminal();
    std::lock_guard lock(mutex_);
    if (!display_) return;
    if (!event.unicode.empty()) {
      for (char32_t c : code_points(event.unicode)) type(c, event.key_down);
    } else if (chord) {
      send_chord(event.key_code == kKeyCodeV ? XK_v : XK_c, event.key_down, terminal);
    }
  }

  // The last event source is gone: clear the spare keycodes.
  void release_source() {
    std::lock_guard lock(mutex_);
    if (--sources_ > 0 || !display_ || mapped_.empty()) return;
    // Clients translate key events when they read them; give them a moment for the last ones.
    std::this_thread::sleep_for(30ms);
    for (auto& [keycode, keysym] : mapped_) {
      KeySym none = NoSymbol;
      XChangeKeyboardMapping(display_.get(), keycode, 1, &none, 1);
    }
    mapped_.clear();
    by_keysym_.clear();
    XSync(display_.get(), False);
  }

 private:
  void find_spares() {
    if (!spares_.empty()) return;
    Display* d = display_.get();
    int min_code = 0, max_code = 0;
    XDisplayKeycodes(d, &min_code, &max_code);
    int per = 0;
    KeySym* map = XGetKeyboardMapping(d, min_code, max_code - min_code + 1, &per);
    if (!map) return;
    for (int code = max_code; code >= min_code && spares_.size() < kMaxSpare; --code) {
      bool empty = true;
      for (int i = 0; i < per; ++i) empty = empty && map[(code - min_code) * per + i] == NoSymbol;
      if (empty) spares_.push_back(static_cast<unsigned char>(code));
    }
    XFree(map);
  }

  // The keycode that types `keysym` now, mapping a spare one when needed.
  unsigned int keycode_for(KeySym keysym) {
    if (auto it = by_keysym_.find(keysym); it != by_keysym_.end()) return it->second;
    find_spares();
    if (spares_.empty()) return 0;
    unsigned char keycode = spares_[next_spare_++ % spares_.size()];
    if (auto old = mapped_.find(keycode); old != mapped_.end()) {
      by_keysym_.erase(old->second);
      // The keycode typed another character a moment ago: let a busy client translate that
      // event before its keysym changes.
      std::this_thread::sleep_for(30ms);
    }
    // Both levels carry the keysym, so Shift or Caps Lock held by the user changes nothing.
    KeySym syms[2] = {keysym, keysym};
    XChangeKeyboardMapping(display_.get(), keycode, 2, syms, 1);
    XSync(display_.get(), False);
    mapped_[keycode] = keysym;
    by_keysym_[keysym] = keycode;
    return keycode;
  }

  void type(char32_t c, bool down) {
    KeySym keysym = keysym_for(c);
    unsigned int keycode = down ? keycode_for(keysym) : 0;
    if (!down) {
      auto it = by_keysym_.find(keysym);
      if (it == by_keysym_.end()) return;
      keycode = it->second;
    }
    if (keycode == 0) return;
    XTestFakeKeyEvent(display_.get(), keycode, down ? True : False, CurrentTime);
    XSync(display_.get(), False);
  }

  // The chord goes out with exactly Control (and Shift for a terminal) down: modifiers the user
  // still holds (the rest of a Command Mode chord, say) would make it another combination, so
  // they are up for the chord and down again after it, and what the user held stays held.
  void send_chord(KeySym key, bool down, bool terminal) {
    Display* d = display_.get();
    if (down) {
      chord_key_ = XKeysymToKeycode(d, key);
      if (chord_key_ == 0) chord_key_ = keycode_for(key);
      unsigned int control = XKeysymToKeycode(d, XK_Control_L);
      if (chord_key_ == 0 || control == 0) {
        chord_key_ = 0;
        return;
      }
      const HeldModifiers held = held_modifiers(d);
      lifted_ = held.others;
      if (!terminal) lifted_.insert(lifted_.end(), held.shift.begin(), held.shift.end());
      pressed_.clear();
      if (held.control.empty()) pressed_.push_back(control);
      if (terminal && held.shift.empty()) {
        if (unsigned int shift = XKeysymToKeycode(d, XK_Shift_L)) pressed_.push_back(shift);
      }
      for (unsigned int k : lifted_) XTestFakeKeyEvent(d, k, False, CurrentTime);
      for (unsigned int k : pressed_) XTestFakeKeyEvent(d, k, True, CurrentTime);
      XTestFakeKeyEvent(d, chord_key_, True, CurrentTime);
    } else {
      if (chord_key_ == 0) return;
      XTestFakeKeyEvent(d, chord_key_, False, CurrentTime);
      for (auto k = pressed_.rbegin(); k != pressed_.rend(); ++k)
        XTestFakeKeyEvent(d, *k, False, CurrentTime);
      for (unsigned int k : lifted_) XTestFakeKeyEvent(d, k, True, CurrentTime);
      pressed_.clear();
      lifted_.clear();
    }
    XSync(d, False);
  }

  struct HeldModifiers {
    std::vector<unsigned int> control, shift, others;
  };

  // The keycodes of the modifier keys down now, by kind (locks excluded: their state is no key
  // held).
  static HeldModifiers held_modifiers(Display* d) {
    HeldModifiers held;
    char keys[32] = {};
    XQueryKeymap(d, keys);
    XModifierKeymap* map = XGetModifierMapping(d);
    if (!map) return held;
    for (int index = 0; index < 8; ++index) {
      if (index == LockMapIndex) continue;
      auto& into = index == ControlMapIndex ? held.control
                   : index == ShiftMapIndex ? held.shift
                                            : held.others;
      for (int i = 0; i < map->max_keypermod; ++i) {
        const unsigned int k = map->modifiermap[index * map->max_keypermod + i];
        if (k != 0 && (keys[k / 8] & (1 << (k % 8))) &&
            std::find(into.begin(), into.end(), k) == into.end())
          into.push_back(k);
      }
    }
    XFreeModifiermap(map);
    return held;
  }

  X11Workspace& workspace_;
  std::mutex mutex_;
  DisplayPtr display_;
  int sources_ = 0;
  std::vector<unsigned char> spares_;
  size_t next_spare_ = 0;
  std::map<unsigned char, KeySym> mapped_;
  std::map<KeySym, unsigned char> by_keysym_;
  unsigned int chord_key_ = 0;
  std::vector<unsigned int> lifted_;   // held modifiers let up for the chord
  std::vector<unsigned int> pressed_;  // modifiers pressed for the chord
};

XTestSource::~XTestSource() { keyboard_.release_source(); }

}  // namespace

unsigned long keysym_for(char32_t c) {
  if (c == U'\n') return XK_Return;
  if (c == U'\t') return XK_Tab;
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  return 0x01000000 + c;
}

std::unique_ptr<Keyboard> make_xtest_keyboard(X11Workspace& workspace) {
  return std::make_unique<XTestKeyboard>(workspace);
}

}  // namespace platform::x11
