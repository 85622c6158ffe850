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
#include <ranges>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/handle.h"

namespace platform::x11 {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void free_keyboard(XkbDescPtr xkb) { XkbFreeKeyboard(xkb, 0, True); }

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

// A keycode and one of its first two levels (the second typed with Shift).
struct Slot {
  unsigned char code = 0;
  int level = 0;
  auto operator<=>(const Slot&) const = default;
};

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

// Characters are typed with the key that already gives them on its first level, or its second
// with Shift, when no modifier is in effect (so most text changes no mapping at all); otherwise
// with a level of a spare keycode mapped to their keysym. Spare mappings are changed in batches
// chosen from the text still to come: one change maps as many of the next needed characters as
// there are spares, evicting the keysyms needed latest, so a long text remaps rarely (every change
// notifies every X client).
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
    if (sources_++ == 0) {
      clear_at_.reset();
      forget_if_changed();
    }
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

  void clear_now() {
    std::lock_guard lock(mutex_);
    clear_spares();
    clear_at_.reset();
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

  // Another client (a layout switch, say) may have replaced the keyboard map since the last
  // run: what we think the spares hold, and which keys are empty or give what, is then stale.
  void forget_if_changed() {
    layout_.reset();
    if (mapped_.empty() && spares_.empty()) return;
    const auto map = keyboard_map();
    if (!map) return;
    bool same = map->per >= 2;
    for (unsigned char code : spares_) {
      for (int level = 0; level < 2 && same; ++level) {
        auto it = mapped_.find({code, level});
        const KeySym want = it == mapped_.end() ? NoSymbol : it->second;
        same = map->at(code, level) == want;
      }
    }
    if (same) return;
    mapped_.clear();
    by_keysym_.clear();
    spares_.clear();
  }

  void clear_spares() {
    if (!display_ || mapped_.empty()) return;
    std::vector<unsigned char> codes;
    for (const auto& entry : mapped_) {
      if (codes.empty() || codes.back() != entry.first.code) codes.push_back(entry.first.code);
    }
    mapped_.clear();
    by_keysym_.clear();
    write_mappings(codes);
    XSync(display_.get(), False);
  }

  // Writes the two levels of `codes` as `mapped_` has them, one request per run of adjacent
  // keycodes.
  void write_mappings(std::vector<unsigned char> codes) {
    std::sort(codes.begin(), codes.end());
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    const auto at = [&](unsigned char code, int level) -> KeySym {
      auto it = mapped_.find({code, level});
      return it == mapped_.end() ? NoSymbol : it->second;
    };
    for (size_t i = 0; i < codes.size();) {
      size_t j = i + 1;
      while (j < codes.size() && codes[j] == codes[j - 1] + 1) ++j;
      std::vector<KeySym> syms;
      for (size_t k = i; k < j; ++k) {
        syms.push_back(at(codes[k], 0));
        syms.push_back(at(codes[k], 1));
      }
      XChangeKeyboardMapping(display_.get(), codes[i], 2, syms.data(), static_cast<int>(j - i));
      i = j;
    }
  }

  void find_spares() {
    if (!spares_.empty()) return;
    const auto map = keyboard_map();
    if (!map) return;
    for (int code = map->max_code; code >= map->min_code && spares_.size() < kMaxSpare; --code) {
      bool empty = true;
      for (int i = 0; i < map->per; ++i) empty = empty && map->at(code, i) == NoSymbol;
      if (empty) spares_.push_back(static_cast<unsigned char>(code));
    }
  }

  // The core keyboard's whole map: `per` keysyms for each keycode from `min_code` to `max_code`.
  struct KeyboardMap {
    int min_code = 0, max_code = 0, per = 0;
    Handle<KeySym, XFree> syms;
    KeySym at(int code, int level) const { return syms.get()[(code - min_code) * per + level]; }
  };
  std::optional<KeyboardMap> keyboard_map() {
    KeyboardMap m;
    XDisplayKeycodes(display_.get(), &m.min_code, &m.max_code);
    m.syms.reset(
        XGetKeyboardMapping(display_.get(), m.min_code, m.max_code - m.min_code + 1, &m.per));
    if (!m.syms) return std::nullopt;
    return m;
  }

  // Whether no modifier (other than Num Lock) is in effect, so that a key gives its first level
  // unshifted and its second with Shift; and the keyboard group.
  std::pair<bool, int> keyboard_state() {
    XkbStateRec state{};
    if (XkbGetState(display_.get(), XkbUseCoreKbd, &state) != Success) return {false, 0};
    return {(state.mods & ~Mod2Mask) == 0, state.group};
  }

  // The keys of a group by the keysym they give on their first and second level.
  const std::map<KeySym, Slot>& plain_keys(int group) {
    if (!layout_ || layout_->group != group) {
      layout_.emplace(Layout{group, {}});
      find_spares();
      const Handle<XkbDescRec, free_keyboard> owned(
          XkbGetMap(display_.get(), XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd));
      if (!owned) return layout_->keys;
      XkbDescPtr xkb = owned.get();
      for (int level = 0; level < 2; ++level) {
        for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc) {
          if (std::find(spares_.begin(), spares_.end(), kc) != spares_.end()) continue;
          const int groups = XkbKeyNumGroups(xkb, kc);
          if (groups == 0) continue;
          const int g = group < groups ? group : group % groups;
          if (level >= XkbKeyGroupWidth(xkb, kc, g)) continue;
          // Only keys whose second level is what Shift alone selects.
          if (level == 1) {
            XkbKeyTypePtr type = XkbKeyKeyType(xkb, kc, g);
            bool shift_is_level_two = false;
            for (int m = 0; m < type->map_count; ++m) {
              const auto& entry = type->map[m];
              shift_is_level_two = shift_is_level_two || (entry.active && entry.level == 1 &&
                                                          entry.mods.mask == ShiftMask);
            }
            if (!shift_is_level_two) continue;
          }
          const KeySym sym = XkbKeySymEntry(xkb, kc, level, g);
          if (sym != NoSymbol)
            layout_->keys.emplace(sym, Slot{static_cast<unsigned char>(kc), level});
        }
      }
    }
    return layout_->keys;
  }

