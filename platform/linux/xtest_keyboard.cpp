#include "platform/linux/xtest_keyboard.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace platform::x11 {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every empty keycode up to this many serves as a spare.
constexpr size_t kMaxSpare = 64;
// After a mapping change, clients fetch the new map when they read the change's notice; a key
// pressed before that reads as the old keysym. Pressed keys wait this long after a change.
constexpr auto kApplyMap = 30ms;
// A busy client translates a key event when it reads it, which may be well after the press: a
// spare keycode keeps its keysym at least this long after its last press.
constexpr auto kKeepMapped = 200ms;
// The spare keycodes are cleared this long after the last event source is gone.
constexpr auto kClearAfter = 500ms;
// How far ahead in the planned text a batch of mappings looks.
constexpr size_t kLookahead = 512;

std::vector<char32_t> code_points(std::u16string_view units) {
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

// Characters are typed with the key that already gives them when no modifier is in effect
// (so most text changes no mapping at all), otherwise with a spare keycode mapped to their
// keysym. Spare mappings are changed in batches chosen from the text still to come: one
// change maps as many of the next needed characters as there are spares, evicting the keysyms
// needed latest, so a long text remaps rarely (every change notifies every X client).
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
      clearer_ = std::jthread([this](std::stop_token stop) { clear_when_idle(stop); });
    }
    ++sources_;
    clear_at_.reset();
    return std::unique_ptr<EventSource>(std::make_unique<XTestSource>(*this));
  }

  void will_type(std::u16string_view units) override {
    std::lock_guard lock(mutex_);
    plan_.clear();
    for (char32_t c : code_points(units)) plan_.push_back(keysym_for(c));
    plan_pos_ = 0;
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

  // The last event source is gone: the spare keycodes are cleared a moment later, so that a
  // client still reading the last keys finds them mapped, and a typing run that follows at
  // once finds its keys mapped still.
  void release_source() {
    std::lock_guard lock(mutex_);
    if (--sources_ > 0) return;
    plan_.clear();
    plan_pos_ = 0;
    layout_.reset();
    clear_at_ = Clock::now() + kClearAfter;
    wake_.notify_all();
  }

 private:
  void clear_when_idle(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      if (sources_ == 0 && clear_at_) {
        if (Clock::now() >= *clear_at_) {
          clear_spares();
          clear_at_.reset();
          continue;
        }
        const auto until = *clear_at_;
        wake_.wait_until(lock, stop, until, [] { return false; });
      } else {
        wake_.wait(lock, stop, [this] { return sources_ == 0 && clear_at_.has_value(); });
      }
    }
    // The process ends: no mapping stays changed.
    clear_spares();
  }

  void clear_spares() {
    if (!display_ || mapped_.empty()) return;
    std::vector<unsigned char> codes;
    for (const auto& entry : mapped_) codes.push_back(entry.first);
    write_mappings(codes, [](unsigned char) -> KeySym { return NoSymbol; });
    mapped_.clear();
    by_keysym_.clear();
    XSync(display_.get(), False);
  }

  // Changes the keysyms of `codes` with one request per run of adjacent keycodes.
  void write_mappings(std::vector<unsigned char> codes,
                      const std::function<KeySym(unsigned char)>& keysym) {
    std::sort(codes.begin(), codes.end());
    for (size_t i = 0; i < codes.size();) {
      size_t j = i + 1;
      while (j < codes.size() && codes[j] == codes[j - 1] + 1) ++j;
      std::vector<KeySym> syms;
      for (size_t k = i; k < j; ++k) {
        // Both levels carry the keysym, so Shift or Caps Lock held by the user changes nothing.
        const KeySym sym = keysym(codes[k]);
        syms.push_back(sym);
        syms.push_back(sym);
      }
      XChangeKeyboardMapping(display_.get(), codes[i], 2, syms.data(), static_cast<int>(j - i));
      i = j;
    }
  }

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

  // The keys of the current group by the keysym they give with no modifier; none while a
  // modifier (other than Num Lock) is in effect, since it could change what they give.
  const std::map<KeySym, unsigned char>* plain_keys() {
    Display* d = display_.get();
    XkbStateRec state{};
    if (XkbGetState(d, XkbUseCoreKbd, &state) != Success) return nullptr;
    if ((state.mods & ~Mod2Mask) != 0) return nullptr;
    if (!layout_ || layout_->group != state.group) {
      layout_.emplace();
      layout_->group = state.group;
      find_spares();
      XkbDescPtr xkb = XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
      if (!xkb) return nullptr;
      for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc) {
        if (std::find(spares_.begin(), spares_.end(), kc) != spares_.end()) continue;
        const int groups = XkbKeyNumGroups(xkb, kc);
        if (groups == 0) continue;
        const int group = state.group < groups ? state.group : state.group % groups;
        const KeySym sym = XkbKeySymEntry(xkb, kc, 0, group);
        if (sym != NoSymbol) layout_->keys.emplace(sym, static_cast<unsigned char>(kc));
      }
      XkbFreeKeyboard(xkb, 0, True);
    }
    return &layout_->keys;
  }

  // The spare keycode that types `keysym`, mapping it (with the next characters the plan needs)
  // when it has none.
  unsigned int spare_for(KeySym keysym, const std::map<KeySym, unsigned char>* plain) {
    if (auto it = by_keysym_.find(keysym); it != by_keysym_.end()) return it->second;
    find_spares();
    if (spares_.empty()) return 0;

    // The keysyms to map, in the order the text needs them, and when each mapped one is next
    // needed.
    std::vector<KeySym> wanted{keysym};
    std::map<KeySym, size_t> next_use;
    const size_t end = std::min(plan_.size(), plan_pos_ + kLookahead);
    for (size_t i = plan_pos_; i < end; ++i) {
      const KeySym sym = plan_[i];
      if (plain && plain->contains(sym)) continue;
      if (by_keysym_.contains(sym)) {
        next_use.try_emplace(sym, i);
      } else if (wanted.size() < spares_.size() &&
                 std::find(wanted.begin(), wanted.end(), sym) == wanted.end()) {
        wanted.push_back(sym);
      }
    }
    // Free spares first, then those whose keysym is needed latest (or not at all).
    std::vector<unsigned char> free;
    for (unsigned char code : spares_) {
      if (!mapped_.contains(code)) free.push_back(code);
    }
    std::vector<unsigned char> mapped;
    for (const auto& entry : mapped_) mapped.push_back(entry.first);
    const auto next = [&](unsigned char code) {
      auto it = next_use.find(mapped_[code]);
      return it == next_use.end() ? SIZE_MAX : it->second;
    };
    std::sort(mapped.begin(), mapped.end(),
              [&](unsigned char a, unsigned char b) { return next(a) > next(b); });
    std::vector<unsigned char> victims;
    for (size_t i = 0; i < wanted.size(); ++i) {
      if (i < free.size()) {
        victims.push_back(free[i]);
        continue;
      }
      const size_t m = i - free.size();
      // Evicting a keysym needed before this one would only remap it back.
      if (m >= mapped.size() || (i > 0 && next(mapped[m]) != SIZE_MAX)) break;
      victims.push_back(mapped[m]);
    }
    wanted.resize(victims.size());

    // A busy client may not have read the last presses of an evicted keycode yet.
    Clock::time_point latest{};
    for (unsigned char code : victims) {
      if (auto it = last_press_.find(code); it != last_press_.end())
        latest = std::max(latest, it->second);
    }
    if (latest + kKeepMapped > Clock::now()) std::this_thread::sleep_until(latest + kKeepMapped);

    std::map<unsigned char, KeySym> assign;
    for (size_t i = 0; i < victims.size(); ++i) {
      if (auto old = mapped_.find(victims[i]); old != mapped_.end())
        by_keysym_.erase(old->second);
      assign[victims[i]] = wanted[i];
      mapped_[victims[i]] = wanted[i];
      by_keysym_[wanted[i]] = victims[i];
    }
    write_mappings(victims, [&](unsigned char code) { return assign[code]; });
    XSync(display_.get(), False);
    std::this_thread::sleep_for(kApplyMap);
    return by_keysym_[keysym];
  }

  void type(char32_t c, bool down) {
    const KeySym keysym = keysym_for(c);
    if (!down) {
      auto it = pressed_keys_.find(keysym);
      if (it == pressed_keys_.end()) return;
      XTestFakeKeyEvent(display_.get(), it->second, False, CurrentTime);
      last_press_[static_cast<unsigned char>(it->second)] = Clock::now();
      pressed_keys_.erase(it);
      XSync(display_.get(), False);
      return;
    }
    // The plan follows the text as it is typed; a character off the plan ends it.
    if (plan_pos_ < plan_.size() && plan_[plan_pos_] != keysym) plan_.clear();
    const auto* plain = plain_keys();
    unsigned int keycode = 0;
    if (plain) {
      if (auto it = plain->find(keysym); it != plain->end()) keycode = it->second;
    }
    if (keycode == 0) keycode = spare_for(keysym, plain);
    if (plan_pos_ < plan_.size()) ++plan_pos_;
    if (keycode == 0) return;
    XTestFakeKeyEvent(display_.get(), keycode, True, CurrentTime);
    pressed_keys_[keysym] = keycode;
    last_press_[static_cast<unsigned char>(keycode)] = Clock::now();
    XSync(display_.get(), False);
  }

  // The chord goes out with exactly Control (and Shift for a terminal) down: modifiers the user
  // still holds (the rest of a Command Mode chord, say) would make it another combination, so
  // they are up for the chord and down again after it, and what the user held stays held.
  void send_chord(KeySym key, bool down, bool terminal) {
    Display* d = display_.get();
    if (down) {
      chord_key_ = XKeysymToKeycode(d, key);
      if (chord_key_ == 0) chord_key_ = spare_for(key, nullptr);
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

  struct Layout {
    int group = 0;
    std::map<KeySym, unsigned char> keys;
  };

  X11Workspace& workspace_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  DisplayPtr display_;
  int sources_ = 0;
  std::optional<Clock::time_point> clear_at_;
  std::vector<KeySym> plan_;  // the keysyms of the text being typed
  size_t plan_pos_ = 0;       // the next one to be typed
  std::optional<Layout> layout_;
  std::vector<unsigned char> spares_;
  std::map<unsigned char, KeySym> mapped_;
  std::map<KeySym, unsigned char> by_keysym_;
  std::map<KeySym, unsigned int> pressed_keys_;
  std::map<unsigned char, Clock::time_point> last_press_;
  unsigned int chord_key_ = 0;
  std::vector<unsigned int> lifted_;   // held modifiers let up for the chord
  std::vector<unsigned int> pressed_;  // modifiers pressed for the chord
  // Last: it stops (clearing the spares) before anything above goes.
  std::jthread clearer_;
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