  // Where the planned text next needs a keysym, from the current position; SIZE_MAX when not
  // within the look-ahead.
  size_t next_use(KeySym keysym) const {
    const size_t end = std::min(plan_.size(), plan_pos_ + kLookahead);
    for (size_t i = plan_pos_; i < end; ++i) {
      if (plan_[i] == keysym) return i;
    }
    return SIZE_MAX;
  }

  // A spare slot that types `keysym`, mapping it (with the next characters the plan needs)
  // when it has none. With a modifier in effect (`clean` false) only a keycode that gives the
  // keysym on both levels will do.
  std::optional<Slot> spare_for(KeySym keysym, bool clean, const std::map<KeySym, Slot>* plain) {
    if (auto it = by_keysym_.find(keysym); it != by_keysym_.end()) {
      const Slot other{it->second.code, 1 - it->second.level};
      if (clean || mapped_[other] == keysym) return it->second;
    }
    find_spares();
    if (spares_.empty()) return std::nullopt;
    if (!clean) {
      // Rare: the user holds a modifier. One keycode, least recently pressed, both levels.
      unsigned char code = spares_.front();
      for (unsigned char c : spares_) {
        if (last_press_[c] < last_press_[code]) code = c;
      }
      remap({{Slot{code, 0}, keysym}, {Slot{code, 1}, keysym}});
      return Slot{code, 0};
    }

    // The keysyms to map, in the order the text first needs them.
    std::vector<std::pair<KeySym, size_t>> wanted{{keysym, plan_pos_}};
    const size_t end = std::min(plan_.size(), plan_pos_ + kLookahead);
    for (size_t i = plan_pos_; i < end && wanted.size() < spares_.size() * 2; ++i) {
      const KeySym sym = plan_[i];
      if ((plain && plain->contains(sym)) || by_keysym_.contains(sym)) continue;
      if (std::none_of(wanted.begin(), wanted.end(), [&](auto& w) { return w.first == sym; }))
        wanted.emplace_back(sym, i);
    }
    // Free slots first, then mapped ones by how late they are needed again (latest first).
    std::vector<std::pair<Slot, size_t>> slots;
    for (unsigned char code : spares_) {
      for (int level = 0; level < 2; ++level) {
        auto it = mapped_.find({code, level});
        slots.emplace_back(Slot{code, level},
                           it == mapped_.end() ? SIZE_MAX : next_use(it->second));
      }
    }
    std::stable_sort(slots.begin(), slots.end(), [&](const auto& a, const auto& b) {
      const bool free_a = !mapped_.contains(a.first), free_b = !mapped_.contains(b.first);
      if (free_a != free_b) return free_a;
      return a.second > b.second;
    });
    std::vector<std::pair<Slot, KeySym>> changes;
    for (size_t i = 0; i < wanted.size() && i < slots.size(); ++i) {
      const auto& [slot, needed_again] = slots[i];
      // Evicting a keysym needed before this one would only remap it back.
      if (i > 0 && mapped_.contains(slot) && needed_again <= wanted[i].second) break;
      changes.emplace_back(slot, wanted[i].first);
    }
    remap(changes);
    return by_keysym_[keysym];
  }

  // One batch of slot changes: waits until the keycodes' last presses have been read, changes
  // the mapping and waits until clients have applied it.
  void remap(const std::vector<std::pair<Slot, KeySym>>& changes) {
    Clock::time_point latest{};
    std::vector<unsigned char> codes;
    for (const auto& [slot, sym] : changes) {
      codes.push_back(slot.code);
      if (auto it = last_press_.find(slot.code); it != last_press_.end())
        latest = std::max(latest, it->second);
    }
    if (latest + kKeepMapped > Clock::now()) std::this_thread::sleep_until(latest + kKeepMapped);
    for (const auto& [slot, sym] : changes) {
      if (auto old = mapped_.find(slot); old != mapped_.end()) {
        if (auto b = by_keysym_.find(old->second); b != by_keysym_.end() && b->second == slot)
          by_keysym_.erase(b);
      }
      mapped_[slot] = sym;
      by_keysym_[sym] = slot;
    }
    write_mappings(codes);
    XSync(display_.get(), False);
    std::this_thread::sleep_for(kApplyMap);
  }

  void press(Slot slot, bool down) {
    Display* d = display_.get();
    const unsigned int shift = slot.level == 1 ? XKeysymToKeycode(d, XK_Shift_L) : 0;
    if (down && shift) XTestFakeKeyEvent(d, shift, True, CurrentTime);
    XTestFakeKeyEvent(d, slot.code, down ? True : False, CurrentTime);
    if (down && shift) XTestFakeKeyEvent(d, shift, False, CurrentTime);
    last_press_[slot.code] = Clock::now();
    XSync(d, False);
  }

  void type(char32_t c, bool down) {
    const KeySym keysym = keysym_for(c);
    if (!down) {
      auto it = pressed_keys_.find(keysym);
      if (it == pressed_keys_.end()) return;
      press(it->second, false);
      pressed_keys_.erase(it);
      return;
    }
    // The plan follows the text as it is typed; a character off the plan ends it.
    if (plan_pos_ < plan_.size() && plan_[plan_pos_] != keysym) plan_.clear();
    const auto [clean, group] = keyboard_state();
    const std::map<KeySym, Slot>* plain = clean ? &plain_keys(group) : nullptr;
    std::optional<Slot> slot;
    if (plain) {
      if (auto it = plain->find(keysym); it != plain->end()) slot = it->second;
    }
    if (!slot) slot = spare_for(keysym, clean, plain);
    if (plan_pos_ < plan_.size()) ++plan_pos_;
    if (!slot) return;
    press(*slot, true);
    pressed_keys_[keysym] = *slot;
  }

  // The chord goes out with exactly Control (and Shift for a terminal) down: modifiers the user
  // still holds (the rest of a Command Mode chord, say) would make it another combination, so
  // they are up for the chord and down again after it, and what the user held stays held.
  void send_chord(KeySym key, bool down, bool terminal) {
    Display* d = display_.get();
    if (down) {
      chord_key_ = XKeysymToKeycode(d, key);
      if (chord_key_ == 0) {
        if (auto slot = spare_for(key, false, nullptr)) chord_key_ = slot->code;
      }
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
      for (unsigned int k : std::views::reverse(pressed_))
        XTestFakeKeyEvent(d, k, False, CurrentTime);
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
    const Handle<XModifierKeymap, XFreeModifiermap> map(XGetModifierMapping(d));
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
    return held;
  }

  struct Layout {
    int group = 0;
    std::map<KeySym, Slot> keys;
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
  std::map<Slot, KeySym> mapped_;
  std::map<KeySym, Slot> by_keysym_;
  std::map<KeySym, Slot> pressed_keys_;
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

void clear_spare_keycodes(Keyboard& keyboard) { static_cast<XTestKeyboard&>(keyboard).clear_now(); }

}  // namespace platform::x11
